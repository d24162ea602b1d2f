// The product's registry key, Software\<company>\<product>\<version>, with its
// values cached in memory when the entry is built.
#ifndef ZREGENT_H
#define ZREGENT_H

#include "win32.h"

class ZRegEntry {
 public:
  // Opens or creates the key and caches its REG_SZ, REG_MULTI_SZ, REG_BINARY
  // and REG_DWORD values; ends the process through ZLog::Fatal when it cannot.
  ZRegEntry(bool perUser, const char *company, const char *product, const char *version);
  ~ZRegEntry();
  ZRegEntry(const ZRegEntry &) = delete;
  ZRegEntry &operator=(const ZRegEntry &) = delete;

  // The cached string value of that name (true), or the default, cached under
  // that name from now on (false). The text belongs to the entry.
  bool GetString(const char *name, const char **text, const char *defaultText);
  // The cached REG_MULTI_SZ value of that name: its strings one after the
  // other, each with its zero, and a zero after the last (true); an empty
  // list when there is none (false). The block belongs to the entry.
  bool GetMultiString(const char *name, const char **texts);
  // The cached REG_DWORD value of that name (true), or the default (false).
  bool GetDword(const char *name, DWORD *value, DWORD defaultValue);
  // Deletes the version key, then the product and company keys where nothing
  // else is left under them. False with the registry's code as last error.
  bool Remove();

 private:
  struct Value {
    DWORD type;
    char *name;
    BYTE *data;
    DWORD length;
    Value *next;
  };
  Value *Find(const char *name, DWORD type);
  void Put(const char *name, DWORD type, const BYTE *data, DWORD length);
  // Opens a key of the path under the root, or ends the process.
  HKEY OpenOrDie(const char *path);
  // Closes a key that the entry opened; a failure is a broken invariant.
  static void CloseKey(HKEY key, int line);

  Value *values_;  // most recently added first
  HKEY root_;
  char *company_;
  char *product_;
  char *version_;
  bool perUser_;
  CRITICAL_SECTION lock_;
};

#endif
