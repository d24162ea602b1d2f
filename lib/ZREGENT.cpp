// The product's registry key and its value cache.
#include "ZREGENT.h"

#include "ZLOG.h"

#include <string.h>

namespace {

const DWORD kNameChars = 1024;
const DWORD kDataBytes = 32768;

char *CopyText(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = new char[n];
  memcpy(copy, text, n);
  return copy;
}

const char *RootName(bool perUser) { return perUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }

}  // namespace

// Reads the whole key once. The Get methods answer from the cached list alone, so a change made in
// the registry later is not seen by this object.
ZRegEntry::ZRegEntry(bool perUser, const char *company, const char *product, const char *version)
    : values_(NULL),
      root_(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE),
      company_(CopyText(company)),
      product_(CopyText(product)),
      version_(CopyText(version)),
      perUser_(perUser) {
  InitializeCriticalSection(&lock_);
  // wsprintfA writes at most 1024 characters, so 1040 holds whatever the three names add up to,
  // although a longer path would be cut.
  char path[1040];
  wsprintfA(path, "Software\\%s\\%s\\%s", company_, product_, version_);
  HKEY key;
  if (RegCreateKeyA(root_, path, &key) != ERROR_SUCCESS)
    gLog->Fatal("Couldn't create/open key: %s\\%s", RootName(perUser_), path);

  char *name = new char[kNameChars];
  BYTE *data = new BYTE[kDataBytes];
  for (DWORD index = 0;; ++index) {
    // RegEnumValueA replaces both sizes with the lengths it found, so they are set back to the
    // full buffer sizes for each value.
    DWORD nameChars = kNameChars;
    DWORD dataBytes = kDataBytes;
    DWORD type = 0;
    LONG rc = RegEnumValueA(key, index, name, &nameChars, NULL, &type, data, &dataBytes);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // This includes a value whose data exceeds kDataBytes: it is not skipped but ends the process.
    if (rc != ERROR_SUCCESS) gLog->Fatal("Error enumerating registry values: %lu\n", static_cast<DWORD>(rc));
    // Values of other types, REG_EXPAND_SZ for one, are left out, and the getters treat them as
    // missing.
    if (type == REG_SZ || type == REG_MULTI_SZ || type == REG_BINARY || type == REG_DWORD)
      Put(name, type, data, dataBytes);
  }
  delete[] data;
  delete[] name;
  CloseKey(key, __LINE__);
}

ZRegEntry::~ZRegEntry() {
  EnterCriticalSection(&lock_);
  while (values_ != NULL) {
    Value *next = values_->next;
    delete[] values_->name;
    delete[] values_->data;
    delete values_;
    values_ = next;
  }
  delete[] company_;
  delete[] product_;
  delete[] version_;
  LeaveCriticalSection(&lock_);
  DeleteCriticalSection(&lock_);
}

void ZRegEntry::CloseKey(HKEY key, int line) { ZAssert(RegCloseKey(key) == ERROR_SUCCESS, "ZREGENT", line); }

// Needs name and type to match; names compare without regard to case, as in the registry. The
// getters hold the lock around this call, since Put may free the entry found.
ZRegEntry::Value *ZRegEntry::Find(const char *name, DWORD type) {
  for (Value *v = values_; v != NULL; v = v->next)
    if (v->type == type && lstrcmpiA(v->name, name) == 0) return v;
  return NULL;
}

void ZRegEntry::Put(const char *name, DWORD type, const BYTE *data, DWORD length) {
  // At most one cached value per name, whatever its type.
  for (Value **link = &values_; *link != NULL; link = &(*link)->next) {
    if (lstrcmpiA((*link)->name, name) == 0) {
      // Replacing a value frees its data, so a pointer that GetString or GetMultiString gave out
      // for this name ends here. A name should therefore be read as one type only.
      Value *gone = *link;
      *link = gone->next;
      delete[] gone->name;
      delete[] gone->data;
      delete gone;
      break;
    }
  }
  // A string always ends with a zero, added when the stored data has none; a
  // list of strings gets two more, which end its last string and the list
  // whatever the stored data holds.
  DWORD zeros = type == REG_MULTI_SZ ? 2 : type == REG_SZ && (length == 0 || data[length - 1] != 0) ? 1 : 0;
  Value *v = new Value;
  v->type = type;
  v->name = CopyText(name);
  // A REG_SZ stored as the two bytes "ab" gets one zero and length 3; stored with its own zero it
  // has length 3 already and gets none.
  v->length = length + zeros;
  v->data = new BYTE[v->length > 0 ? v->length : 1];
  if (length > 0) memcpy(v->data, data, length);
  for (DWORD i = 0; i < zeros; ++i) v->data[length + i] = 0;
  v->next = values_;
  values_ = v;
}

