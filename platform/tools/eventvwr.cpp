// eventvwr: lists the event log, filtered by source and type, and follows new
// events as they arrive. Texts come from the message table of the source's
// EventMessageFile, as the registry names it.
#include "ntlayer/registry.h"

#include "client/sysclient.h"
#include "sysproc/wire.h"
#include "tools/common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <strings.h>

namespace wire = ntl::wire;
namespace tools = ntl::tools;

namespace {

void usage(FILE *f) {
  fprintf(f,
          "Usage: eventvwr [--source NAME] [--type TYPE[,TYPE...]] [--after ID] [--max N]\n"
          "                [--follow [--for SECONDS]]\n"
          "Shows the events of the application log, oldest first.\n\n"
          "  --source NAME  only events of this source (case does not matter)\n"
          "  --type TYPES   only these types: error, warning, information, success,\n"
          "                 auditsuccess, auditfailure\n"
          "  --after ID     only events newer than the event numbered ID\n"
          "  --max N        at most N events (without --follow)\n"
          "  --follow       keep running and show new events as they arrive\n"
          "  --for SECONDS  with --follow: stop after that long\n"
          "Exit codes: 0 success, 1 failure, 2 wrong usage.\n");
}

const char *type_name(uint32_t t) {
  switch (t) {
    case 1: return "Error";
    case 2: return "Warning";
    case 4: return "Information";
    case 8: return "AuditSuccess";
    case 16: return "AuditFailure";
    case 0: return "Success";
  }
  return "Unknown";
}

bool parse_types(const std::string &list, uint32_t *mask) {
  static const std::pair<const char *, uint32_t> names[] = {
      {"error", 1}, {"warning", 2}, {"information", 4}, {"info", 4}, {"success", 4},
      {"auditsuccess", 8}, {"auditfailure", 16}};
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(start, end - start);
    bool found = false;
    for (const auto &[n, v] : names)
      if (strcasecmp(n, one.c_str()) == 0) {
        *mask |= v;
        found = true;
      }
    if (!found) return false;
    start = end + 1;
  }
  return true;
}

// %SystemRoot% and other variables of a REG_EXPAND_SZ path.
std::string expand(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t end;
    if (s[i] == '%' && (end = s.find('%', i + 1)) != std::string::npos) {
      std::string var = s.substr(i + 1, end - i - 1);
      std::string value;
      if (strcasecmp(var.c_str(), "SystemRoot") == 0 || strcasecmp(var.c_str(), "windir") == 0) {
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

// The message tables of a source's message files, or why there are none.
struct SourceTables {
  std::vector<std::string> tables;
  std::string why;
};

SourceTables load_source(const std::string &source) {
  SourceTables st;
  HKEY k;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
  LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k);
  if (rc != ERROR_SUCCESS) {
    st.why = "the source is not registered";
    return st;
  }
  char buf[4096];
  DWORD size = sizeof buf - 1, type = 0;
  rc = RegQueryValueExA(k, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    st.why = "the source has no EventMessageFile";
    return st;
  }
  buf[size] = '\0';
  std::string files = expand(buf);
  size_t start = 0;
  while (start <= files.size()) {
    size_t end = files.find(';', start);
    if (end == std::string::npos) end = files.size();
    std::string one = files.substr(start, end - start);
    start = end + 1;
    if (one.empty()) continue;
    std::string lp = tools::linux_path(one);
    std::string why;
    auto t = lp.empty() ? std::nullopt : tools::read_message_table(lp, &why);
    if (t)
      st.tables.push_back(*t);
    else
      st.why = lp.empty() ? one + " is not a path of this machine" : why;
  }
  return st;
}

// What an event's reporter chose (its source, its strings) reaches the
// administrator's terminal with control characters shown as \xNN, so that an
// event cannot move the cursor, erase its own header or print a false one.
// The controls of UTF-8 (C2 80 to C2 9F) count too. Line ends at the end of
// a text (a logger's message often has one) are dropped, not shown.
std::string escaped(const std::string &s) {
  std::string out;
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool c1 = c == 0xC2 && i + 1 < n && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
    if (c < 0x20 || c == 0x7F || c1) {
      char b[8];
      if (c1) {
        snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[++i]));
      } else {
        snprintf(b, sizeof b, "\\x%02x", c);
      }
      out += b;
    } else {
      out += s[i];
    }
  }
  return out;
}

