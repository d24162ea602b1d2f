/*
 * Gives the administration tools their shared text and path helpers, the largest part being the
 * chain that turns an event into readable words. message_tables expands and splits a registry
 * value, maps each entry with linux_path and loads it with read_message_table; event_text then
 * looks an identifier up with find_message and fills in the strings with format_message. Files and
 * tables are parsed as raw bytes, so offsets and lengths are compared with the real size before
 * use. Nothing is cached between calls, so a caller that wants to avoid rereading executables has
 * to keep the tables itself.
 */
#include "tools/common.h"

#include "client/sysclient.h"
#include "sysproc/wire.h"

#include <ctype.h>
#include <elf.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace ntl::tools {

bool is_help_switch(const std::string &arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

// tolower is defined only for unsigned char values and EOF, so a byte such as 0xE9 in a signed
// char has to be converted first.
std::string lowered(std::string word) {
  for (char &c : word) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return word;
}


std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_INVALID_SERVICE_ACCOUNT: return "The account name is invalid or does not exist.";
    case ERROR_SERVICE_DISABLED: return "The service cannot be started because it is disabled.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_LOGON_FAILED: return "The service did not start due to a logon failure.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SERVICE_NEVER_STARTED: return "The service has not been started.";
    case ERROR_SHUTDOWN_IN_PROGRESS: return "A system shutdown is in progress.";
    case ERROR_DATABASE_DOES_NOT_EXIST: return "The database specified does not exist.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    case RPC_S_CALL_FAILED: return "The remote procedure call failed.";
  }
  return "Unknown error.";
}

void report(const char *tool, const std::string &what, DWORD code) {
  fprintf(stderr, "%s: %s failed: %lu: %s\n", tool, what.c_str(), static_cast<unsigned long>(code),
          error_text(code).c_str());
  if (code == RPC_S_SERVER_UNAVAILABLE) fprintf(stderr, "%s: %s\n", tool, client::start_hint().c_str());
}

std::string time_text(int64_t seconds, const char *format, bool utc) {
  char text[64];
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) return "?";
  // strftime returns 0 when the text and its terminator do not fit in the 64 bytes, and the buffer
  // is then undefined, so it must not be read.
  return strftime(text, sizeof text, format, &tm) ? text : "?";
}

// The order matters: quotes would hide the prefix and the drive letter, so they go first. A quoted
// "C:\tools\app.exe" loses its quotes, then its C:, and becomes /tools/app.exe. Letter case is
// kept as given.
std::string linux_path(const std::string &w) {
  std::string p = w;
  if (p.size() >= 2 && p[0] == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  if (p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0) return {};
  if (p.size() >= 2 && p[1] == ':') {
    if (p[0] != 'C' && p[0] != 'c') return {};
    p = p.substr(2);
  }
  for (char &c : p)
    if (c == '\\') c = '/';
  // A name without a leading separator, such as C:app.exe, is taken from the root and not from the
  // current directory.
  if (p.empty() || p[0] != '/') p = "/" + p;
  struct stat st;
  // The suffix is dropped only when the full name is missing and the bare one exists. When neither
  // exists the .exe path is returned, so a later error names the file that was asked for.
  if (p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".exe") == 0 && stat(p.c_str(), &st) != 0) {
    std::string bare = p.substr(0, p.size() - 4);
    if (stat(bare.c_str(), &st) == 0) return bare;
  }
  return p;
}

