// reg: the registry tool. query, add (a value with a type), delete.
#include "ntlayer/registry.h"

#include "tools/common.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tools = ntl::tools;

namespace {

// Reads and changes registry keys from the command line, below the local machine or current user
// root. main checks the command and splits the key, then reads the options, before it touches the
// registry. An add turns its text into stored bytes with parse_data, and a query turns stored
// bytes back into text with show_data, so the two must agree on the layout of a type. Queries and
// key deletions walk subkeys by recursion. Failed registry calls go through fail, which gives exit
// code 1, while wrong usage gives 2.
void usage(FILE *f) {
  fprintf(f,
          "Usage: reg query KEY [/v NAME | /ve] [/s]\n"
          "       reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
          "       reg delete KEY [/v NAME | /ve | /va] [/f]\n"
          "KEY is HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER).\n"
          "TYPE is REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated\n"
          "by \\0), REG_DWORD (decimal or 0x hex), REG_QWORD, REG_BINARY (hex digits)\n"
          "or REG_NONE. Deleting a key deletes everything below it.\n"
          "Exit codes: 0 success, 1 the operation failed, 2 wrong usage.\n");
}

struct Type {
  const char *name;
  DWORD value;
};
const Type kTypes[] = {{"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                       {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD},   {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
                       {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD}};

// Looks the number up in kTypes, the table that /t is also matched against. A number that is not
// there is shown in hex, so 32 prints as 0x20.
std::string type_name(DWORD t) {
  for (const auto &k : kTypes)
    if (k.value == t) return k.name;
  return "0x" + [&] {
    char b[16];
    snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(t));
    return std::string(b);
  }();
}

// Cuts at the first backslash: HKCU\Software\X gives the head HKCU and the path Software\X.
// Without a backslash the whole text is the head and the path is empty, which means the root
// itself. The root is set only when the result is true.
bool split_key(const std::string &full, HKEY *root, std::string *root_name, std::string *path) {
  size_t bs = full.find('\\');
  std::string head = full.substr(0, bs);
  *path = bs == std::string::npos ? "" : full.substr(bs + 1);
  if (!strcasecmp(head.c_str(), "HKLM") || !strcasecmp(head.c_str(), "HKEY_LOCAL_MACHINE")) {
    *root = HKEY_LOCAL_MACHINE;
    *root_name = "HKEY_LOCAL_MACHINE";
    return true;
  }
  if (!strcasecmp(head.c_str(), "HKCU") || !strcasecmp(head.c_str(), "HKEY_CURRENT_USER")) {
    *root = HKEY_CURRENT_USER;
    *root_name = "HKEY_CURRENT_USER";
    return true;
  }
  return false;
}

// Numbers are decoded only when the size fits the type; a REG_DWORD of three bytes falls through
// to the hex dump at the end, so odd data is still shown.
std::string show_data(DWORD type, const std::string &d) {
  char b[32];
  if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && d.size() == 4) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      // Puts the bytes together from the lowest up, whatever the host's byte order. Big-endian
      // data is read from index 3 down. The step through unsigned char keeps a byte such as 0xFF
      // from being sign-extended over the others.
      auto byte = static_cast<uint32_t>(static_cast<unsigned char>(d[type == REG_DWORD ? i : 3 - i]));
      v |= byte << (8 * i);
    }
    snprintf(b, sizeof b, "0x%x", v);
    return b;
  }
  if (type == REG_QWORD && d.size() == 8) {
    unsigned long long v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<unsigned long long>(static_cast<unsigned char>(d[i])) << (8 * i);
    snprintf(b, sizeof b, "0x%llx", v);
    return b;
  }
  // Stored strings may or may not carry their terminator, so the text ends at the first NUL or at
  // the data's size, whichever comes first.
  if (type == REG_SZ || type == REG_EXPAND_SZ) return std::string(d.c_str(), strnlen(d.c_str(), d.size()));
  if (type == REG_MULTI_SZ) {
    std::string out;
    size_t start = 0;
    // An empty item ends the list. The bytes a, NUL, b, NUL, NUL are shown as a\0b, the same form
    // parse_data reads. A last item without its NUL is still shown.
    while (start < d.size() && d[start]) {
      size_t end = d.find('\0', start);
      if (end == std::string::npos) end = d.size();
      if (!out.empty()) out += "\\0";
      out += d.substr(start, end - start);
      start = end + 1;
    }
    return out;
  }
  std::string hex;
  for (unsigned char c : d) {
    snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  return hex;
}