bool ZRegEntry::GetString(const char *name, const char **text, const char *defaultText) {
  EnterCriticalSection(&lock_);
  Value *v = Find(name, REG_SZ);
  bool found = v != NULL;
  if (!found) {
    // The default goes into the cache only, not into the registry. The next call for the same name
    // finds it and returns true, so false marks just the first request. defaultText must not be
    // null.
    Put(name, REG_SZ, reinterpret_cast<const BYTE *>(defaultText), static_cast<DWORD>(strlen(defaultText) + 1));
    v = Find(name, REG_SZ);
    ZAssert(v != NULL, "ZREGENT", __LINE__);
  }
  *text = reinterpret_cast<const char *>(v->data);
  LeaveCriticalSection(&lock_);
  return found;
}

bool ZRegEntry::GetMultiString(const char *name, const char **texts) {
  // Static because the caller keeps the pointer after the return.
  static const char kEmpty[2] = {0, 0};
  EnterCriticalSection(&lock_);
  Value *v = Find(name, REG_MULTI_SZ);
  *texts = v != NULL ? reinterpret_cast<const char *>(v->data) : kEmpty;
  LeaveCriticalSection(&lock_);
  return v != NULL;
}

bool ZRegEntry::GetDword(const char *name, DWORD *value, DWORD defaultValue) {
  EnterCriticalSection(&lock_);
  Value *v = Find(name, REG_DWORD);
  // A REG_DWORD value of another length counts as missing, so the copy below reads exactly four
  // bytes. Unlike GetString, this does not cache the default.
  bool found = v != NULL && v->length == sizeof(DWORD);
  if (found)
    memcpy(value, v->data, sizeof(DWORD));
  else
    *value = defaultValue;
  LeaveCriticalSection(&lock_);
  return found;
}

HKEY ZRegEntry::OpenOrDie(const char *path) {
  HKEY key;
  if (RegOpenKeyA(root_, path, &key) != ERROR_SUCCESS)
    gLog->Fatal("Couldn't open key: %s\\%s", RootName(perUser_), path);
  return key;
}

// Works from the innermost key outwards, since a key with subkeys cannot be deleted. The cached
// values are untouched and can still be read afterwards.
bool ZRegEntry::Remove() {
  EnterCriticalSection(&lock_);
  char path[1040];
  bool ok = true;
  LONG rc = ERROR_SUCCESS;

  // The version key; the library puts no subkeys under it.
  wsprintfA(path, "Software\\%s\\%s", company_, product_);
  HKEY key = OpenOrDie(path);
  rc = RegDeleteKeyA(key, version_);
  CloseKey(key, __LINE__);
  if (rc != ERROR_SUCCESS) ok = false;

  // Product and company keys go only when empty: NT refuses to delete a key
  // with subkeys with ERROR_ACCESS_DENIED, which here means others remain.
  if (ok) {
    wsprintfA(path, "Software\\%s", company_);
    key = OpenOrDie(path);
    rc = RegDeleteKeyA(key, product_);
    CloseKey(key, __LINE__);
    // If another version keeps the product key alive, the company key still has a subkey too, so
    // the next step is refused in the same way and Remove still returns true.
    if (rc != ERROR_SUCCESS && rc != ERROR_ACCESS_DENIED) ok = false;
  }
  if (ok) {
    key = OpenOrDie("Software");
    rc = RegDeleteKeyA(key, company_);
    CloseKey(key, __LINE__);
    if (rc != ERROR_SUCCESS && rc != ERROR_ACCESS_DENIED) ok = false;
  }
  LeaveCriticalSection(&lock_);
  // The steps after a failure are skipped, so rc is the code of the one that failed. It is set
  // last, after the calls that could change the last error.
  if (!ok) SetLastError(static_cast<DWORD>(rc));
  return ok;
}
