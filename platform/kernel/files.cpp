// Handles, pipes, files and memory.
#include "kernel/handles.h"
#include "kernel/hooks.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "kernel/paths.h"
#include "kernel/process.h"
#include "ntlayer/kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace ntl;

namespace {

// Implements the Win32 calls for handles, pipes, files and memory on top of Linux descriptors and
// the C heap. A call that takes a handle generally turns it into a shared object with handle_get,
// works on that object's descriptor, and reports failure through the thread's last error. Calls
// that create something go the opposite way: they open a descriptor, wrap it in an object and
// enter it with handle_insert, which yields the handle. Holding the shared object keeps the
// descriptor open during a call even if another thread closes the handle. Some calls first consult
// an injection hook that can make them fail with a chosen error code.
bool is_pseudo(HANDLE h) { return h == GetCurrentProcess() || h == GetCurrentThread(); }

// The current process, named by its pseudo-handle or a real handle to itself.
bool is_current_process(HANDLE h) {
  // The pseudo-handle is tested first because it is a constant and not an entry to look up.
  if (h == GetCurrentProcess()) return true;
  // The cast gives null for an unknown handle as well as for an object that is not a process, so
  // both simply count as "not this process".
  auto p = std::dynamic_pointer_cast<ProcessObject>(handle_get(h));
  return p && p->pid() == getpid();
}

// Waits until a descriptor that someone made non-blocking is ready again.
void wait_ready(int fd, short events) {
  // No time limit, and only an interrupted poll is repeated. Any other outcome returns to the
  // caller, whose loop repeats the read or write and gets the real error from there.
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

BOOL WINAPI CloseHandle(HANDLE h) {
  NT_INJECT("CloseHandle");
  // Pseudo-handles own nothing, so closing one succeeds without touching the table.
  if (is_pseudo(h)) return TRUE;
  return handle_close(h) ? TRUE : FALSE;
}

// Works in two ways: a source in another process goes to the broker, which can deliver only into
// this process; a source in this process is duplicated here, and the target must be this process
// too. access is passed on only in the broker case.
BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                            DWORD access, BOOL inherit, DWORD options) {
  const bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;
  if (!is_current_process(source_process)) {
    ObjectPtr p = handle_get(source_process);
    // This check and the next return directly, without closing the source: its handle value
    // belongs to the other process, and looking it up here could close an unrelated handle.
    if (!p || p->kind() != Kind::Process) return fail(ERROR_INVALID_HANDLE);
    if (!is_current_process(target_process)) return fail(ERROR_NOT_SUPPORTED);
    return broker_duplicate(source_process, source, target, access, inherit, options);
  }
  // Within this process. DUPLICATE_CLOSE_SOURCE closes the source on every
  // path, success or not, as Windows does.
  auto finish = [&](BOOL ok) {
    if (close_source && !is_pseudo(source)) {
      // Closing may overwrite the thread's last error, so the code of the failure being reported
      // is saved and put back.
      DWORD err = last_error();
      handle_close(source);
      set_last_error(err);
    }
    return ok;
  };
  // Written out in place of NT_INJECT because an injected failure must also pass through finish
  // and close the source.
  if (g_inject_on.load(std::memory_order_relaxed)) {
    if (DWORD code = inject_code("DuplicateHandle")) {
      set_last_error(code);
      return finish(FALSE);
    }
  }
  if (!is_current_process(target_process)) {
    // A handle that exists but is not this process is a case the layer does not support; one that
    // does not exist is invalid.
    set_last_error(handle_get(target_process) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return finish(FALSE);
  }
  ObjectPtr obj;
  // A pseudo-handle means whoever uses it, so it is replaced by a real object for the thread or
  // process that is calling now.
  if (source == GetCurrentThread()) {
    obj = current_thread_object();
  } else if (source == GetCurrentProcess()) {
    int pidfd = pidfd_open_process(getpid());
    if (pidfd < 0) {
      fail_errno();
      return finish(FALSE);
    }
    obj = std::make_shared<ProcessObject>(getpid(), pidfd, PROCESS_ALL_ACCESS, false);
  } else {
    obj = handle_get(source);
    if (!obj) return finish(FALSE);
    // The object decides how it is duplicated and gets its own shared pointer for that. Null means
    // a system call failed, with the reason in errno.
    obj = obj->duplicate(obj);
    if (!obj) {
      fail_errno();
      return finish(FALSE);
    }
  }
  // obj already holds the duplicate, so the source can go before the new handle is made. finish is
  // not needed here, as there is no error code to preserve.
  if (close_source && !is_pseudo(source)) {
    handle_close(source);
  }
  HANDLE h = handle_insert(obj, inherit != FALSE);
  if (target) {
    *target = h;
  } else {
    // Without a place to return it, the new handle would leak. With DUPLICATE_CLOSE_SOURCE such a
    // call amounts to closing the source.
    handle_close(h);
  }
  return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE h, LPDWORD flags) {
  if (!flags) return fail(ERROR_INVALID_PARAMETER);
  if (!handle_get(h)) return FALSE;
  *flags = handle_is_inheritable(h) ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}

// mask selects the flags to change and flags gives their values: mask HANDLE_FLAG_INHERIT with
// flags 0 turns inheritance off. Other bits in mask are accepted without effect.
BOOL WINAPI SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  if (!handle_get(h)) return FALSE;
  if (mask & HANDLE_FLAG_INHERIT) return handle_set_inheritable(h, (flags & HANDLE_FLAG_INHERIT) != 0);
  return TRUE;
}

// Both ends are made close-on-exec, so a descriptor does not slip into a new program by itself;
// the inherit choice is recorded with the handle. A requested size is capped at 1 MiB (1u << 20),
// which also keeps it within int, and is only a wish: if the kernel refuses, the pipe keeps its
// default size.
BOOL WINAPI CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES sa, DWORD size) {
  NT_INJECT("CreatePipe");
  if (!read_end || !write_end) return fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail_errno();
  // Linux rounds a pipe up to a page at least: a smaller size asked for holds
  // more than on Windows, never less.
  if (size != 0) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<DWORD>(size, 1u << 20)));
  bool inherit = sa && sa->bInheritHandle;
  *read_end = handle_insert(std::make_shared<FdObject>(Kind::PipeRead, fds[0]), inherit);
  *write_end = handle_insert(std::make_shared<FdObject>(Kind::PipeWrite, fds[1]), inherit);
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, LPVOID overlapped) {
  NT_INJECT("ReadFile");
  if (done) *done = 0;
  // The object is held for the whole read: a CloseHandle on another thread
  // removes the handle, but the descriptor stays until this read lets go.
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  if (overlapped) return fail(ERROR_NOT_SUPPORTED);
  if (!buffer && size) return fail(ERROR_NOACCESS);
  // Returns after the first successful read, so fewer bytes than asked for are normal and callers
  // must look at *done. Only interruption and a non-blocking descriptor without data lead to
  // another round.
  for (;;) {
    ssize_t n = ::read(obj->fd(), buffer, size);
    if (n > 0) {
      if (done) *done = static_cast<DWORD>(n);
      return TRUE;
    }
    if (n == 0) {
      // The end of a pipe is an error on Windows, the end of a file is not.
      if (size != 0 && obj->kind() == Kind::PipeRead) return fail(ERROR_BROKEN_PIPE);
      // Success with *done at 0 is how a caller recognizes the end of a file. A read of size 0 on
      // a pipe also ends here and is no error.
      return TRUE;
    }
    if (errno == EINTR) continue;
    // Non-blocking mode belongs to the open file description, which other processes can share, so
    // it may be set without this process asking. Waiting restores the blocking behavior callers
    // expect.
    if (errno == EAGAIN) {
      wait_ready(obj->fd(), POLLIN);
      continue;
    }
    // A terminal whose other side has gone reports EIO where a pipe would report its end, so both
    // give the same error. For a real file EIO is a device error and stays one.
    if (errno == EIO && obj->kind() != Kind::File) return fail(ERROR_BROKEN_PIPE);
    return fail_errno();
  }
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPVOID overlapped) {
  NT_INJECT("WriteFile");
  if (done) *done = 0;
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  if (overlapped) return fail(ERROR_NOT_SUPPORTED);
  if (!buffer && size) return fail(ERROR_NOACCESS);
  const char *p = static_cast<const char *>(buffer);
  DWORD total = 0;
  // Unlike ReadFile, goes on until everything is written. With size 100000 and a first write of
  // 65536, the second asks for the remaining 34464. *done follows each step, so after a failure it
  // tells how much was already written. Size 0 succeeds without a system call.
  while (total < size) {
    ssize_t n = ::write(obj->fd(), p + total, size - total);
    if (n > 0) {
      total += static_cast<DWORD>(n);
      if (done) *done = total;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      wait_ready(obj->fd(), POLLOUT);
      continue;
    }
    // SIGPIPE is ignored in every layer process, so a closed reader is EPIPE.
    if (n < 0 && errno == EPIPE) return fail(ERROR_NO_DATA);
    // A write that returns 0 without an error makes no progress; failing here prevents an endless
    // loop.
    return n < 0 ? fail_errno() : fail(ERROR_WRITE_FAULT);
  }
  return TRUE;
}