// Builds the bytes to store for a type. The binary and multi-string branches append, so the caller
// must pass an empty string in out. On false, out may hold part of the data and must not be used.
bool parse_data(DWORD type, const std::string &text, std::string *out) {
  if (type == REG_DWORD || type == REG_QWORD || type == REG_DWORD_BIG_ENDIAN) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the number round, so a leading one is refused here.
    // errno catches numbers beyond 64 bits, and the last test those beyond 32 bits for the two
    // four-byte types.
    if (text.empty() || *end || errno || text[0] == '-' || (type != REG_QWORD && v > 0xFFFFFFFFull)) return false;
    size_t n = type == REG_QWORD ? 8 : 4;
    out->assign(n, '\0');
    // Lowest byte first, or last for big-endian: 0x12345678 puts 0x78 at index 0 for REG_DWORD and
    // at index 3 for REG_DWORD_BIG_ENDIAN.
    for (size_t i = 0; i < n; ++i) (*out)[type == REG_DWORD_BIG_ENDIAN ? 3 - i : i] = static_cast<char>(v >> (8 * i));
    return true;
  }
  if (type == REG_BINARY || type == REG_NONE) {
    // Two digits make one byte, so 0AFF becomes 0A FF. Empty text is accepted and gives data of no
    // length.
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      char pair[3] = {text[i], text[i + 1], 0};
      char *end;
      long v = strtol(pair, &end, 16);
      // strtol would skip a leading space or take a sign, so "+5" would pass as a byte without the
      // check of the first character.
      if (*end || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
      out->push_back(static_cast<char>(v));
    }
    return true;
  }
  if (type == REG_MULTI_SZ) {
    size_t start = 0;
    // The separator is the two typed characters backslash and 0, hence the step of 2. For a\0b the
    // items are a and b, and start then moves to 6, past the size of 4, which ends the loop. Empty
    // items are dropped, since an empty string inside the data would end the list early.
    while (start <= text.size()) {
      size_t end = text.find("\\0", start);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(start, end - start);
      if (!item.empty()) *out += item + std::string(1, '\0');
      start = end + 2;
    }
    *out += std::string(1, '\0');
    // A list without items still gets two NULs.
    if (out->size() == 1) *out += std::string(1, '\0');
    return true;
  }
  *out = text + std::string(1, '\0');
  return true;
}

int fail(const std::string &what, LONG code) {
  tools::report("reg", what, static_cast<DWORD>(code));
  return 1;
}

