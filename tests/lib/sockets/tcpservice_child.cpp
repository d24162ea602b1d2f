// A listener as a daemon builds it, for the failures that only the layer's
// failure injection (NTLAYER_FAIL) can cause. Arguments: the service name and
// "construct" (report the failed flag) or "run" (run the accept loop for a
// while, then end).
#include <stdio.h>
#include <string.h>

#include "ZLOG.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

ZLog *gLog = new ZLog("Tarvik Socket Test");

namespace {

class Listener : public ZTcpService {
 public:
  explicit Listener(const char *name) : ZTcpService(name) {}
  void HandleConnection(ZSocket &) override {}
};

void RunLoop(void *listener) { static_cast<Listener *>(listener)->Run(); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  gLog->SetInteractive(true);
  Listener listener(argv[1]);
  if (listener.Failed()) {
    printf("failed\n");
    return 0;
  }
  if (strcmp(argv[2], "run") == 0) {
    ZStartThread(RunLoop, &listener, 0);
    Sleep(1200);  // room for a few paced accepts
    printf("alive\n");
    fflush(stdout);
    ExitProcess(0);
  }
  printf("ready\n");
  return 0;
}