void show(const wire::EventRecord &e, std::map<std::string, SourceTables> &cache) {
  char when[32];
  time_t t = static_cast<time_t>(e.time);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  printf("#%llu %s %s \"%s\" id=0x%08X category=%u user=%s computer=%s\n", static_cast<unsigned long long>(e.id), when,
         type_name(e.type), escaped(e.source).c_str(), e.event_id, e.category, escaped(e.account).c_str(),
         escaped(e.computer).c_str());
  std::string key = wire::fold_name(e.source);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, load_source(e.source)).first;
  std::optional<std::string> text;
  for (const auto &tbl : it->second.tables)
    if ((text = tools::find_message(tbl, e.event_id))) break;
  if (text) {
    std::vector<std::string> strings;
    for (const auto &one : e.strings) strings.push_back(escaped(one));
    std::string msg = tools::format_message(*text, strings);
    std::string clean;
    for (char c : msg)
      if (c != '\r') clean += c;
    while (!clean.empty() && clean.back() == '\n') clean.pop_back();
    // Indent every line of the text.
    size_t start = 0;
    while (start <= clean.size()) {
      size_t end = clean.find('\n', start);
      if (end == std::string::npos) end = clean.size();
      printf("    %s\n", clean.substr(start, end - start).c_str());
      start = end + 1;
    }
  } else {
    std::string why = it->second.tables.empty() ? it->second.why : "its message files have no message 0x" + [&] {
      char b[16];
      snprintf(b, sizeof b, "%08X", e.event_id);
      return std::string(b);
    }();
    printf("    (no message text: %s; the event's insertion strings follow)\n", why.c_str());
    for (size_t i = 0; i < e.strings.size(); ++i) printf("    [%zu] %s\n", i + 1, escaped(e.strings[i]).c_str());
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::string source;
  uint32_t types = 0;
  uint64_t after = 0;
  uint32_t max = 0;
  bool follow = false;
  double for_seconds = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "eventvwr: %s needs a value\n", what);
        exit(2);
      }
      return argv[++i];
    };
    if (tools::is_help_switch(a)) {
      usage(stdout);
      return 0;
    } else if (a == "--source") {
      source = next("--source");
    } else if (a == "--type") {
      std::string v = next("--type");
      if (!parse_types(v, &types)) {
        fprintf(stderr, "eventvwr: unknown event type in '%s'\n", v.c_str());
        return 2;
      }
    } else if (a == "--after") {
      after = strtoull(next("--after"), nullptr, 10);
    } else if (a == "--max") {
      max = static_cast<uint32_t>(strtoul(next("--max"), nullptr, 10));
    } else if (a == "--follow") {
      follow = true;
    } else if (a == "--for") {
      for_seconds = strtod(next("--for"), nullptr);
    } else {
      fprintf(stderr, "eventvwr: unknown argument '%s' (try --help)\n", a.c_str());
      return 2;
    }
  }
  std::map<std::string, SourceTables> cache;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(for_seconds * 1000));
  uint32_t shown = 0;
  for (;;) {
    uint32_t wait_ms = 0;
    if (follow) {
      wait_ms = 1000;
      if (for_seconds >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return 0;
        wait_ms = static_cast<uint32_t>(std::min<int64_t>(left, 1000));
      }
    }
    wire::Writer w;
    w.u64(after).u32(500).str(source).u32(types).u32(wait_ms);
    std::string req = w.take(), reply;
    DWORD e = ntl::client::call(wire::kEvRead, req, &reply);
    if (e != ERROR_SUCCESS) {
      tools::report("eventvwr", "reading the event log", e);
      return 1;
    }
    wire::Reader r(reply);
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      wire::EventRecord ev = wire::get_event(r);
      if (!r.ok()) break;
      after = ev.id;
      show(ev, cache);
      if (!follow && max && ++shown >= max) return 0;
    }
    if (!r.ok()) {
      fprintf(stderr, "eventvwr: malformed reply from the system process\n");
      return 1;
    }
    if (!follow && n == 0) return 0;
  }
}
