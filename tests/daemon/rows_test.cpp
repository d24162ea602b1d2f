// The rows of the daemon table as the command words show them: each server
// installs its own service and event source and the companions its sessions
// start, and the shared companions survive no removal but the last.
#include <gtest/gtest.h>

#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::ChildResult;
using testsupport::RunProgram;

bool SourceExists(const std::string &source) {
  HKEY key;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

ChildResult Words(const std::string &program, const std::vector<std::string> &words) {
  std::vector<std::string> argv = {testsupport::BinDir() + "/" + program};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(argv, "", 0, std::chrono::seconds(30));
}

TEST(DaemonRows, EachServerAddsItsSourcesAndTheSharedOnesGoQuietly) {
  DaemonRoot root(kVtermd);  // a root of its own; the three servers share it here
  const char *starter = "Tarvik Command Starter";
  const char *translator = "Tarvik Command Translator";

  ChildResult jobrund = Words("jobrund", {"install"});
  EXPECT_EQ(jobrund.exit_code, 0) << jobrund.err;
  EXPECT_NE(jobrund.err.find("Install command succeeded.\n"), std::string::npos) << jobrund.err;
  EXPECT_TRUE(SourceExists("Tarvik Jobrund Server"));
  EXPECT_TRUE(SourceExists(starter));
  EXPECT_FALSE(SourceExists(translator)) << "rexec sessions start no translator";
  EXPECT_EQ(root.ServiceState("Tarvik Jobrund Server"), static_cast<unsigned long>(SERVICE_STOPPED));

  for (const char *server : {"vtermd", "ttylinkd"}) {
    ChildResult r = Words(server, {"install"});
    EXPECT_EQ(r.exit_code, 0) << server << ": " << r.err;
  }
  EXPECT_TRUE(SourceExists("Tarvik Ttylinkd Server"));
  EXPECT_TRUE(SourceExists(translator));

  // The first removal takes the companions for all; the later ones find them gone.
  for (const char *server : {"vtermd", "ttylinkd", "jobrund"}) {
    ChildResult r = Words(server, {"remove"});
    EXPECT_EQ(r.exit_code, 0) << server << ": " << r.err;
    EXPECT_NE(r.err.find("Remove command succeeded.\n"), std::string::npos) << server << ": " << r.err;
  }
  for (const char *source : {"Tarvik Vtermd Server", "Tarvik Ttylinkd Server", "Tarvik Jobrund Server", starter,
                             translator})
    EXPECT_FALSE(SourceExists(source)) << source;
}

}  // namespace
}  // namespace vtermdtest
