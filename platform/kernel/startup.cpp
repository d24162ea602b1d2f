// The layer's start-up in every process, the standard handles, the error mode,
// failure injection and the exit-status channel to a layer parent.
#include "kernel/handles.h"
#include "kernel/hooks.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "ntlayer/console.h"
#include "ntlayer/kernel.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ntl {

std::atomic<bool> g_inject_on{false};

namespace {

std::mutex &inject_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, DWORD> &inject_table() {
  static auto *t = new std::map<std::string, DWORD>;
  return *t;
}

std::mutex &std_lock() {
  static std::mutex m;
  return m;
}
HANDLE g_std[3] = {nullptr, nullptr, nullptr};
std::atomic<UINT> g_error_mode{0};
int g_exit_fd = -1;
pid_t g_exit_pid = 0;

// Parses a decimal number that fills the whole text.
bool parse_number(const std::string &text, unsigned long long &out, int base = 10) {
  if (text.empty() || text.size() > 20) return false;
  char *end = nullptr;
  errno = 0;
  out = strtoull(text.c_str(), &end, base);
  return errno == 0 && end && *end == '\0' && text[0] != '-' && text[0] != '+' && text[0] != ' ';
}

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Takes over what a layer parent passed in NTLAYER_INHERIT:
//   "<pid>;<exit fd>;<error mode>;<handle>:<fd>:<kind>,..."
// The pid guards against a stale setting inherited through a program that is
// not a layer program. Anything malformed is ignored entry by entry.
void take_over_inheritance() {
  const char *raw = getenv(kInheritVar);
  if (!raw) return;
  std::string setting = raw;
  unsetenv(kInheritVar);
  auto parts = split(setting, ';');
  unsigned long long pid = 0, exit_fd = 0, mode = 0;
  if (parts.size() != 4 || !parse_number(parts[0], pid) || pid != static_cast<unsigned long long>(getpid()))
    return;
  if (parse_number(parts[1], exit_fd) && exit_fd > 2 && exit_fd < 1u << 20 &&
      fcntl(static_cast<int>(exit_fd), F_SETFD, FD_CLOEXEC) == 0) {
    struct stat st;
    if (fstat(static_cast<int>(exit_fd), &st) == 0 && S_ISFIFO(st.st_mode)) {
      g_exit_fd = static_cast<int>(exit_fd);
      g_exit_pid = getpid();
    }
  }
  if (parse_number(parts[2], mode) && mode <= 0xFFFFFFFFull) g_error_mode = static_cast<UINT>(mode);
  if (parts[3].empty()) return;
  std::vector<int> taken;
  for (const auto &entry : split(parts[3], ',')) {
    auto fields = split(entry, ':');
    unsigned long long value = 0, fd = 0, kind = 0;
    if (fields.size() != 3 || !parse_number(fields[0], value) || !parse_number(fields[1], fd) ||
        !parse_number(fields[2], kind) || fd >= 1u << 20 || kind > static_cast<unsigned>(Kind::Other))
      continue;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    // A value that cannot be a handle, or one already taken, is skipped
    // before anything owns the descriptor.
    if (value == 0 || value % 4 != 0 || value > (1u << 30) || handle_get(h)) continue;
    int d = static_cast<int>(fd);
    if (d == g_exit_fd || fcntl(d, F_GETFD) < 0) continue;
    // Two handles on one descriptor (one object under two values in the
    // parent): each object must own a descriptor of its own.
    if (std::find(taken.begin(), taken.end(), d) != taken.end()) {
      d = fcntl(d, F_DUPFD_CLOEXEC, 3);
      if (d < 0) continue;
    }
    taken.push_back(d);
    // The object owns its descriptor, so standard descriptors that the
    // program closes by number cannot pull it away under the handle.
    if (!handle_insert_at(h, std::make_shared<FdObject>(static_cast<Kind>(kind), d), true)) continue;
    if (d <= 2) {
      std::lock_guard<std::mutex> g(std_lock());
      g_std[d] = h;
    }
  }
}

// Standard descriptors that no inherited handle stands for become handles.
void wrap_standard_descriptors() {
  std::lock_guard<std::mutex> g(std_lock());
  for (int fd = 0; fd <= 2; ++fd) {
    if (g_std[fd] || fcntl(fd, F_GETFD) < 0) continue;
    g_std[fd] = handle_insert(std::make_shared<FdObject>(kind_of_descriptor(fd, fd != 0), fd), true);
  }
}

std::once_flag g_started;
thread_local bool t_starting = false;

void start_once() {
  t_starting = true;
  signal(SIGPIPE, SIG_IGN);
  if (const char *fail = getenv("NTLAYER_FAIL")) inject_set(fail);
  take_over_inheritance();
  wrap_standard_descriptors();
  broker_start();
  set_last_error(ERROR_SUCCESS);  // the look-ups above leave nothing behind
  t_starting = false;
}

}  // namespace

