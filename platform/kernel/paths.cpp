// Paths, executables, the environment, directories, the module and the computer name.
#include "kernel/paths.h"

#include "kernel/handles.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "ntlayer/kernel.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Translates between the Windows paths callers use and the Linux paths the system calls need, and
// builds the Win32 environment, directory, module and computer-name calls on top. Input paths pass
// through windows_to_linux_path before they touch the file system; paths handed back pass through
// linux_to_windows_path, and most leave through copy_out. Failures reach the caller as the
// thread's last error, with path_error telling a missing file from a missing directory. The
// exported environment calls hold environment_lock while they look up, copy or change entries.
extern char **environ;
// Supplied by the linker at the start of the image. Only its address is used, as the module handle
// of the running program.
extern "C" char __executable_start;

namespace ntl {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Follows symbolic links and accepts regular files only, so a directory named like the program
// does not match. Execute permission is not checked.
bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A dot counts only in the last component: "/a.b/tool" has no extension, "/a.b/tool.sh" has one.
bool has_extension(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

bool ends_with_exe(const std::string &path) {
  return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0;
}

// The .exe rule for a Linux path already converted.
bool exe_file_linux(std::string path, std::string &out) {
  // "tool" tries "tool.exe" and then "tool"; "run.sh" tries only itself. `out` stays untouched
  // when nothing matches.
  if (!has_extension(path)) path += ".exe";
  if (is_file(path)) {
    out = path;
    return true;
  }
  if (ends_with_exe(path)) {
    std::string bare = path.substr(0, path.size() - 4);
    if (is_file(bare)) {
      out = bare;
      return true;
    }
  }
  return false;
}

std::string current_directory() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return ".";
  return buf;
}

// The name of an environment entry matching `name` without regard to case
// (Windows names are case-blind), preferring an exact match.
bool find_env_name(const char *name, std::string &found) {
  // Both callers hold environment_lock, since this walks `environ` directly.
  size_t len = strlen(name);
  if (getenv(name)) {
    found = name;
    return true;
  }
  for (char **e = environ; e && *e; ++e) {
    // The '=' test stops "PATH" from matching "PATHEXT=...". Reading (*e)[len] stays inside the
    // entry because its first len characters have just matched.
    if (strncasecmp(*e, name, len) == 0 && (*e)[len] == '=') {
      found.assign(*e, len);
      return true;
    }
  }
  return false;
}

// Copies text into a caller's buffer by the usual Win32 rule: the length
// without the zero when it fits, else the size needed with the zero.
DWORD copy_out(const std::string &text, LPSTR buf, DWORD size) {
  // `<=` keeps room for the zero: "abc" with size 3 copies nothing and returns 4, with size 4 it
  // copies and returns 3. A result above the text's length therefore means nothing was written.
  if (!buf || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace

// The mutex is not recursive: code holding it must not call the exported environment functions,
// which take it themselves.
std::mutex &environment_lock() {
  static std::mutex m;
  return m;
}

// Reads the variable on each call, so a change takes effect at once; an empty value counts as
// unset. With "nt/" and current directory "/srv" the result is "/srv/nt".
std::string system_root() {
  const char *root = getenv("NT_SYSTEM_ROOT");
  std::string r = root && *root ? root : kDefaultSystemRoot;
  if (r[0] != '/') r = current_directory() + "/" + r;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string system_directory() { return system_root() + "/system32"; }

bool windows_to_linux_path(const std::string &win, std::string &out) {
  std::string p = win;
  if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && p[2] == '?' && is_sep(p[3])) p = p.substr(4);
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    set_last_error(ERROR_BAD_NETPATH);
    return false;
  }
  if (p.size() >= 2 && p[1] == ':' && isalpha(static_cast<unsigned char>(p[0]))) {
    if (toupper(static_cast<unsigned char>(p[0])) != 'C') {
      set_last_error(ERROR_PATH_NOT_FOUND);
      return false;
    }
    p = p.substr(2);
    // "C:x" is relative to the current directory of the one drive.
  }
  for (char &c : p)
    if (c == '\\') c = '/';
  // Later calls take c_str(), which would silently cut the path at an embedded zero and name
  // another file.
  if (p.find('\0') != std::string::npos) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  // "C:" alone leaves nothing after the drive is removed and so means the current directory.
  out = p.empty() ? std::string(".") : p;
  return true;
}

std::string linux_to_windows_path(const std::string &path) {
  std::string p = path;
  for (char &c : p)
    if (c == '/') c = '\\';
  if (!p.empty() && p[0] == '\\') p = "C:" + p;
  return p;
}

bool exe_file(const std::string &windows_path, std::string &linux_path) {
  std::string p;
  if (!windows_to_linux_path(windows_path, p)) return false;
  if (exe_file_linux(p, linux_path)) return true;
  // The probe reports only yes or no, so ENOENT is passed in and path_error checks whether the
  // parent directory exists.
  set_last_error(path_error(ENOENT, p));
  return false;
}

bool resolve_executable(const std::string &name, std::string &linux_path) {
  if (name.empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (name.find_first_of("/\\:") != std::string::npos) return exe_file(name, linux_path);
  std::vector<std::string> dirs;
  std::string module = module_linux_path();
  // Empty when the module path could not be read; the search loop skips empty entries.
  dirs.push_back(module.substr(0, module.rfind('/')));
  dirs.push_back(current_directory());
  dirs.push_back(system_directory());
  if (const char *path = getenv("PATH")) {
    // A PATH in Windows form is split at ';', a Linux one at ':'.
    std::string text = path;
    // A single Windows directory such as "C:\bin" has no ';', so the backslash also selects ';';
    // otherwise the drive's colon would split it.
    char sep = text.find(';') != std::string::npos || text.find('\\') != std::string::npos ? ';' : ':';
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(sep, start);
      if (end == std::string::npos) end = text.size();
      std::string dir = text.substr(start, end - start), linux_dir;
      // Entries that do not convert, such as those on another drive, are dropped without ending
      // the search. The last error they leave is overwritten if nothing is found.
      if (!dir.empty() && windows_to_linux_path(dir, linux_dir)) dirs.push_back(linux_dir);
      start = end + 1;
    }
  }
  for (const auto &dir : dirs) {
    if (dir.empty()) continue;
    if (exe_file_linux(dir + "/" + name, linux_path)) return true;
  }
  set_last_error(ERROR_FILE_NOT_FOUND);
  return false;
}

std::string module_linux_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string module_windows_path() {
  std::string p = module_linux_path();
  if (p.empty()) return p;
  // The file may really lack the suffix; exe_file maps the shown name back by trying the bare one.
  if (!has_extension(p)) p += ".exe";
  return linux_to_windows_path(p);
}

DWORD path_error(int err, const std::string &path) {
  if (err == ENOENT) {
    size_t slash = path.rfind('/');
    // The parent is "." for "y", "/" for "/y" and "/x" for "/x/y".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  return error_from_errno(err);
}

}  // namespace ntl

using namespace ntl;

extern "C" {

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
  if (!name || !*name) {
    set_last_error(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::lock_guard<std::mutex> g(environment_lock());
  std::string found;
  if (!find_env_name(name, found)) {
    set_last_error(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string value = getenv(found.c_str());
  DWORD r = copy_out(value, buf, size);
  // An empty value also returns 0, so the cleared last error is what tells it from a missing
  // variable.
  if (r <= value.size()) set_last_error(ERROR_SUCCESS);
  return r;
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  NT_INJECT("SetEnvironmentVariableA");
  if (!name || !*name || strchr(name + 1, '=')) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(environment_lock());
  std::string found;
  bool exists = find_env_name(name, found);
  if (!value) {
    if (!exists) return fail(ERROR_ENVVAR_NOT_FOUND);
    unsetenv(found.c_str());
    return TRUE;
  }
  // An existing name keeps its spelling, as on Windows.
  if (setenv(exists ? found.c_str() : name, value, 1) != 0) return fail_errno();
  return TRUE;
}

// Entries "A=1" and "B=2" give "A=1", zero, "B=2", zero, zero: 9 bytes. An empty environment gives
// two zeros. The block is a copy made by malloc, to be released with FreeEnvironmentStringsA.
LPSTR WINAPI GetEnvironmentStringsA(void) {
  std::lock_guard<std::mutex> g(environment_lock());
  std::string block;
  for (char **e = environ; e && *e; ++e) {
    block += *e;
    block += '\0';
  }
  if (block.empty()) block += '\0';
  block += '\0';
  char *p = static_cast<char *>(malloc(block.size()));
  if (!p) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memcpy(p, block.data(), block.size());
  return p;
}

BOOL WINAPI FreeEnvironmentStringsA(LPSTR env) {
  free(env);
  return TRUE;
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR path) {
  NT_INJECT("SetCurrentDirectoryA");
  if (!path || !*path) return fail(ERROR_INVALID_PARAMETER);
  std::string p;
  if (!windows_to_linux_path(path, p)) return FALSE;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return fail(path_error(errno, p));
  // Checked before chdir, whose ENOTDIR would be reported as ERROR_PATH_NOT_FOUND instead.
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  if (chdir(p.c_str()) != 0) return fail(path_error(errno, p));
  return TRUE;
}

DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buf) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    fail_errno();
    return 0;
  }
  return copy_out(linux_to_windows_path(cwd), buf, size);
}

UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT size) {
  NT_INJECT_RET("GetSystemDirectoryA", 0);
  return copy_out(linux_to_windows_path(system_directory()), buf, size);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  NT_INJECT_RET("GetModuleHandleA", nullptr);
  HMODULE self = reinterpret_cast<HMODULE>(&__executable_start);
  if (!name) return self;
  std::string mine = module_windows_path();
  std::string base = mine.substr(mine.rfind('\\') + 1);
  std::string stem = ends_with_exe(base) ? base.substr(0, base.size() - 4) : base;
  // For /opt/tool the names "tool.exe", "TOOL" and "C:\opt\tool.exe" all match.
  if (strcasecmp(name, base.c_str()) == 0 || strcasecmp(name, stem.c_str()) == 0 ||
      strcasecmp(name, mine.c_str()) == 0)
    return self;
  set_last_error(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
  NT_INJECT_RET("GetModuleFileNameA", 0);
  if (module && module != reinterpret_cast<HMODULE>(&__executable_start)) {
    set_last_error(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string path = module_windows_path();
  if (path.empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // Size 0 must leave here: size - 1 below is unsigned and would wrap.
  if (size == 0 || !buf) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    memcpy(buf, path.c_str(), path.size() + 1);
    set_last_error(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
  }
  // Cut: size - 1 characters and the zero; the result is the whole buffer.
  memcpy(buf, path.data(), size - 1);
  // Unlike copy_out, a short buffer is filled: size 5 for "C:\opt\tool.exe" yields "C:\o" and
  // returns 5.
  buf[size - 1] = '\0';
  set_last_error(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

BOOL WINAPI GetComputerNameA(LPSTR buf, LPDWORD size) {
  NT_INJECT("GetComputerNameA");
  if (!size) return fail(ERROR_INVALID_PARAMETER);
  char host[256] = {0};
  // The zeroed array and the spared last byte keep the name terminated even if gethostname cuts
  // it.
  if (gethostname(host, sizeof host - 1) != 0) return fail_errno();
  std::string name = host;
  name = name.substr(0, name.find('.'));
  // Shortened before the size test, so the size reported is that of the final name.
  // "web1.example.org" becomes "WEB1": *size 4 fails and is set to 5, while 5 succeeds and is set
  // to 4.
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (!buf || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    return fail(ERROR_BUFFER_OVERFLOW);
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

}  // extern "C"
