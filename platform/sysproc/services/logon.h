// Service logon: resolves a service's account and checks its password with PAM
// (internal to the service host).
#pragma once

#include "sysproc/services/service_host.h"

#include <sys/types.h>

#include <string>
#include <vector>

struct pam_handle;

namespace ntl::sysproc {

struct Logon {
  bool local_system = false;
  std::string user;  // the Linux account name
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string home;
  std::string shell;
  std::vector<std::string> pam_env;  // NAME=value pairs the PAM modules set
};

// A PAM transaction, ended (pam_end, which unloads its modules) by end() or
// when it goes.
class PamTransaction {
 public:
  PamTransaction() = default;
  PamTransaction(pam_handle *h, int status) : h_(h), status_(status) {}
  ~PamTransaction() { end(); }
  PamTransaction(PamTransaction &&other) noexcept;
  PamTransaction &operator=(PamTransaction &&other) noexcept;
  PamTransaction(const PamTransaction &) = delete;
  PamTransaction &operator=(const PamTransaction &) = delete;
  pam_handle *get() const { return h_; }
  int set(int status) { return status_ = status; }
  void end();

 private:
  pam_handle *h_ = nullptr;
  int status_ = 0;
};

// The computer name as the layer shows it (GetComputerNameA).
std::string computer_name();

// Resolves an ObjectName through NSS: empty, LocalSystem, .\LocalSystem or
// NT AUTHORITY\SYSTEM (LocalSystem: root, no password), name, .\name,
// COMPUTER\name, or DOMAIN\name as NSS knows it. ERROR_INVALID_SERVICE_ACCOUNT
// when it does not resolve.
DWORD resolve_account(const std::string &account, Logon *out);

// Checks the password of a resolved account that is not LocalSystem:
// pam_authenticate, then pam_acct_mgmt, under pam_service_name(), without
// PAM's failure delay. ERROR_SERVICE_LOGON_FAILED for every refusal (wrong
// password, must change, expired, locked). On success the transaction is
// handed to *kept, so that the caller can end it once the service process
// has started: the end takes a while and nothing waits for it.
// *why (when not null) receives the account stack's reason for a refusal
// after a good password, such as the text of /etc/nologin.
DWORD authenticate(Logon *logon, const SecretString &password, PamTransaction *kept, std::string *why = nullptr);

}  // namespace ntl::sysproc
