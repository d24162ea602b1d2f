// The translator under load, through vtermd on a private system root with a
// real test account: for advanced mode and for line mode, the time and the
// bytes on the wire of a 20 MB cat at the prompt, and the time a typed key
// takes to come back as its echo. Run as root from the build directory:
//
//   build/linux/bench/conbridge_bench [MEGABYTES] [KEYSTROKES]
//
// Prints one line per measurement; see docs/conbridge.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vtermd_fixture.h"

using namespace std::chrono;
using namespace vtermdtest;

namespace {

const char kAccount[] = "tvtestbench";
const char kPassword[] = "tvPw-bench-7Rk2m";

double Seconds(steady_clock::duration d) { return duration<double>(d).count(); }

struct Result {
  double catSeconds = 0;
  size_t catBytes = 0;
  double echoMedianMs = 0, echoWorstMs = 0;
};

bool Run(VtermdRoot &root, bool advanced, const std::string &file, int keystrokes, Result *result) {
  TelnetClient client(root.port());
  struct Tail {  // what the client saw last, when a step fails
    TelnetClient &c;
    bool ok = false;
    ~Tail() {
      if (!ok) fprintf(stderr, "last bytes received: %s\n", c.received().substr(c.received().size() > 300 ? c.received().size() - 300 : 0).c_str());
    }
  } tail{client};
  if (!client.Login(kAccount, kPassword)) return false;
  if (!client.Expect("(y/n) [")) return false;
  client.Send(advanced ? "y" : "n");
  // A prompt that says when it is ready (its blank is never drawn: blanks are
  // what the screen held).
  client.Send("\rPS1=RE''ADY\\$' '\r");
  if (!client.Expect("READY$", 30s)) return false;

  size_t mark = client.received().size();
  auto start = steady_clock::now();
  client.Send("cat " + file + "; echo CAT''DONE\r");
  if (!client.Expect("CATDONE", 600s)) return false;
  result->catSeconds = Seconds(steady_clock::now() - start);
  result->catBytes = client.received().size() - mark;
  if (!client.Expect("READY$", 30s)) return false;

  std::vector<double> times;
  for (int i = 0; i < keystrokes; ++i) {
    const char key = 'x';  // no letter of the cursor sequences
    size_t from = client.received().size();
    auto sent = steady_clock::now();
    client.Send(std::string(1, key));
    bool echoed = false;
    while (!echoed && steady_clock::now() - sent < 5s) {
      client.Expect("\x01(takes in what arrives)", 2ms);
      echoed = client.received().find(key, from) != std::string::npos;
    }
    if (!echoed) return false;
    times.push_back(Seconds(client.ArrivalOf(client.received().find(key, from)) - sent) * 1000);
    client.Send("\b");
    client.Expect("\x01(takes in what arrives)", 200ms);
  }
  std::sort(times.begin(), times.end());
  result->echoMedianMs = times[times.size() / 2];
  result->echoWorstMs = times.back();
  client.Send("\x15" "exit\r");
  client.WaitClosed(10s);
  tail.ok = true;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (getuid() != 0) {
    fprintf(stderr, "conbridge_bench: run as root (it makes a system root and a test account)\n");
    return 2;
  }
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 20;
  int keystrokes = argc > 2 ? std::stoi(argv[2]) : 20;
  testsupport::Account account = testsupport::EnsureTestAccount(kAccount, kPassword);

  std::string file = account.home + "/bench-cat.txt";
  size_t bytes = 0;
  {
    std::ofstream out(file);
    char line[64];
    for (unsigned i = 0; bytes < megabytes * 1000 * 1000; ++i) {
      int n = snprintf(line, sizeof line, "benchmark line %08u: the quick brown fox\n", i);
      out.write(line, n);
      bytes += static_cast<size_t>(n);
    }
  }
  printf("file: %zu bytes; keystrokes: %d\n", bytes, keystrokes);
  // Advanced mode with the one-byte character set and no colours (the
  // translator of old), then with UTF-8 and colours; line mode once.
  struct Variant {
    const char *name;
    bool advanced;
    const char *charset, *colors;
  };
  const Variant variants[] = {{"advanced mode (ANSI, no colours)", true, "ANSI", "off"},
                              {"advanced mode (UTF-8, colours)", true, "UTF-8", "on"},
                              {"line mode (UTF-8)", false, "UTF-8", "off"}};
  int status = 0;
  for (const Variant &v : variants) {
    VtermdRoot root;  // with the layer's cmd in its system directory
    root.SetStringSetting("Charset", v.charset);
    root.SetStringSetting("Colors", v.colors);
    root.InstallAndStart();
    Result r;
    if (!Run(root, v.advanced, file, keystrokes, &r)) {
      printf("%-33s: failed (%s)\n", v.name, "no prompt, no end of the cat or no echo in time");
      status = 1;
      continue;
    }
    printf("%-33s: cat %.2f s, %zu bytes on the wire (%.1f%% of the file); echo median %.1f ms, worst %.1f ms\n",
           v.name, r.catSeconds, r.catBytes, 100.0 * static_cast<double>(r.catBytes) / static_cast<double>(bytes),
           r.echoMedianMs, r.echoWorstMs);
  }
  std::filesystem::remove(file);
  return status;
}
