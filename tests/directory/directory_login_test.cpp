// Accounts from a directory, end to end: a private slapd with a small tree,
// nslcd with the name service and PAM modules of libnss-ldapd and
// libpam-ldapd behind the layer's PAM service, all in a mount namespace of
// the test's own whose nsswitch.conf, nslcd.conf and PAM files are bound
// over the machine's; a directory user with large ids logs in to vtermd over
// Debian's telnet and runs id, and a wrong password is refused.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::BackgroundProgram;
using testsupport::BindOver;
using testsupport::RunProgram;
using testsupport::WaitUntil;

// Far above every local account, as directories hand them out.
constexpr unsigned long kUid = 1700000000;
constexpr unsigned long kGid = 1700000001;
const char kUser[] = "tvdir1";
const char kGroup[] = "tvdirgrp";
const char kPassword[] = "tvDirPw-8Kq2r";

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void Write(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
}

// A Unix socket that accepts connections (slapd's, nslcd's).
bool Answers(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// An expect step that waits for text and ends the script with code when
// the time runs out or the connection ends first.
std::string ExpectText(int code, const std::string &text) {
  return "expect timeout { exit " + std::to_string(code) + " } eof { exit " + std::to_string(code) + " } \"" +
         text + "\"\n";
}

// The path as an ldapi URL names it.
std::string LdapiUrl(const std::string &path) {
  std::string url = "ldapi://";
  for (char c : path) url += c == '/' ? std::string("%2F") : std::string(1, c);
  return url;
}

class DirectoryLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What goes wrong once the namespace is there fails every test (a
    // failure here alone would only skip them).
    failure_ = StartDirectory();
  }

  // "" when the directory runs; the reason otherwise. A machine without the
  // packages or the namespace sets skip_ instead.
  static std::string StartDirectory() {
    for (const char *need : {"/usr/sbin/slapd", "/usr/sbin/slapadd", "/usr/sbin/slappasswd", "/usr/sbin/nslcd",
                             "/etc/nslcd.conf", "/lib/x86_64-linux-gnu/libnss_ldap.so.2",
                             "/usr/lib/x86_64-linux-gnu/security/pam_ldap.so", "/usr/bin/telnet",
                             "/usr/bin/expect"})
      if (!Exists(need)) {
        skip_ = std::string("not installed: ") + need + " (scripts/install-directory-packages)";
        return "";
      }
    if (getuid() != 0) {
      skip_ = "needs root for its mount namespace";
      return "";
    }
    skip_ = testsupport::EnterPrivateMountNamespace();
    if (!skip_.empty()) {
      skip_ = "no private mount namespace: " + skip_;
      return "";
    }
    dir_ = "/tmp/tvldap-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/db");
    std::filesystem::create_directories(dir_ + "/pam.d");
    std::filesystem::create_directories(dir_ + "/home/" + kUser);
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/home").c_str(), 0755);
    if (chown((dir_ + "/home/" + kUser).c_str(), kUid, kGid) != 0) return "chown of the home directory failed";

    std::string hash = RunProgram({"/usr/sbin/slappasswd", "-s", kPassword}).out;
    hash = hash.substr(0, hash.find('\n'));
    if (hash.rfind("{SSHA}", 0) != 0) return "slappasswd gave " + hash;
    Write(dir_ + "/slapd.conf",
          "include /etc/ldap/schema/core.schema\n"
          "include /etc/ldap/schema/cosine.schema\n"
          "include /etc/ldap/schema/nis.schema\n"
          "include /etc/ldap/schema/inetorgperson.schema\n"
          "modulepath /usr/lib/ldap\n"
          "moduleload back_mdb\n"
          "pidfile " + dir_ + "/slapd.pid\n"
          "database mdb\n"
          "maxsize 10485760\n"
          "suffix \"dc=tvtest,dc=invalid\"\n"
          "directory " + dir_ + "/db\n"
          "access to attrs=userPassword by anonymous auth by * none\n"
          "access to * by * read\n");
    std::string id = std::to_string(kUid), gid = std::to_string(kGid);
    Write(dir_ + "/tree.ldif",
          "dn: dc=tvtest,dc=invalid\nobjectClass: dcObject\nobjectClass: organization\ndc: tvtest\no: tvtest\n\n"
          "dn: ou=people,dc=tvtest,dc=invalid\nobjectClass: organizationalUnit\nou: people\n\n"
          "dn: ou=groups,dc=tvtest,dc=invalid\nobjectClass: organizationalUnit\nou: groups\n\n"
          "dn: uid=" + std::string(kUser) + ",ou=people,dc=tvtest,dc=invalid\n"
          "objectClass: inetOrgPerson\nobjectClass: posixAccount\n"
          "uid: " + kUser + "\ncn: Directory User\nsn: User\n"
          "uidNumber: " + id + "\ngidNumber: " + gid + "\n"
          "homeDirectory: " + dir_ + "/home/" + kUser + "\nloginShell: /bin/sh\n"
          "userPassword: " + hash + "\n\n"
          "dn: cn=" + std::string(kGroup) + ",ou=groups,dc=tvtest,dc=invalid\n"
          "objectClass: posixGroup\ncn: " + kGroup + "\ngidNumber: " + gid + "\nmemberUid: " + kUser + "\n");
    testsupport::ChildResult added =
        RunProgram({"/usr/sbin/slapadd", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/tree.ldif"});
    if (added.exit_code != 0) return "slapadd failed: " + added.out + added.err;

    std::string ldapi = dir_ + "/ldapi";
    slapd_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/usr/sbin/slapd", "-d", "0", "-f", dir_ + "/slapd.conf", "-h", LdapiUrl(ldapi)},
        dir_ + "/slapd.log");
    if (!WaitUntil([&] { return Answers(ldapi); }, std::chrono::seconds(20)))
      return "slapd does not answer: " + slapd_->Log();

    // nslcd's files: its configuration, and its socket's directory (which
    // the name service and PAM modules reach) private to the namespace.
    Write(dir_ + "/nslcd.conf", "uid nslcd\ngid nslcd\nuri " + LdapiUrl(ldapi) +
                                    "\nbase dc=tvtest,dc=invalid\n");
    std::filesystem::create_directories(dir_ + "/nslcd-run");
    struct passwd *daemonAccount = getpwnam("nslcd");
    if (!daemonAccount || chown((dir_ + "/nslcd-run").c_str(), daemonAccount->pw_uid, daemonAccount->pw_gid) != 0)
      return "no account nslcd for its socket's directory";
    Write(dir_ + "/nsswitch.conf",
          "passwd: files ldap\ngroup: files ldap\nshadow: files\nhosts: files dns\nservices: files\n"
          "networks: files\nprotocols: files\nethers: files\nrpc: files\n");
    // The machine's PAM files with the directory's profile in the common
    // stacks, as pam-auth-update makes them: the local password first, then
    // the directory's. The layer's own service includes them unchanged.
    std::filesystem::copy("/etc/pam.d", dir_ + "/pam.d", std::filesystem::copy_options::recursive);
    Write(dir_ + "/pam.d/common-auth",
          "auth    [success=2 default=ignore] pam_unix.so nullok\n"
          "auth    [success=1 default=ignore] pam_ldap.so minimum_uid=1000 use_first_pass\n"
          "auth    requisite pam_deny.so\n"
          "auth    required pam_permit.so\n");
    Write(dir_ + "/pam.d/common-account",
          "account [success=2 new_authtok_reqd=done default=ignore] pam_unix.so\n"
          "account [success=1 default=ignore] pam_ldap.so minimum_uid=1000\n"
          "account requisite pam_deny.so\n"
          "account required pam_permit.so\n");
    std::filesystem::create_directories("/run/nslcd");
    for (auto [source, target] : {std::pair<std::string, std::string>{dir_ + "/nslcd-run", "/run/nslcd"},
                                  {dir_ + "/nslcd.conf", "/etc/nslcd.conf"},
                                  {dir_ + "/nsswitch.conf", "/etc/nsswitch.conf"},
                                  {dir_ + "/pam.d", "/etc/pam.d"}}) {
      std::string failed = BindOver(source, target);
      if (!failed.empty()) return failed;
    }
    nslcd_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{"/usr/sbin/nslcd", "-n"},
                                                 dir_ + "/nslcd.log");
    if (!WaitUntil([&] { return Answers("/run/nslcd/socket"); }, std::chrono::seconds(20)))
      return "nslcd does not answer: " + nslcd_->Log();
    return "";
  }

  static void TearDownTestSuite() {
    nslcd_.reset();
    slapd_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "") << "the directory did not start";
  }

  // Debian's telnet through expect with the script's body after the
  // password's prompt has been answered with password.
  testsupport::ChildResult Telnet(int port, const std::string &password, const std::string &rest) {
    std::string script =
        "set timeout 30\n"
        "spawn telnet 127.0.0.1 " + std::to_string(port) + "\n"
        + ExpectText(2, "Account Name: ") +
        "send \"" + std::string(kUser) + "\\r\"\n" + ExpectText(3, "Password: ") +
        "send \"" + password + "\\r\"\n" + rest + "exit 0\n";
    return RunProgram({"/usr/bin/expect", "-c", script}, "", 0, std::chrono::seconds(90));
  }

  static inline std::string skip_;
  static inline std::string failure_;
  static inline std::string dir_;
  static inline std::unique_ptr<BackgroundProgram> slapd_;
  static inline std::unique_ptr<BackgroundProgram> nslcd_;
};