// Signals failure with INVALID_HANDLE_VALUE, not null. The share mode and the template are
// ignored.
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE templ) {
  (void)share;
  (void)templ;
  NT_INJECT_RET("CreateFileA", INVALID_HANDLE_VALUE);
  if (!name || !*name) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Device names are recognized in any letter case and before path translation, which would
  // otherwise treat them as ordinary file names.
  if (strcasecmp(name, "CONIN$") == 0 || strcasecmp(name, "CONOUT$") == 0)
    return console_open(strcasecmp(name, "CONIN$") == 0, sa && sa->bInheritHandle);
  std::string path;
  if (strcasecmp(name, "NUL") == 0 || strcasecmp(name, "\\\\.\\NUL") == 0) {
    path = "/dev/null";
  } else if (!windows_to_linux_path(name, path)) {
    return INVALID_HANDLE_VALUE;
  }
  int oflags = O_CLOEXEC | O_NOCTTY;
  // GENERIC_ALL counts as both reading and writing. An access of 0, used on Windows to query a
  // file, ends up as a read-only open.
  const bool r = (access & (GENERIC_READ | GENERIC_ALL)) != 0, w = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  oflags |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    // O_EXCL makes the existence test and the creation one atomic step; an existing file then
    // yields EEXIST, reported below as ERROR_FILE_EXISTS.
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      // Truncating needs write access, so a read-only request is refused before the file is
      // touched.
      if (!w) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default: set_last_error(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Has to come before the open: once O_CREAT has run, nothing shows whether the file was there
  // already.
  struct stat before;
  const bool existed = stat(path.c_str(), &before) == 0;
  // Linux would allow a directory to be opened for reading; Windows refuses it with access denied,
  // and so does this.
  if (existed && S_ISDIR(before.st_mode)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Matters only when the file is created, and the umask still reduces it. A read-only file can be
  // written through the handle that created it, since permissions are checked at open.
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int fd = ::open(path.c_str(), oflags, mode);
  if (fd < 0) {
    int err = errno;
    set_last_error(err == EEXIST ? ERROR_FILE_EXISTS : path_error(err, path));
    return INVALID_HANDLE_VALUE;
  }
  // The name disappears at once, while the data lives until the last descriptor to it is closed.
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) unlink(path.c_str());
  HANDLE h = handle_insert(std::make_shared<FdObject>(kind_of_descriptor(fd, w), fd), sa && sa->bInheritHandle);
  // The last error carries information even on success: with these two dispositions it tells a
  // caller whether the file existed or was just created.
  set_last_error(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
  return h;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
  ObjectPtr obj = handle_get(h);
  struct stat st;
  if (!obj || obj->fd() < 0) return INVALID_FILE_SIZE;
  if (fstat(obj->fd(), &st) != 0) {
    fail_errno();
    return INVALID_FILE_SIZE;
  }
  // The size is split into halves: 5 GiB is 0x140000000, so *high gets 1 and the result is
  // 0x40000000.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (high) *high = static_cast<DWORD>(size >> 32);
  // The low half can itself equal INVALID_FILE_SIZE, so a caller tells that from failure by the
  // last error, which must be cleared here.
  set_last_error(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method) {
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return INVALID_SET_FILE_POINTER;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // With high, distance is the unsigned low half; without the cast its sign would spread over the
  // upper half. High -1 and distance -1 join to the 64-bit value -1. Without high, distance is a
  // signed offset of its own.
  int64_t off = high ? (static_cast<int64_t>(*high) << 32) | static_cast<uint32_t>(distance) : distance;
  off_t pos = lseek(obj->fd(), off, whence);
  if (pos < 0) {
    // whence is known to be valid here, so EINVAL points to a position before the start of the
    // file.
    set_last_error(errno == EINVAL ? ERROR_NEGATIVE_SEEK : error_from_errno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (high) *high = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  set_last_error(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  // EINVAL and EROFS come from descriptors that cannot be synchronized, such as pipes; having
  // nothing to flush counts as success.
  if (fsync(obj->fd()) != 0 && errno != EINVAL && errno != EROFS) return fail_errno();
  return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
  std::string path;
  if (!name || !windows_to_linux_path(name, path)) return name ? FALSE : fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link to a directory is not taken for a directory
  // and the link can be removed.
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (unlink(path.c_str()) != 0) return fail(path_error(errno, path));
  return TRUE;
}

HFILE WINAPI _lopen(LPCSTR name, int mode) {
  // Only the two lowest bits choose the access; sharing bits in mode are dropped, and anything but
  // write or read-write means read.
  DWORD access = (mode & 3) == OF_WRITE ? GENERIC_WRITE : (mode & 3) == OF_READWRITE ? GENERIC_READ | GENERIC_WRITE
                                                                                     : GENERIC_READ;
  HANDLE h = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HFILE_ERROR;
  return static_cast<HFILE>(reinterpret_cast<uintptr_t>(h));
}

HFILE WINAPI _lclose(HFILE file) {
  // Goes through unsigned so that a value with the top bit set is widened with zeros and not with
  // its sign, restoring the handle that _lopen narrowed to an int.
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<unsigned>(file)));
  return handle_close(h) ? 0 : HFILE_ERROR;
}

// Memory: fixed blocks only; the handle is the pointer.
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request for 0 bytes becomes 1, so that null means only a lack of memory and each success
  // gives a pointer that can be freed.
  void *p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!p) set_last_error(ERROR_NOT_ENOUGH_MEMORY);
  return static_cast<HLOCAL>(p);
}

// Null is the success result here, and freeing null does nothing.
HLOCAL WINAPI LocalFree(HLOCAL mem) {
  free(mem);
  return nullptr;
}

// Passes on just the zero-fill flag, which has the same bit in both families, so requests for
// movable memory also get a fixed block.
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) { return LocalAlloc(flags & GMEM_ZEROINIT, bytes); }

HGLOBAL WINAPI GlobalFree(HGLOBAL mem) {
  free(mem);
  return nullptr;
}

}  // extern "C"
