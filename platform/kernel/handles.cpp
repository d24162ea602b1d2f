#include "kernel/handles.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace ntl {
namespace {

struct Entry {
  ObjectPtr object;
  bool inheritable = false;
};

// Slot i holds the handle value 4 * (i + 1): never 0, never all bits set.
struct Table {
  std::mutex lock;
  std::vector<Entry> slots;
};

Table &table() {
  static Table *t = new Table;  // never destroyed: handles outlive static destructors
  return *t;
}

bool slot_of(HANDLE h, size_t &slot) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v % 4 != 0 || v > (uintptr_t{1} << 30)) return false;
  slot = v / 4 - 1;
  return true;
}

HANDLE value_of(size_t slot) { return reinterpret_cast<HANDLE>((slot + 1) * 4); }

void apply_cloexec(const ObjectPtr &obj, bool inheritable) {
  int fd = obj->fd();
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  fcntl(fd, F_SETFD, inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC));
}

thread_local DWORD t_last_error = 0;

}  // namespace

FdObject::~FdObject() {
  if (fd_ >= 0) ::close(fd_);
}

HANDLE handle_insert(ObjectPtr object, bool inheritable) {
  if (!object) return nullptr;
  apply_cloexec(object, inheritable);
  Table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (size_t i = 0; i < t.slots.size(); ++i) {
    if (!t.slots[i].object) {
      t.slots[i] = Entry{std::move(object), inheritable};
      return value_of(i);
    }
  }
  t.slots.push_back(Entry{std::move(object), inheritable});
  return value_of(t.slots.size() - 1);
}

bool handle_insert_at(HANDLE h, ObjectPtr object, bool inheritable) {
  size_t slot;
  if (!object || !slot_of(h, slot)) return false;
  apply_cloexec(object, inheritable);
  Table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  if (slot >= t.slots.size()) t.slots.resize(slot + 1);
  if (t.slots[slot].object) return false;
  t.slots[slot] = Entry{std::move(object), inheritable};
  return true;
}

ObjectPtr handle_get(HANDLE h) {
  size_t slot;
  if (slot_of(h, slot)) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (slot < t.slots.size() && t.slots[slot].object) return t.slots[slot].object;
  }
  set_last_error(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool handle_close(HANDLE h) {
  ObjectPtr doomed;  // released outside the lock: a destructor may block or close
  size_t slot;
  if (slot_of(h, slot)) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (slot < t.slots.size() && t.slots[slot].object) {
      doomed = std::move(t.slots[slot].object);
      t.slots[slot] = Entry{};
    }
  }
  if (!doomed) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool handle_is_inheritable(HANDLE h) {
  size_t slot;
  if (!slot_of(h, slot)) return false;
  Table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  return slot < t.slots.size() && t.slots[slot].object && t.slots[slot].inheritable;
}

bool handle_set_inheritable(HANDLE h, bool inheritable) {
  size_t slot;
  if (slot_of(h, slot)) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (slot < t.slots.size() && t.slots[slot].object) {
      t.slots[slot].inheritable = inheritable;
      apply_cloexec(t.slots[slot].object, inheritable);
      return true;
    }
  }
  set_last_error(ERROR_INVALID_HANDLE);
  return false;
}

std::vector<std::pair<HANDLE, ObjectPtr>> handle_inheritables() {
  std::vector<std::pair<HANDLE, ObjectPtr>> out;
  Table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (size_t i = 0; i < t.slots.size(); ++i)
    if (t.slots[i].object && t.slots[i].inheritable) out.emplace_back(value_of(i), t.slots[i].object);
  return out;
}

void set_last_error(DWORD code) { t_last_error = code; }
DWORD last_error() { return t_last_error; }

DWORD error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_NO_DATA;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EAGAIN: return ERROR_NO_DATA;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

int fail_errno() {
  set_last_error(error_from_errno(errno));
  return FALSE;
}

int fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}

}  // namespace ntl

namespace ntl {

std::shared_ptr<Object> FdObject::duplicate(const std::shared_ptr<Object> &) const {
  int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  return std::make_shared<FdObject>(kind_, copy);
}

}  // namespace ntl