TEST_F(DirectoryLogin, DirectoryUserLogsInOverTelnetAndRunsId) {
  // The name service of the namespace knows the directory's account.
  testsupport::ChildResult entry = RunProgram({"/usr/bin/getent", "passwd", kUser});
  ASSERT_EQ(entry.exit_code, 0) << entry.err << nslcd_->Log();
  ASSERT_NE(entry.out.find(":" + std::to_string(kUid) + ":" + std::to_string(kGid) + ":"), std::string::npos)
      << entry.out;

  VtermdRoot root;
  root.InstallAndStart();
  std::string ids = "uid=" + std::to_string(kUid) + "(" + kUser + ") gid=" + std::to_string(kGid) + "(" +
                    kGroup + ")";
  testsupport::ChildResult r = Telnet(root.port(), kPassword,
                                      ExpectText(4, "(y/n)") +
                                      "send \"n\\r\"\n"
                                      "send \"id\\r\"\n" + ExpectText(5, ids) +
                                      "send \"exit\\r\"\n"
                                      "expect timeout { exit 6 } eof\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << root.Events() << nslcd_->Log();
  EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + kUser + " logged off.")) << root.Events();
}

TEST_F(DirectoryLogin, WrongDirectoryPasswordIsRefused) {
  VtermdRoot root;
  root.InstallAndStart();
  testsupport::ChildResult r = Telnet(root.port(), "tvDirPw-wrong",
                                      ExpectText(4, "Login failed: unknown user name, password or "
                                                    "privilege incorrect."));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(root.WaitForEvent("Login failed")) << root.Events();
  EXPECT_EQ(root.Events().find("User " + ComputerName() + "\\" + kUser + " logged on"), std::string::npos);
}

}  // namespace
}  // namespace vtermdtest
