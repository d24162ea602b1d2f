#include "sysproc/syslog.h"

#include "kernel/layer.h"
#include "tools/common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ntl::sysproc {
namespace {

constexpr const char *kApplicationKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// Message tables are read again after this long, so that a reinstalled
// program's texts are picked up.
constexpr auto kTablesKeptFor = std::chrono::seconds(60);
constexpr size_t kMaxCachedSources = 256;
// Receivers take datagrams of this size; longer texts are cut.
constexpr size_t kMaxText = 8000;
// Events waiting for the sender; more are not copied.
constexpr size_t kMaxQueued = 4096;

bool starts_with(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string &s, const char *p) {
  size_t n = strlen(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// Logons, logoffs and refused logons of the servers. Only LocalSystem's
// events count: any account may report events under any source name, and
// must not write the machine's authentication log through us.
bool is_logon_event(const wire::EventRecord &e, const std::string &text) {
  if (e.uid != 0) return false;
  return (starts_with(text, "User ") && (ends_with(text, " logged on.") || ends_with(text, " logged off."))) ||
         starts_with(text, "Login failed") || starts_with(text, "Failed to login user ");
}

int severity_of(uint32_t type) {
  switch (type) {
    case 1: return LOG_ERR;        // error
    case 2: return LOG_WARNING;    // warning
    case 8: return LOG_NOTICE;     // audit success
    case 16: return LOG_WARNING;   // audit failure
  }
  return LOG_INFO;  // information, success
}

// The syslog tag ends at white space, ':' or '['.
std::string ident_of(const std::string &source) {
  std::string id = source.empty() ? "eventlog" : ntl::ansi_to_utf8(source);
  for (char &c : id)
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == '[' || c == ']') c = '-';
  return id;
}

std::string datagram(const wire::EventRecord &e, const std::string &text) {
  int pri = (is_logon_event(e, text) ? LOG_AUTH : LOG_DAEMON) | severity_of(e.type);
  std::string when = tools::time_text(e.time, "%b %e %H:%M:%S");
  std::string body = e.uid == 0 ? text : "(account " + tools::escape_controls(e.account) + ") " + text;
  body = ntl::ansi_to_utf8(body);
  // One event is one line in the logs that store lines.
  for (char &c : body)
    if (c == '\n' || c == '\r') c = ' ';
  // The five bytes that code page 1252 leaves unassigned became C1 controls.
  body = tools::escape_controls(body);
  if (body.size() > kMaxText) {
    size_t cut = kMaxText;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
  }
  return "<" + std::to_string(pri) + ">" + when + " " + ident_of(e.source) + ": " + body;
}

}  // namespace

SyslogMirror::SyslogMirror(Store &store) : store_(store) {
  const char *p = getenv(kSyslogSocketVar);
  path_ = p && *p ? p : "/dev/log";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sender_ = std::thread([this] { Run(); });
}

SyslogMirror::~SyslogMirror() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  queued_.notify_all();
  sender_.join();
  if (fd_ >= 0) close(fd_);
}

void SyslogMirror::Send(const wire::EventRecord &e) {
  std::lock_guard<std::mutex> g(lock_);
  if (queue_.size() >= kMaxQueued) {
    if (!dropping_) fprintf(stderr, "ntsysd: the system log falls behind; events are copied to it again once it catches up\n");
    dropping_ = true;
    return;
  }
  dropping_ = false;
  queue_.push_back(e);
  queued_.notify_one();
}

void SyslogMirror::Run() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    queued_.wait(g, [&] { return stopping_ || !queue_.empty(); });
    // What was queued before the stop still goes out.
    if (queue_.empty()) return;
    wire::EventRecord e = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    Deliver(datagram(e, TextOf(e)));
    g.lock();
  }
}

std::string SyslogMirror::TextOf(const wire::EventRecord &e) {
  std::string file;
  uint64_t hklm, key;
  ValueRecord v;
  if (store_.HiveRoot("HKLM", &hklm) == ERROR_SUCCESS &&
      store_.OpenPath(hklm, std::string(kApplicationKey) + "\\" + e.source, false, &key, nullptr) == ERROR_SUCCESS &&
      store_.QueryValue(key, "EventMessageFile", &v) == ERROR_SUCCESS && (v.type == 1 || v.type == 2)) {
    file = v.data.substr(0, v.data.find('\0'));
  }
  std::vector<std::string> tables;
  if (!file.empty()) {
    auto now = std::chrono::steady_clock::now();
    auto it = cache_.find(file);
    if (it == cache_.end() || now - it->second.loaded > kTablesKeptFor) {
      if (cache_.size() >= kMaxCachedSources) cache_.clear();
      std::string why;
      it = cache_.insert_or_assign(file, Tables{tools::message_tables(file, &why), now}).first;
    }
    tables = it->second.tables;
  }
  // The reporter's strings with their control characters shown as eventvwr
  // shows them: a receiver's terminal or parser sees no escape sequence.
  std::vector<std::string> strings;
  for (const auto &one : e.strings) strings.push_back(tools::escape_controls(one));
  return tools::plain_event_text(tables, e.event_id, strings);
}

void SyslogMirror::Deliver(const std::string &d) {
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  bool sent = sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), sizeof addr) >= 0;
  int err = errno;
  // Said once when the system log stops taking events, and once when it takes them again.
  if (!sent && err != EAGAIN && !failing_)
    fprintf(stderr, "ntsysd: the system log at %s does not take events (%s); they stay in the event log only\n",
            path_.c_str(), strerror(err));
  else if (sent && failing_)
    fprintf(stderr, "ntsysd: the system log at %s takes events again\n", path_.c_str());
  if (sent || err != EAGAIN) failing_ = !sent;
}

}  // namespace ntl::sysproc