std::optional<std::string> read_message_table(const std::string &file, std::string *why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = "cannot open " + file;
    return std::nullopt;
  }
  // Read in one piece: executables are megabytes, and the system process reads them too.
  in.seekg(0, std::ios::end);
  std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  std::string elf(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // An empty file, a failed seek (-1) or a short read clears the buffer, so the ELF test below
  // refuses the file instead of parsing the zeros it was filled with.
  if (length <= 0 || !in.read(elf.data(), length)) elf.clear();
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh || memcmp(elf.data(), ELFMAG, SELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) {
    *why = file + " is not a 64-bit ELF executable";
    return std::nullopt;
  }
  memcpy(&eh, elf.data(), sizeof eh);
  // Comparing len with the space left after off avoids the sum off + len, which could wrap round.
  // With 100 bytes, off 90 and len 20 fail because 20 is more than 10.
  auto in_file = [&](uint64_t off, uint64_t len) { return off <= elf.size() && len <= elf.size() - off; };
  // shdr() steps by the size of the struct and has no bounds test of its own, so the entry size,
  // the whole table and the name table's index are all checked here first.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || !in_file(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)) ||
      eh.e_shstrndx >= eh.e_shnum) {
    *why = file + " has no readable section table";
    return std::nullopt;
  }
  auto shdr = [&](size_t i) {
    Elf64_Shdr s;
    // Copied out because a section header in the buffer need not be aligned for the struct.
    memcpy(&s, elf.data() + eh.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  Elf64_Shdr names = shdr(eh.e_shstrndx);
  if (!in_file(names.sh_offset, names.sh_size)) {
    *why = file + " has no readable section names";
    return std::nullopt;
  }
  const std::string want = ".nt_msgtable";
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr s = shdr(i);
    // The name and its terminator take 13 bytes, which must fit before the end of the name table.
    // Comparing the terminator too keeps a longer name such as .nt_msgtable2 from matching.
    if (s.sh_name >= names.sh_size || names.sh_size - s.sh_name < want.size() + 1) continue;
    if (memcmp(elf.data() + names.sh_offset + s.sh_name, want.c_str(), want.size() + 1) != 0) continue;
    // A NOBITS section occupies no bytes in the file, so there is nothing to copy. The search ends
    // here with the same reason as when the section is absent.
    if (s.sh_type == SHT_NOBITS || !in_file(s.sh_offset, s.sh_size)) break;
    return elf.substr(s.sh_offset, s.sh_size);
  }
  *why = file + " carries no message table";
  return std::nullopt;
}

namespace {
// Built byte by byte, so neither host byte order nor alignment matters. The caller must have
// checked that four bytes exist at off.
uint32_t le32(const std::string &b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}
uint16_t le16(const std::string &b, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | (static_cast<unsigned char>(b[off + 1]) << 8));
}
}  // namespace

// The table is a 4-byte block count, then 12-byte blocks holding the lowest id, the highest id and
// the offset of the first entry. Entries carry no id and are found by counting: in a block from
// 100 to 105, id 102 is reached by stepping over two entries by their lengths.
std::optional<std::string> find_message(const std::string &t, uint32_t id) {
  if (t.size() < 4) return std::nullopt;
  uint32_t blocks = le32(t, 0);
  // Dividing the size avoids multiplying an unchecked count: a table of 28 bytes has room for (28
  // - 4) / 12 = 2 blocks.
  if (blocks > (t.size() - 4) / 12) return std::nullopt;
  for (uint32_t b = 0; b < blocks; ++b) {
    size_t at = 4 + size_t{b} * 12;
    uint32_t low = le32(t, at), high = le32(t, at + 4), off = le32(t, at + 8);
    if (id < low || id > high) continue;
    size_t p = off;
    for (uint32_t cur = low;; ++cur) {
      if (p + 4 > t.size()) return std::nullopt;
      uint16_t len = le16(t, p), flags = le16(t, p + 2);
      // The length includes the 4-byte entry header, so a smaller one is malformed; a zero would
      // leave p where it is.
      if (len < 4 || p + len > t.size()) return std::nullopt;
      if (cur == id) {
        std::string text;
        if (flags & 1) {
          // 16-bit text: keep the code units below 256.
          for (size_t q = p + 4; q + 1 < p + len; q += 2) {
            uint16_t u = le16(t, q);
            if (!u) break;
            text += u < 256 ? static_cast<char>(u) : '?';
          }
        } else {
          text = t.substr(p + 4, len - 4);
          // The text ends at its first zero byte, which cuts off any padding counted in the
          // length.
          text.resize(strnlen(text.c_str(), text.size()));
        }
        return text;
      }
      p += len;
    }
  }
  return std::nullopt;
}

