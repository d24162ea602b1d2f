// eventvwr: lists the event log, filtered by source and type, and follows new
// events as they arrive. Texts come from the message table of the source's
// EventMessageFile, as the registry names it.
#include "ntlayer/registry.h"

#include "client/sysclient.h"
#include "kernel/layer.h"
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
          "Usage: eventvwr [--source NAME] [--type TYPE[,TYPE...]] [--after ID] [--since TIME]\n"
          "                [--max N] [--json] [--follow [--for SECONDS]]\n"
          "Shows the events of the application log, oldest first: all of them to\n"
          "root, to any other account the events it reported itself.\n\n"
          "  --source NAME  only events of this source (case does not matter)\n"
          "  --type TYPES   only these types: error, warning, information, success,\n"
          "                 auditsuccess, auditfailure\n"
          "  --after ID     only events newer than the event numbered ID\n"
          "  --since TIME   only events written at TIME or later: 2026-12-21,\n"
          "                 '2026-12-21 14:05[:30]' (local time; 'T' may join them,\n"
          "                 a final 'Z' means UTC), @SECONDS since 1970, or -N with\n"
          "                 s, m, h or d for that long ago (-2h)\n"
          "  --max N        at most N events (without --follow)\n"
          "  --json         one JSON object a line per event: id, time (UTC), source,\n"
          "                 type, identifier, category, account, computer, text, strings\n"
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

// Bits are added to the mask, so repeated --type options combine. An empty item matches no name,
// so "error," is refused as a whole.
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

// The message tables of a source's message files, or why there are none.
struct SourceTables {
  std::vector<std::string> tables;
  // May also be set when only some of the files failed, so it explains a missing text only while
  // tables is empty.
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
  // One byte is held back for the terminator written below, because registry data need not end in
  // a zero byte.
  DWORD size = sizeof buf - 1, type = 0;
  rc = RegQueryValueExA(k, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    st.why = "the source has no EventMessageFile";
    return st;
  }
  buf[size] = '\0';
  st.tables = tools::message_tables(buf, &st.why);
  return st;
}

// The key is the folded name, so spellings that differ only in case share an entry. Failures are
// cached as well: a source registered while --follow runs is picked up only by a new run. The
// reference stays valid as other sources are added, since a std::map does not move its elements.
const SourceTables &tables_of(const std::string &source, std::map<std::string, SourceTables> &cache) {
  std::string key = wire::fold_name(source);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, load_source(source)).first;
  return it->second;
}