void layer_start() {
  // A call made from inside the start-up (the broker's, say) finds the
  // standard handles as far as they are set up.
  if (t_starting) return;
  std::call_once(g_started, start_once);
}

Kind kind_of_descriptor(int fd, bool for_writing) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return for_writing ? Kind::PipeWrite : Kind::PipeRead;
  return Kind::File;
}

DWORD inject_code(const char *call) {
  std::lock_guard<std::mutex> g(inject_lock());
  auto it = inject_table().find(call);
  return it == inject_table().end() ? 0 : it->second;
}

bool inject_set(const char *setting) {
  std::map<std::string, DWORD> parsed;
  std::string text = setting ? setting : "";
  if (!text.empty()) {
    for (const auto &item : split(text, ',')) {
      size_t eq = item.find('=');
      unsigned long long code = 0;
      if (eq == std::string::npos || eq == 0 || !parse_number(item.substr(eq + 1), code) || code == 0 ||
          code > 0xFFFFFFFFull)
        return false;
      parsed[item.substr(0, eq)] = static_cast<DWORD>(code);
    }
  }
  std::lock_guard<std::mutex> g(inject_lock());
  inject_table() = std::move(parsed);
  g_inject_on.store(!inject_table().empty());
  return true;
}

HANDLE std_handle(int index) {
  layer_start();
  std::lock_guard<std::mutex> g(std_lock());
  return g_std[index];
}

void set_std_handle(int index, HANDLE h) {
  layer_start();
  std::lock_guard<std::mutex> g(std_lock());
  g_std[index] = h;
}

UINT error_mode() { return g_error_mode.load(); }

void report_exit_code(DWORD code) {
  if (g_exit_fd < 0 || getpid() != g_exit_pid) return;
  ssize_t n = ::write(g_exit_fd, &code, sizeof code);
  (void)n;
}

}  // namespace ntl

// Runs before the program's own static objects, which may already log.
__attribute__((constructor(101))) static void ntlayer_constructor() { ntl::layer_start(); }

// Referenced by the link options of ntlayer, so that the start-up above is
// part of every layer program, whatever calls it makes.
extern "C" {
int ntlayer_startup_anchor = 0;
// The mark of a layer program, found by a layer parent in the executable's
// section table (which stripping keeps).
__attribute__((used, retain, section(".ntlayer"))) const char ntlayer_marker[] = "ntlayer";
}

namespace ntl {

bool is_layer_program(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto read_at = [fd](void *to, size_t size, uint64_t at) {
    return pread(fd, to, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
  };
  bool found = false;
  Elf64_Ehdr eh;
  if (read_at(&eh, sizeof eh, 0) && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0 && eh.e_shnum < 4096 && eh.e_shstrndx < eh.e_shnum) {
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (read_at(sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
      const Elf64_Shdr &names = sections[eh.e_shstrndx];
      std::string table(std::min<uint64_t>(names.sh_size, 1u << 20), '\0');
      if (read_at(table.data(), table.size(), names.sh_offset)) {
        const std::string wanted = ".ntlayer";
        for (const Elf64_Shdr &sh : sections)
          if (sh.sh_name < table.size() && table.compare(sh.sh_name, wanted.size() + 1, wanted.c_str(), wanted.size() + 1) == 0)
            found = true;
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace ntl

using namespace ntl;

namespace {
int std_index(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
  }
}
}  // namespace

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD which) {
  int i = std_index(which);
  if (i < 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return std_handle(i);
}

BOOL WINAPI SetStdHandle(DWORD which, HANDLE h) {
  int i = std_index(which);
  if (i < 0) return fail(ERROR_INVALID_HANDLE);
  set_std_handle(i, h);
  return TRUE;
}

UINT WINAPI SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }

}  // extern "C"