// Deletes depth first, because RegDeleteKeyA does not remove a key that still has subkeys. After a
// failure the subkeys already deleted stay deleted.
LONG delete_tree(HKEY parent, const std::string &name) {
  HKEY k;
  LONG rc = RegOpenKeyA(parent, name.c_str(), &k);
  if (rc != ERROR_SUCCESS) return rc;
  char sub[512];
  // Always the first subkey: each deletion moves the next one up.
  while ((rc = RegEnumKeyA(k, 0, sub, sizeof sub)) == ERROR_SUCCESS) {
    rc = delete_tree(k, sub);
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(k);
  // Running out of subkeys is the one good end of the loop; another code means that something
  // below is still there, so the key itself is kept.
  if (rc != ERROR_NO_MORE_ITEMS) return rc;
  return RegDeleteKeyA(parent, name.c_str());
}

// Prints the values of k, then lists its subkeys or descends into them. The caller keeps ownership
// of k. A null only means all values, and an empty string means the default value, whose name is
// empty.
int query(HKEY k, const std::string &shown, const char *only, bool recurse) {
  printf("%s\n", shown.c_str());
  std::vector<char> data(1 << 20);
  bool found = false;
  for (DWORD i = 0;; ++i) {
    char name[16384];
    // Both sizes are set again on each pass, because the call replaces them with the lengths it
    // found.
    DWORD cch = sizeof name, type = 0, size = static_cast<DWORD>(data.size());
    LONG rc = RegEnumValueA(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return fail("reading the values of " + shown, rc);
    if (only && strcasecmp(only, name) != 0) continue;
    found = true;
    printf("    %s    %s    %s\n", cch ? name : "(Default)", type_name(type).c_str(),
           show_data(type, std::string(data.data(), size)).c_str());
  }
  printf("\n");
  if (only && !found) {
    fprintf(stderr, "reg: the value '%s' was not found under %s\n", *only ? only : "(Default)", shown.c_str());
    return 1;
  }
  // The names are gathered before a subkey is opened, so the numbering is finished with when the
  // recursion starts.
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char sub[512];
    LONG rc = RegEnumKeyA(k, i, sub, sizeof sub);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return fail("reading the subkeys of " + shown, rc);
    subs.push_back(sub);
  }
  for (const auto &s : subs) {
    if (!recurse) {
      if (!only) printf("%s\\%s\n", shown.c_str(), s.c_str());
      continue;
    }
    HKEY c;
    LONG rc = RegOpenKeyA(k, s.c_str(), &c);
    if (rc != ERROR_SUCCESS) return fail("opening " + shown + "\\" + s, rc);
    int r = query(c, shown + "\\" + s, only, true);
    RegCloseKey(c);
    if (r) return r;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || tools::is_help_switch(argv[1])) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = tools::lowered(argv[1]);
  if (cmd != "query" && cmd != "add" && cmd != "delete") {
    fprintf(stderr, "reg: unknown command '%s' (try reg --help)\n", argv[1]);
    return 2;
  }
  if (argc < 3) {
    fprintf(stderr, "reg: %s needs a key (try reg --help)\n", cmd.c_str());
    return 2;
  }
  HKEY root;
  std::string root_name, path;
  if (!split_key(argv[2], &root, &root_name, &path)) {
    fprintf(stderr, "reg: '%s' is not a key under HKLM or HKCU\n", argv[2]);
    return 2;
  }
  // Three states: null when no value was named, an empty string for the default value (/ve),
  // otherwise the name.
  const char *value = nullptr;
  bool all_values = false, recurse = false;
  DWORD type = REG_SZ;
  std::string data_text;
  bool have_data = false;
  for (int i = 3; i < argc; ++i) {
    std::string o = tools::lowered(argv[i]);
    // Takes the option's argument from argv, not from the lowered copy, so names and data keep
    // their case. It moves i on, so the loop does not read the argument as an option.
    auto need = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "reg: %s needs a value\n", argv[i]);
        exit(2);
      }
      return argv[++i];
    };
    if (o == "/v") value = need();
    else if (o == "/ve") value = "";
    else if (o == "/va") all_values = true;
    else if (o == "/s") recurse = true;
    else if (o == "/f") {
    } else if (o == "/d") {
      data_text = need();
      have_data = true;
    } else if (o == "/t") {
      const char *t = need();
      bool ok = false;
      for (const auto &k : kTypes)
        if (!strcasecmp(k.name, t)) {
          type = k.value;
          ok = true;
        }
      if (!ok) {
        fprintf(stderr, "reg: unknown type '%s'\n", t);
        return 2;
      }
    } else {
      fprintf(stderr, "reg: unknown option '%s' (try reg --help)\n", argv[i]);
      return 2;
    }
  }
  std::string shown = root_name + (path.empty() ? "" : "\\" + path);

  if (cmd == "add") {
    std::string bytes;
    // Checked before the key is created, so bad data leaves the registry as it was.
    if (!parse_data(type, have_data ? data_text : "", &bytes) || ((type == REG_DWORD || type == REG_QWORD) && !have_data)) {
      fprintf(stderr, "reg: '%s' is not valid data for %s\n", data_text.c_str(), type_name(type).c_str());
      return 2;
    }
    HKEY k;
    LONG rc = RegCreateKeyA(root, path.c_str(), &k);
    if (rc != ERROR_SUCCESS) return fail("creating " + shown, rc);
    // Without /v or /ve only the key is created.
    if (value) {
      rc = RegSetValueExA(k, value, 0, type, reinterpret_cast<const BYTE *>(bytes.data()), static_cast<DWORD>(bytes.size()));
      if (rc != ERROR_SUCCESS) {
        RegCloseKey(k);
        return fail("setting the value", rc);
      }
    }
    RegCloseKey(k);
    printf("The operation completed successfully.\n");
    return 0;
  }

  HKEY k;
  LONG rc = RegOpenKeyA(root, path.c_str(), &k);
  if (rc != ERROR_SUCCESS) return fail("opening " + shown, rc);
  int result = 0;
  if (cmd == "query") {
    result = query(k, shown, value, recurse);
  } else if (value) {
    rc = RegDeleteValueA(k, value);
    if (rc != ERROR_SUCCESS) result = fail("deleting the value", rc);
  } else if (all_values) {
    char name[16384];
    DWORD cch;
    // Index 0 is read again each time because the deletion moves the remaining values down. cch
    // has to be reset before each call, as the call overwrites it.
    while (cch = sizeof name, (rc = RegEnumValueA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr)) == ERROR_SUCCESS) {
      rc = RegDeleteValueA(k, name);
      if (rc != ERROR_SUCCESS) break;
    }
    if (rc != ERROR_NO_MORE_ITEMS) result = fail("deleting the values", rc);
  } else {
    size_t bs = path.rfind('\\');
    if (path.empty()) {
      fprintf(stderr, "reg: a hive's root cannot be deleted\n");
      result = 2;
    } else {
      HKEY parent;
      // A key is deleted by name through its parent. For A\B\C the parent is A\B and the name is
      // C; a path without a backslash has the root as its parent.
      rc = RegOpenKeyA(root, bs == std::string::npos ? "" : path.substr(0, bs).c_str(), &parent);
      if (rc == ERROR_SUCCESS) {
        rc = delete_tree(parent, bs == std::string::npos ? path : path.substr(bs + 1));
        // Opening an empty path can hand back the root handle itself, which was not opened here.
        if (parent != root) RegCloseKey(parent);
      }
      if (rc != ERROR_SUCCESS) result = fail("deleting " + shown, rc);
    }
  }
  RegCloseKey(k);
  if (result == 0 && cmd == "delete") printf("The operation completed successfully.\n");
  return result;
}
