// A snapshot of one user account's information from the network management
// API, asked of the local computer, the domain's controller or a named server.
#ifndef ZUSER_H
#define ZUSER_H

#include "win32.h"

class ZUser {
 public:
  // accountName: "domain\account" (the domain may be a server name beginning
  // with two backslashes) or a bare account name. Never fails outright: what
  // cannot be obtained stays null.
  explicit ZUser(const char *accountName);
  ~ZUser();
  ZUser(const ZUser &) = delete;
  ZUser &operator=(const ZUser &) = delete;

  // The home directory, or "" when it was not obtained (never null).
  const char *HomeDirectory() const;
  // The other fields; null when not obtained.
  const char *UserName() const { return userName_; }
  const char *DomainName() const { return domainName_; }
  const char *FullName() const { return fullName_; }
  // The machine that was asked ("" for the local computer), or null.
  const WCHAR *ServerName() const { return serverName_; }

 private:
  char *userName_;
  char *domainName_;
  char *fullName_;
  char *comment_;
  char *homeDirectory_;
  char *homeDirectoryDrive_;
  char *profilePath_;
  char *scriptPath_;
  WCHAR *serverName_;
  WCHAR *userNameAsked_;
};

#endif
