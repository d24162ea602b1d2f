// The programs that test accounts run, staged outside the build tree: the
// checkout may sit in a directory that other accounts cannot traverse (/root
// is 0700), and the tests leave the machine's directories as they are.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string &what) {
  fprintf(stderr, "test programs' stage: %s\n", what.c_str());
  abort();
}

// A directory of ours that no other account can change: made here, or left
// by an earlier run as such. Anything else at the name stops the tests.
void OwnDirectory(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + path + ": " + strerror(errno));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) Fail("cannot read " + path + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022))
    Fail(path + " is not a directory of this account that only it may change");
  if ((st.st_mode & 0755) != 0755) chmod(path.c_str(), 0755);
}

bool Same(const struct stat &a, const struct stat &b) {
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Puts source at target unless it is there already: a hard link, or a copy
// across file systems; a new name renamed over the old one, so that a
// program that runs from the old file keeps it.
void Place(const fs::path &source, const fs::path &target) {
  struct stat s {}, t {};
  if (stat(source.c_str(), &s) != 0) return;
  if (lstat(target.c_str(), &t) == 0 && S_ISREG(t.st_mode) && Same(s, t)) return;
  fs::path fresh = target;
  fresh += ".new" + std::to_string(getpid());
  unlink(fresh.c_str());
  if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    std::error_code ec;
    fs::copy_file(source, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec) Fail("cannot copy " + source.string() + ": " + ec.message());
    struct timespec times[2] = {s.st_atim, s.st_mtim};
    utimensat(AT_FDCWD, fresh.c_str(), times, 0);
    chmod(fresh.c_str(), s.st_mode & 0755);
  }
  if (rename(fresh.c_str(), target.c_str()) != 0) Fail("cannot place " + target.string() + ": " + strerror(errno));
}

// The executables directly in from (the test programs themselves, which
// only root runs, left out), into to.
void Stage(const fs::path &from, const fs::path &to, bool skipTests) {
  OwnDirectory(to);
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator(from, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || access(entry.path().c_str(), X_OK) != 0) continue;
    if (skipTests && name.size() > 5 && name.compare(name.size() - 5, 5, "_test") == 0) continue;
    Place(entry.path(), to / name);
  }
}

std::string Build() { return fs::path(NT_BIN_DIR).parent_path().string(); }

std::string StageDirectory() {
  // One stage per build tree: FNV-1a of its path.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : Build()) hash = (hash ^ c) * 1099511628211ull;
  char name[64];
  snprintf(name, sizeof name, "/var/tmp/tarvik-tests-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

std::string StagedPrograms() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    dir = StageDirectory();
    OwnDirectory(dir);
    // Test programs side by side stage under one lock.
    std::string lockPath = dir + "/.lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) Fail("cannot lock " + lockPath + ": " + strerror(errno));
    Stage(NT_BIN_DIR, dir + "/bin", false);
    Stage(NT_TEST_DIR, dir + "/tests", true);
    Stage(std::string(NT_TEST_DIR) + "/standin", dir + "/tests/standin", false);
    // The launch tests' program with the starter beside it (RunFromStage).
    Stage(std::string(NT_TEST_DIR) + "/starter", dir + "/tests/starter", false);
    close(lock);
  });
  return dir;
}

void RunFromStage() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("cannot read /proc/self/exe");
  self[n] = '\0';
  const fs::path exe(self), staged = fs::path(StagedPrograms()) / "tests";
  const fs::path inBuild = exe.lexically_relative(NT_TEST_DIR);
  if (inBuild.empty() || *inBuild.begin() == "..") return;  // not the build's: the stage's
  const fs::path target = staged / inBuild;
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(target.c_str(), argv.data());
  Fail("cannot run " + target.string() + ": " + strerror(errno));
}

}  // namespace testsupport
