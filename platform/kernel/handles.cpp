#include "kernel/handles.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <type_traits>
#include <unistd.h>

namespace ntl {
namespace {

// Slot i holds the handle value 4 * (i + 1): never 0, never all bits set.
// Slots live in chunks that never move or go, so a look-up reads its slot
// without the table's lock: ReadFile and WriteFile on one handle never wait
// for another thread's work on another handle. The lock serialises only the
// choice of a free slot and the making of chunks.
struct Slot {
  std::atomic<ObjectPtr> object;
  std::atomic<bool> inheritable{false};
};

constexpr size_t kChunkSlots = 256;
constexpr size_t kChunks = 65536;  // 16M handles, the per-process limit of Windows

struct Chunk {
  Slot slots[kChunkSlots];
};

struct Table {
  std::mutex lock;      // inserting only
  size_t size = 0;      // slots in use or used once, under the lock
  std::atomic<Chunk *> chunks[kChunks];
};

// Constant-initialised and trivially destroyed, so it serves before and after
// every static constructor and destructor; the directory's untouched pages
// cost no memory.
static_assert(std::is_trivially_destructible_v<Table>);
constinit Table g_table;

Table &table() { return g_table; }

bool slot_of(HANDLE h, size_t &slot) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v % 4 != 0 || v > kChunks * kChunkSlots * 4) return false;
  slot = v / 4 - 1;
  return true;
}

HANDLE value_of(size_t slot) { return reinterpret_cast<HANDLE>((slot + 1) * 4); }

// The slot when its chunk exists, else null; no lock.
Slot *find_slot(size_t slot) {
  Chunk *c = table().chunks[slot / kChunkSlots].load(std::memory_order_acquire);
  return c ? &c->slots[slot % kChunkSlots] : nullptr;
}

// The slot, making its chunk; under the table's lock. Null when out of memory.
Slot *make_slot(Table &t, size_t slot) {
  std::atomic<Chunk *> &c = t.chunks[slot / kChunkSlots];
  Chunk *chunk = c.load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = new (std::nothrow) Chunk;
    if (!chunk) return nullptr;
    c.store(chunk, std::memory_order_release);
  }
  return &chunk->slots[slot % kChunkSlots];
}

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
  // Only inserts fill a slot and they hold the lock, so a slot seen empty here
  // stays empty until the store below.
  for (size_t i = 0; i <= t.size && i < kChunks * kChunkSlots; ++i) {
    Slot *s = i < t.size ? find_slot(i) : make_slot(t, i);
    if (!s) break;
    if (s->object.load(std::memory_order_acquire)) continue;
    s->inheritable.store(inheritable, std::memory_order_relaxed);
    s->object.store(std::move(object), std::memory_order_release);
    if (i == t.size) ++t.size;
    return value_of(i);
  }
  set_last_error(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

bool handle_insert_at(HANDLE h, ObjectPtr object, bool inheritable) {
  size_t slot;
  if (!object || !slot_of(h, slot)) return false;
  apply_cloexec(object, inheritable);
  Table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  Slot *s = make_slot(t, slot);
  if (!s || s->object.load(std::memory_order_acquire)) return false;
  s->inheritable.store(inheritable, std::memory_order_relaxed);
  s->object.store(std::move(object), std::memory_order_release);
  if (slot >= t.size) t.size = slot + 1;
  return true;
}

ObjectPtr handle_get(HANDLE h) {
  size_t slot;
  if (slot_of(h, slot)) {
    if (Slot *s = find_slot(slot)) {
      ObjectPtr obj = s->object.load(std::memory_order_acquire);
      if (obj) return obj;
    }
  }
  set_last_error(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool handle_close(HANDLE h) {
  ObjectPtr doomed;  // released here, after the slot is free: a destructor may block or close
  size_t slot;
  if (slot_of(h, slot))
    if (Slot *s = find_slot(slot)) doomed = s->object.exchange(nullptr, std::memory_order_acq_rel);
  if (!doomed) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool handle_is_inheritable(HANDLE h) {
  size_t slot;
  if (!slot_of(h, slot)) return false;
  Slot *s = find_slot(slot);
  return s && s->object.load(std::memory_order_acquire) && s->inheritable.load(std::memory_order_relaxed);
}

bool handle_set_inheritable(HANDLE h, bool inheritable) {
  size_t slot;
  if (slot_of(h, slot)) {
    if (Slot *s = find_slot(slot)) {
      if (ObjectPtr obj = s->object.load(std::memory_order_acquire)) {
        s->inheritable.store(inheritable, std::memory_order_relaxed);
        apply_cloexec(obj, inheritable);
        return true;
      }
    }
  }
  set_last_error(ERROR_INVALID_HANDLE);
  return false;
}

std::vector<std::pair<HANDLE, ObjectPtr>> handle_inheritables() {
  std::vector<std::pair<HANDLE, ObjectPtr>> out;
  Table &t = table();
  size_t size;
  {
    std::lock_guard<std::mutex> g(t.lock);
    size = t.size;
  }
  for (size_t i = 0; i < size; ++i) {
    Slot *s = find_slot(i);
    if (!s) continue;
    ObjectPtr obj = s->object.load(std::memory_order_acquire);
    if (obj && s->inheritable.load(std::memory_order_relaxed)) out.emplace_back(value_of(i), std::move(obj));
  }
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
