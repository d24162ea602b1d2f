/* network management: NetUserGetInfo, NetGetDCName. */
#ifndef NTLAYER_NETAPI_H
#define NTLAYER_NETAPI_H

#include "ntlayer/base.h"

/* Declares account and domain controller lookups with their status codes, limits and the level 3
   account record. Strings in the record and the lookup results are wide. A lookup returns its
   status directly and hands back a buffer through bufptr, which the caller releases with
   NetApiBufferFree. */
NT_BEGIN_DECLS

typedef DWORD NET_API_STATUS;

#define NERR_Success 0
#define NERR_BASE 2100
#define NERR_InvalidComputer (NERR_BASE + 251)
#define NERR_UserNotFound (NERR_BASE + 121)
/* Evaluates to 2100 + 353 = 2453. The other two codes come to 2351 and 2221. */
#define NERR_DCNotFound (NERR_BASE + 353)

/* Name lengths. */
#define CNLEN 15
#define LM20_CNLEN 15
#define DNLEN CNLEN
/* Counts characters without the terminating zero, so a buffer needs UNLEN + 1 = 257. */
#define UNLEN 256
#define GNLEN UNLEN
#define PWLEN 256

/* Account flags and privilege levels of USER_INFO_3. */
#define UF_SCRIPT 0x0001
#define UF_ACCOUNTDISABLE 0x0002
#define UF_HOMEDIR_REQUIRED 0x0008
#define UF_LOCKOUT 0x0010
#define UF_PASSWD_NOTREQD 0x0020
#define UF_PASSWD_CANT_CHANGE 0x0040
#define UF_NORMAL_ACCOUNT 0x0200
#define UF_DONT_EXPIRE_PASSWD 0x10000
#define USER_PRIV_GUEST 0
#define USER_PRIV_USER 1
#define USER_PRIV_ADMIN 2
#define TIMEQ_FOREVER ((DWORD)-1)
#define USER_MAXSTORAGE_UNLIMITED ((DWORD)-1)
#define UNITS_PER_WEEK 168

typedef struct _USER_INFO_3 {
  LPWSTR usri3_name;
  LPWSTR usri3_password;
  DWORD usri3_password_age;
  DWORD usri3_priv;
  LPWSTR usri3_home_dir;
  LPWSTR usri3_comment;
  DWORD usri3_flags;
  LPWSTR usri3_script_path;
  DWORD usri3_auth_flags;
  LPWSTR usri3_full_name;
  LPWSTR usri3_usr_comment;
  LPWSTR usri3_parms;
  LPWSTR usri3_workstations;
  DWORD usri3_last_logon;
  DWORD usri3_last_logoff;
  DWORD usri3_acct_expires;
  DWORD usri3_max_storage;
  DWORD usri3_units_per_week;
  /* One bit for each hour of the week: 168 units take 168 / 8 = 21 bytes. */
  PBYTE usri3_logon_hours;
  DWORD usri3_bad_pw_count;
  DWORD usri3_num_logons;
  LPWSTR usri3_logon_server;
  DWORD usri3_country_code;
  DWORD usri3_code_page;
  DWORD usri3_user_id;
  DWORD usri3_primary_group_id;
  LPWSTR usri3_profile;
  LPWSTR usri3_home_dir_drive;
  DWORD usri3_password_expired;
} USER_INFO_3, *PUSER_INFO_3, *LPUSER_INFO_3;

/* servername: NULL, empty, or "\\" and the local computer's name. */
NET_API_STATUS NET_API_FUNCTION NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE *bufptr);
NET_API_STATUS NET_API_FUNCTION NetGetDCName(LPCWSTR servername, LPCWSTR domainname, LPBYTE *bufptr);
/* Frees the record and the strings it points to together, so copy any needed string first. */
NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID Buffer);

NT_END_DECLS

#endif
