#include "sysproc/services/logon.h"

#include "ntlayer/kernel.h"
#include "security/sec.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ntl::sysproc {

namespace {

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool same_text(const std::string &a, const std::string &b) { return upper(a) == upper(b); }

bool lookup(const std::string &name, Logon *out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  for (;;) {
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    break;
  }
  out->user = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir ? pw.pw_dir : "";
  out->shell = (pw.pw_shell && *pw.pw_shell) ? pw.pw_shell : "/bin/sh";
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(out->user.c_str(), out->gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  // An id without a SID of its own would share one: no logon for it.
  if (!sec::id_mappable(out->uid) || !sec::id_mappable(out->gid) ||
      !std::all_of(groups.begin(), groups.end(), [](gid_t g) { return sec::id_mappable(g); }))
    return false;
  out->groups = std::move(groups);
  return true;
}

// Answers PAM's prompts: the password for hidden prompts, the account name for
// visible ones; informational messages and errors with success. Nothing of
// the exchange is logged.
struct ConvData {
  const char *user;
  const char *password;
  std::string notes;  // the modules' informational and error texts (a nologin message)
};

int converse(int count, const pam_message **msgs, pam_response **resp, void *data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto *d = static_cast<ConvData *>(data);
  auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!r) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        r[i].resp = strdup(d->password);
        break;
      case PAM_PROMPT_ECHO_ON:
        r[i].resp = strdup(d->user);
        break;
      case PAM_TEXT_INFO:
      case PAM_ERROR_MSG:
        if (msgs[i]->msg && d->notes.size() < 1024) {
          if (!d->notes.empty()) d->notes += " ";
          d->notes.append(msgs[i]->msg, strnlen(msgs[i]->msg, 1024 - d->notes.size()));
        }
        break;
      default:
        for (int j = 0; j < i; ++j) {
          if (r[j].resp) {
            explicit_bzero(r[j].resp, strlen(r[j].resp));
            free(r[j].resp);
          }
        }
        free(r);
        return PAM_CONV_ERR;
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

// PAM delays a failed check by seconds unless the application takes the delay
// over; a logon refusal is final here, so it waits for nothing.
void no_fail_delay(int, unsigned, void *) {}

}  // namespace

PamTransaction::PamTransaction(PamTransaction &&other) noexcept
    : h_(std::exchange(other.h_, nullptr)), status_(other.status_) {}

PamTransaction &PamTransaction::operator=(PamTransaction &&other) noexcept {
  if (this != &other) {
    end();
    h_ = std::exchange(other.h_, nullptr);
    status_ = other.status_;
  }
  return *this;
}

void PamTransaction::end() {
  if (h_) pam_end(h_, status_);
  h_ = nullptr;
}

std::string pam_service_name() {
  const char *name = getenv("NT_PAM_SERVICE");
  return (name && *name) ? name : "ntlayer";
}

std::string computer_name() {
  char name[64] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

DWORD resolve_account(const std::string &account, Logon *out) {
  *out = Logon{};
  // LocalSystem by any of its names (the manager's own rule for ObjectName).
  if (account.empty() || same_text(account, "LocalSystem") || same_text(account, ".\\LocalSystem") ||
      same_text(account, "NT AUTHORITY\\SYSTEM")) {
    out->local_system = true;
    if (!lookup("root", out)) {
      out->user = "root";
      out->home = "/root";
      out->shell = "/bin/sh";
      out->groups = {0};
    }
    out->uid = 0;
    out->gid = 0;
    return ERROR_SUCCESS;
  }
  size_t slash = account.find('\\');
  if (slash == std::string::npos) {
    return lookup(account, out) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_ACCOUNT;
  }
  std::string domain = account.substr(0, slash);
  std::string name = account.substr(slash + 1);
  if (name.empty() || name.find('\\') != std::string::npos) return ERROR_INVALID_SERVICE_ACCOUNT;
  std::string computer = computer_name();
  if (domain == "." || (!computer.empty() && same_text(domain, computer))) {
    return lookup(name, out) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_ACCOUNT;
  }
  // A directory service behind NSS may know qualified names itself.
  return lookup(account, out) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_ACCOUNT;
}

DWORD authenticate(Logon *logon, const SecretString &password, PamTransaction *kept, std::string *why) {
  ConvData data{logon->user.c_str(), password.c_str(), {}};
  pam_conv conv{converse, &data};
  pam_handle_t *h = nullptr;
  int started = pam_start(pam_service_name().c_str(), logon->user.c_str(), &conv, &h);
  PamTransaction pam(h, started);
  if (started != PAM_SUCCESS) return ERROR_SERVICE_LOGON_FAILED;
  pam_set_item(pam.get(), PAM_FAIL_DELAY, reinterpret_cast<const void *>(&no_fail_delay));
  // A service logon is never an empty password: the account must have one.
  if (pam.set(pam_authenticate(pam.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK)) != PAM_SUCCESS)
    return ERROR_SERVICE_LOGON_FAILED;
  // Must change (12), expired (13), locked or refused (logons disabled by
  // /etc/nologin): no logon either. The account stack's own words say why.
  if (int rc = pam.set(pam_acct_mgmt(pam.get(), PAM_DISALLOW_NULL_AUTHTOK)); rc != PAM_SUCCESS) {
    if (why) {
      *why = std::string("account refused: ") + pam_strerror(pam.get(), rc);
      if (!data.notes.empty()) *why += ": " + data.notes;
    }
    return ERROR_SERVICE_LOGON_FAILED;
  }
  if (char **env = pam_getenvlist(pam.get())) {
    for (char **e = env; *e; ++e) {
      logon->pam_env.emplace_back(*e);
      explicit_bzero(*e, strlen(*e));
      free(*e);
    }
    free(env);
  }
  // Only the end is left, which converses no more (the conversation's data
  // is on this stack).
  *kept = std::move(pam);
  return ERROR_SUCCESS;
}

}  // namespace ntl::sysproc