// A JSON string of ANSI text.
std::string json_string(const std::string &ansi) {
  std::string out = "\"";
  // The text becomes UTF-8 first, so bytes from 0x80 up are parts of whole characters and are
  // copied unchanged. JSON requires quotes, backslashes and controls below 0x20 to be escaped. The
  // surrounding quotes are part of the result, which is why show_json prints these fields with a
  // bare %s.
  for (char ch : ntl::ansi_to_utf8(ansi)) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// One event as one line of JSON.
void show_json(const wire::EventRecord &e, std::map<std::string, SourceTables> &cache) {
  // The literal Z in the format is true only because the last argument asks for UTC.
  std::string when = tools::time_text(e.time, "%Y-%m-%dT%H:%M:%SZ", true);
  // The strings go in without escape_controls, unlike in show(): json_string does the encoding,
  // and doing both would put literal \x0a sequences into the data.
  std::string text = tools::plain_event_text(tables_of(e.source, cache).tables, e.event_id, e.strings);
  std::string strings;
  for (const auto &one : e.strings) strings += (strings.empty() ? "" : ",") + json_string(one);
  printf("{\"id\":%llu,\"time\":\"%s\",\"source\":%s,\"type\":\"%s\",\"identifier\":%u,\"category\":%u,"
         "\"account\":%s,\"computer\":%s,\"text\":%s,\"strings\":[%s]}\n",
         static_cast<unsigned long long>(e.id), when.c_str(), json_string(e.source).c_str(), type_name(e.type), e.event_id,
         e.category, json_string(e.account).c_str(), json_string(e.computer).c_str(), json_string(text).c_str(),
         strings.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a reader following
  // events would get them late.
  fflush(stdout);
}

// --since: "2026-12-21", "2026-12-21 14:05[:30]" (local time; a 'T' may join
// them, a final 'Z' means UTC), "@SECONDS" since 1970, or "-N" with s, m, h
// or d for that long ago.
bool parse_since(const std::string &v, int64_t *since) {
  if (v.size() >= 2 && v[0] == '@') {
    char *end;
    long long n = strtoll(v.c_str() + 1, &end, 10);
    // Anything after the number fails the whole value, so @12x is refused rather than read as 12.
    if (*end) return false;
    *since = n;
    return true;
  }
  if (v.size() >= 3 && v[0] == '-') {
    char *end;
    long long n = strtoll(v.c_str() + 1, &end, 10);
    // Exactly one character must follow the digits. The test for an unmoved end refuses a value
    // without digits, such as -xh, and the sign test refuses --5h.
    if (n < 0 || end == v.c_str() + 1 || strlen(end) != 1) return false;
    long long unit = *end == 's' ? 1 : *end == 'm' ? 60 : *end == 'h' ? 3600 : *end == 'd' ? 86400 : 0;
    // The limit keeps the product within 64 bits: 2^40 days of 86400 seconds is about 9.5e16. As
    // an example, -2h gives 2 * 3600 = 7200 seconds before now.
    if (!unit || n > (1LL << 40)) return false;
    *since = static_cast<int64_t>(time(nullptr)) - n * unit;
    return true;
  }
  struct tm tm {};
  int consumed = 0;
  // %n stores how many characters were read and is not counted in the result, hence 3. Requiring
  // 10 characters refuses short forms such as 2026-1-2 and makes the substr(10) below valid.
  if (sscanf(v.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed) != 3 || consumed != 10)
    return false;
  std::string rest = v.substr(10);
  bool utc = !rest.empty() && rest.back() == 'Z';
  // The Z comes off before the time is parsed, so it also works after a date alone, which then
  // means midnight UTC.
  if (utc) rest.pop_back();
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != 'T') return false;
    int n = 0;
    consumed = 0;
    // Either n or both counters are set, depending on whether seconds are present: " 14:05" gives
    // n = 5, and " 14:05:30" also gives consumed = 8.
    if (sscanf(rest.c_str() + 1, "%2d:%2d%n:%2d%n", &tm.tm_hour, &tm.tm_min, &n, &tm.tm_sec, &consumed) < 2)
      return false;
    size_t used = 1 + static_cast<size_t>(consumed ? consumed : n);
    // The count plus the joining character must cover the whole rest. "14:05:" stops with n = 5,
    // so 6 characters are used out of 7 and it fails; "14:05:3" fails because consumed is 7.
    if (used != rest.size() || (!consumed && n != 5) || (consumed && consumed != 8)) return false;
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. This has to
  // follow the range checks, which use calendar numbers.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  time_t t = utc ? timegm(&tm) : mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *since = static_cast<int64_t>(t);
  return true;
}

void show(const wire::EventRecord &e, std::map<std::string, SourceTables> &cache) {
  std::string when = tools::time_text(e.time, "%Y-%m-%d %H:%M:%S");
  printf("#%llu %s %s \"%s\" id=0x%08X category=%u user=%s computer=%s\n", static_cast<unsigned long long>(e.id),
         when.c_str(), type_name(e.type), tools::escape_controls(e.source).c_str(), e.event_id, e.category,
         tools::escape_controls(e.account).c_str(), tools::escape_controls(e.computer).c_str());
  const SourceTables &st = tables_of(e.source, cache);
  std::vector<std::string> strings;
  // Each string is escaped before it is inserted, not the finished text afterwards. Escaping the
  // result would also turn the message's own line breaks into \x0a and leave the loop below
  // nothing to split.
  for (const auto &one : e.strings) strings.push_back(tools::escape_controls(one));
  std::optional<std::string> text = tools::event_text(st.tables, e.event_id, strings);
  if (text) {
    const std::string &clean = *text;
    // Indent every line of the text.
    size_t start = 0;
    // The test includes the end position, so an empty text still prints one indented line, and
    // "a\nb" prints two.
    while (start <= clean.size()) {
      size_t end = clean.find('\n', start);
      if (end == std::string::npos) end = clean.size();
      printf("    %s\n", clean.substr(start, end - start).c_str());
      start = end + 1;
    }
  } else {
    // When at least one table was loaded, the identifier itself is what is missing, so why is
    // ignored even if another file failed.
    std::string why = st.tables.empty() ? st.why : "its message files have no message 0x" + [&] {
      char b[16];
      snprintf(b, sizeof b, "%08X", e.event_id);
      return std::string(b);
    }();
    printf("    (no message text: %s; the event's insertion strings follow)\n", why.c_str());
    for (size_t i = 0; i < e.strings.size(); ++i)
      printf("    [%zu] %s\n", i + 1, tools::escape_controls(e.strings[i]).c_str());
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
  bool json = false;
  bool have_since = false;
  int64_t since = 0;
  double for_seconds = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not read it as an option. Values may begin with
    // a dash, which is what lets --since -2h work.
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
    } else if (a == "--since") {
      std::string v = next("--since");
      if (!parse_since(v, &since)) {
        fprintf(stderr,
                "eventvwr: --since wants a time such as 2026-12-21, '2026-12-21 14:05', "
                "2026-12-21T14:05:00Z, @1798000000 or -2h, not '%s'\n",
                v.c_str());
        return 2;
      }
      have_since = true;
    } else if (a == "--json") {
      json = true;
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
  // Without --for this lies one second in the past, but it is read only when for_seconds is not
  // negative. The steady clock keeps the duration right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(for_seconds * 1000));
  uint32_t shown = 0;
  for (;;) {
    uint32_t wait_ms = 0;
    if (follow) {
      // Each request waits a second at most, so the loop returns here often enough to notice the
      // deadline. With 300 ms left it asks for only 300.
      wait_ms = 1000;
      if (for_seconds >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return 0;
        wait_ms = static_cast<uint32_t>(std::min<int64_t>(left, 1000));
      }
    }
    wire::Writer w;
    // The protocol carries no field names, so the order and widths here must match what the system
    // process reads for kEvRead.
    w.u64(after).u32(500).str(source).u32(types).u32(wait_ms);
    std::string req = w.take(), reply;
    DWORD e = ntl::client::call(wire::kEvRead, req, &reply);
    if (e != ERROR_SUCCESS) {
      tools::report("eventvwr", "reading the event log", e);
      return 1;
    }
    wire::Reader r(reply);
    uint32_t n = r.u32();
    // The count comes from the reply and is not relied on alone: the first field that is short
    // makes ok() false and ends the loop, and the test after it reports the reply as malformed.
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      wire::EventRecord ev = wire::get_event(r);
      if (!r.ok()) break;
      // Moved forward before the --since filter, so skipped events are passed as well. If it were
      // set after the filter, a reply made up only of older events would be requested again
      // without end.
      after = ev.id;
      if (have_since && ev.time < since) continue;
      if (json)
        show_json(ev, cache);
      else
        show(ev, cache);
      // Only events that were shown count towards --max, not those skipped by --since. A max of 0
      // means no limit.
      if (!follow && max && ++shown >= max) return 0;
    }
    if (!r.ok()) {
      fprintf(stderr, "eventvwr: malformed reply from the system process\n");
      return 1;
    }
    // A plain listing keeps asking until a reply holds no events, as one reply need not hold them
    // all. With --follow an empty reply only means that nothing arrived during the wait.
    if (!follow && n == 0) return 0;
  }
}
