#include "sysproc/services/image.h"

#include <sys/stat.h>

#include <cctype>

namespace ntl::sysproc {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool ends_with_exe(const std::string &p) {
  if (p.size() < 4) return false;
  std::string tail = p.substr(p.size() - 4);
  for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// Windows path to Linux path on the one drive C:.
DWORD to_linux(const std::string &win, std::string *out) {
  if (win.size() >= 2 && (win[0] == '\\' || win[0] == '/') && (win[1] == '\\' || win[1] == '/'))
    return ERROR_BAD_NETPATH;
  std::string rest = win;
  if (win.size() >= 2 && win[1] == ':') {
    if (std::toupper(static_cast<unsigned char>(win[0])) != 'C') return ERROR_PATH_NOT_FOUND;
    rest = win.substr(2);
  }
  if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) return ERROR_PATH_NOT_FOUND;
  for (char &c : rest)
    if (c == '\\') c = '/';
  *out = rest;
  return ERROR_SUCCESS;
}

bool is_file(const std::string &p, bool *is_dir) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  *is_dir = S_ISDIR(st.st_mode);
  return true;
}

}  // namespace

std::vector<std::string> split_arguments(const std::string &text) {
  std::vector<std::string> args;
  size_t i = 0, n = text.size();
  for (;;) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(text[i]))) {
      if (text[i] == '\\') {
        size_t slashes = 0;
        while (i < n && text[i] == '\\') ++slashes, ++i;
        if (i < n && text[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (text[i] == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += text[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

DWORD resolve_image(const std::string &image_path, Image *out) {
  size_t i = 0;
  while (i < image_path.size() && blank(image_path[i])) ++i;
  std::string program, rest;
  if (i < image_path.size() && image_path[i] == '"') {
    size_t close = image_path.find('"', i + 1);
    if (close == std::string::npos) close = image_path.size();
    program = image_path.substr(i + 1, close - i - 1);
    rest = close < image_path.size() ? image_path.substr(close + 1) : "";
  } else {
    size_t end = i;
    while (end < image_path.size() && !blank(image_path[end])) ++end;
    program = image_path.substr(i, end - i);
    rest = image_path.substr(end);
  }
  if (program.empty()) return ERROR_PATH_NOT_FOUND;
  std::string linux_path;
  if (DWORD rc = to_linux(program, &linux_path)) return rc;

  // "x.exe" names x.exe, else x; a name without a suffix also names x.exe.
  std::vector<std::string> candidates;
  if (ends_with_exe(linux_path)) {
    candidates = {linux_path, linux_path.substr(0, linux_path.size() - 4)};
  } else {
    candidates = {linux_path};
    size_t slash = linux_path.rfind('/');
    if (linux_path.find('.', slash) == std::string::npos) candidates.push_back(linux_path + ".exe");
  }
  bool found_dir = false;
  for (const auto &c : candidates) {
    bool is_dir = false;
    if (!is_file(c, &is_dir)) continue;
    if (is_dir) {
      found_dir = true;
      continue;
    }
    out->path = c;
    out->argv = {c};
    for (auto &a : split_arguments(rest)) out->argv.push_back(std::move(a));
    return ERROR_SUCCESS;
  }
  if (found_dir) return ERROR_ACCESS_DENIED;
  std::string dir = linux_path.substr(0, linux_path.rfind('/'));
  bool dir_is_dir = false;
  if (!dir.empty() && (!is_file(dir, &dir_is_dir) || !dir_is_dir)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace ntl::sysproc