// Works in one pass: inserted strings are not scanned again, so a %2 inside one stays as it is. A
// single % at the very end is copied.
std::string format_message(const std::string &text, const std::vector<std::string> &strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char n = text[++i];
    if (n >= '1' && n <= '9') {
      size_t num = static_cast<size_t>(n - '0');
      // A second digit always belongs to the number: %12 is string twelve, not string one followed
      // by a 2.
      if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')
        num = num * 10 + static_cast<size_t>(text[++i] - '0');
      // A printf-style format after the number (%1!s!) is shown as a string.
      if (i + 1 < text.size() && text[i + 1] == '!') {
        size_t end = text.find('!', i + 2);
        if (end != std::string::npos) i = end;
      }
      // The first digit is at least 1, so num - 1 cannot wrap. A number beyond the list stays
      // visible, as %3 does with two strings.
      out += num <= strings.size() ? strings[num - 1] : "%" + std::to_string(num);
    } else if (n == 'n') {
      out += '\n';
    } else if (n == 'r') {
      out += '\r';
    } else if (n == 't') {
      out += '\t';
    } else if (n == '0') {
      break;
    } else {
      out += n;  // %% and %. give the character itself
    }
  }
  return out;
}

namespace {

// %SystemRoot% and other variables of a REG_EXPAND_SZ path.
std::string expand(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t end;
    // A % without a partner is ordinary text, and an unknown variable keeps both its signs.
    if (s[i] == '%' && (end = s.find('%', i + 1)) != std::string::npos) {
      std::string var = s.substr(i + 1, end - i - 1);
      std::string value;
      if (strcasecmp(var.c_str(), "SystemRoot") == 0 || strcasecmp(var.c_str(), "windir") == 0) {
        // Written as a Windows path because linux_path reads the result: a root of /srv/nt becomes
        // C:\srv\nt here and /srv/nt again there.
        value = "C:" + wire::system_root();
        for (char &c : value)
          if (c == '/') c = '\\';
      } else if (const char *v = getenv(var.c_str())) {
        value = v;
      } else {
        value = s.substr(i, end - i + 1);
      }
      out += value;
      i = end;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Variables are expanded before the split, so a value may itself contribute several files. One
// failing file does not stop the rest; why keeps the last failure and can be set even though
// tables were found.
std::vector<std::string> message_tables(const std::string &event_message_file, std::string *why) {
  std::vector<std::string> tables;
  std::string files = expand(event_message_file);
  size_t start = 0;
  while (start <= files.size()) {
    size_t end = files.find(';', start);
    if (end == std::string::npos) end = files.size();
    std::string one = files.substr(start, end - start);
    start = end + 1;
    if (one.empty()) continue;
    std::string lp = linux_path(one);
    std::string reason;
    auto t = lp.empty() ? std::nullopt : read_message_table(lp, &reason);
    if (t)
      tables.push_back(*t);
    else
      *why = lp.empty() ? one + " is not a path of this machine" : reason;
  }
  return tables;
}

std::optional<std::string> event_text(const std::vector<std::string> &tables, uint32_t id,
                                      const std::vector<std::string> &strings) {
  for (const auto &table : tables) {
    auto text = find_message(table, id);
    if (!text) continue;
    std::string clean;
    // Carriage returns are removed after the insertion, so those within the strings go too.
    for (char c : format_message(*text, strings))
      if (c != '\r') clean += c;
    while (!clean.empty() && clean.back() == '\n') clean.pop_back();
    return clean;
  }
  return std::nullopt;
}

std::string plain_event_text(const std::vector<std::string> &tables, uint32_t id,
                             const std::vector<std::string> &strings) {
  if (auto text = event_text(tables, id, strings)) return *text;
  std::string joined;
  for (const auto &s : strings) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

std::string escape_controls(const std::string &s) {
  std::string out;
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The mask keeps the top three bits, so it accepts second bytes 80 to 9F only. C2 85 is shown
    // as \x85, using up both bytes, while C2 A9 is a printable character and passes through.
    bool c1 = c == 0xC2 && i + 1 < n && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
    if (c < 0x20 || c == 0x7F || c1) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c1 ? static_cast<unsigned char>(s[++i]) : c);
      out += b;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace ntl::tools
