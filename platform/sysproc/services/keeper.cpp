/*
 * Converts the messages between manager and keeper to and from packet payloads. Each put writes
 * its fields in a fixed order and the matching get reads them back in that order, so the two must
 * change together. A get accepts a payload only if its type matches, every field is present and
 * nothing follows the last one.
 */
#include "sysproc/services/keeper.h"

namespace ntl::sysproc::keeper {

namespace {

constexpr uint32_t kMaxList = 4096;

// Writes the count, then each text with its terminating zero: {"a", "bc"} takes 4 + 2 + 3 = 9
// bytes.
void put_list(svc::Message &m, const std::vector<std::string> &v) {
  m.put_u32(static_cast<uint32_t>(v.size()));
  for (const auto &s : v) m.put_string(s);
}

bool get_list(svc::Reader &r, std::vector<std::string> *v) {
  uint32_t n = 0;
  // The count comes from the packet, so it is bounded before the loop relies on it; 4096 passes,
  // 4097 is refused.
  if (!r.u32(&n) || n > kMaxList) return false;
  v->clear();
  for (uint32_t i = 0; i < n; ++i) {
    std::string s;
    if (!r.string(&s)) return false;
    v->push_back(std::move(s));
  }
  return true;
}

}  // namespace

svc::Message Plan::put() const {
  svc::Message m{static_cast<svc::Msg>(Msg::Plan), {}};
  m.put_string(pam_service);
  m.put_string(user);
  m.put_string(remote_host);
  m.put_string(tty);
  m.put_u32(keep_detached ? 1 : 0);
  m.put_string(child.path);
  put_list(m, child.argv_text);
  put_list(m, child.env_text);
  m.put_u32(child.uid);
  m.put_u32(child.gid);
  m.put_u32(static_cast<uint32_t>(child.groups.size()));
  for (gid_t g : child.groups) m.put_u32(g);
  m.put_string(child.cwd);
  return m;
}

bool Plan::get(const svc::Message &m) {
  if (m.type != static_cast<svc::Msg>(Msg::Plan)) return false;
  svc::Reader r(m.payload);
  uint32_t keep = 0, uid = 0, gid = 0, ngroups = 0;
  // Fields are read straight into the plan, so after a false return it may be partly overwritten
  // and must not be used.
  if (!r.string(&pam_service) || !r.string(&user) || !r.string(&remote_host) || !r.string(&tty) || !r.u32(&keep) ||
      !r.string(&child.path) || !get_list(r, &child.argv_text) || !get_list(r, &child.env_text) || !r.u32(&uid) ||
      !r.u32(&gid) || !r.u32(&ngroups) || ngroups > kMaxList)
    return false;
  child.groups.clear();
  for (uint32_t i = 0; i < ngroups; ++i) {
    uint32_t g = 0;
    if (!r.u32(&g)) return false;
    child.groups.push_back(g);
  }
  // An empty argument list is refused because the program would start without an argv[0].
  if (!r.string(&child.cwd) || !r.at_end() || child.argv_text.empty()) return false;
  keep_detached = keep != 0;
  child.uid = uid;
  child.gid = gid;
  // Pointers never travel in the message; they are rebuilt here, once the texts have their final
  // place.
  child.seal();
  return true;
}

svc::Message Started::put() const {
  svc::Message m{static_cast<svc::Msg>(Msg::Started), {}};
  m.put_u32(pid);
  return m;
}

bool Started::get(const svc::Message &m) {
  svc::Reader r(m.payload);
  // A pid of 0 names no process, so it is refused even in a well-formed message.
  return m.type == static_cast<svc::Msg>(Msg::Started) && r.u32(&pid) && r.at_end() && pid > 0;
}

svc::Message Failed::put() const {
  svc::Message m{static_cast<svc::Msg>(Msg::Failed), {}};
  m.put_u32(error);
  m.put_string(reason);
  return m;
}

bool Failed::get(const svc::Message &m) {
  svc::Reader r(m.payload);
  return m.type == static_cast<svc::Msg>(Msg::Failed) && r.u32(&error) && r.string(&reason) && r.at_end();
}

svc::Message Exited::put() const {
  svc::Message m{static_cast<svc::Msg>(Msg::Exited), {}};
  m.put_u32(wait_status);
  return m;
}

bool Exited::get(const svc::Message &m) {
  svc::Reader r(m.payload);
  return m.type == static_cast<svc::Msg>(Msg::Exited) && r.u32(&wait_status) && r.at_end();
}

svc::Message Terminal::put() const {
  svc::Message m{static_cast<svc::Msg>(Msg::Terminal), {}};
  m.put_string(line);
  return m;
}

bool Terminal::get(const svc::Message &m) {
  svc::Reader r(m.payload);
  // Searching backwards from position 0 can match only at the start: "/dev/pts/3" passes,
  // "/dev/tty1" does not.
  return m.type == static_cast<svc::Msg>(Msg::Terminal) && r.string(&line) && r.at_end() &&
         line.rfind("/dev/pts/", 0) == 0;
}

}  // namespace ntl::sysproc::keeper
