// The process's handle table and the kernel objects behind it (internal to the layer).
#pragma once

#include "ntlayer/base.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ntl {

enum class Kind { File, PipeRead, PipeWrite, Event, Thread, Process, Console, Other };

// A kernel object. Handles share it; it goes when the last user lets go, so a
// read blocked on another thread keeps its descriptor alive past CloseHandle.
class Object {
 public:
  virtual ~Object() = default;
  virtual Kind kind() const = 0;
  // The descriptor of a descriptor-backed object (file, pipe end), else -1.
  virtual int fd() const { return -1; }
  // A descriptor that polls readable while the object is signalled, else -1.
  virtual int wait_fd() const { return -1; }
  // Called after a wait saw wait_fd() readable; false when another waiter won
  // the signal first (auto-reset events), so the wait goes on.
  virtual bool acquire_signal() { return true; }
  // The object a new handle from DuplicateHandle refers to: the same object
  // by default; a descriptor-backed object gets its own descriptor on the same
  // open file (inheritance is per handle, close-on-exec per descriptor). Null
  // with errno set on failure.
  virtual std::shared_ptr<Object> duplicate(const std::shared_ptr<Object> &self) const { return self; }
};

// Owns one descriptor and closes it when the object goes.
class FdObject : public Object {
 public:
  FdObject(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  ~FdObject() override;
  FdObject(const FdObject &) = delete;
  FdObject &operator=(const FdObject &) = delete;
  Kind kind() const override { return kind_; }
  int fd() const override { return fd_; }
  std::shared_ptr<Object> duplicate(const std::shared_ptr<Object> &self) const override;

 private:
  Kind kind_;
  int fd_;
};

using ObjectPtr = std::shared_ptr<Object>;

// Inserts an object; the descriptor's close-on-exec flag follows `inheritable`.
HANDLE handle_insert(ObjectPtr object, bool inheritable);
// The object behind a handle, or null with ERROR_INVALID_HANDLE set.
ObjectPtr handle_get(HANDLE h);
template <class T>
std::shared_ptr<T> handle_get_as(HANDLE h) {
  auto obj = std::dynamic_pointer_cast<T>(handle_get(h));
  return obj;
}
// Removes the table entry; false with ERROR_INVALID_HANDLE for an unknown value.
bool handle_close(HANDLE h);
bool handle_is_inheritable(HANDLE h);
bool handle_set_inheritable(HANDLE h, bool inheritable);
// Every inheritable entry, for passing the table to a child.
std::vector<std::pair<HANDLE, ObjectPtr>> handle_inheritables();

void set_last_error(DWORD code);
DWORD last_error();
// The Win32 code for an errno value of a file or pipe call.
DWORD error_from_errno(int err);
// Sets the last error from errno and returns FALSE, for the common failure path.
int fail_errno();
int fail(DWORD code);

}  // namespace ntl

namespace ntl {
// Places an object under a given value (a handle inherited from the parent);
// false when the value is taken or not a valid handle value.
bool handle_insert_at(HANDLE h, ObjectPtr object, bool inheritable);
}  // namespace ntl
