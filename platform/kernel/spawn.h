// Starting a child that execs at once (internal), as posix_spawn does.
#pragma once

#include <sys/types.h>

namespace ntl {

// Runs child(arg) in a new process that shares this process's memory until
// it execs or exits, while the calling thread waits: no page table is copied
// and the child runs at once, which a fork of a large process cannot give.
// The child starts with every signal blocked and every handler of this
// process back at its default (none of them may run on this memory); it may
// make system calls only (no allocation, no lock, no call that changes the
// C library's state, setuid and the like included: use syscall()), what it
// writes lands in this process, and it must exec or _exit. Under the address
// sanitizer, whose stack bookkeeping cannot follow such a child, it is an
// ordinary fork. The child's pid, or -1 with errno set.
pid_t spawn_child(void (*child)(void *), void *arg);

// Before an exec: every signal at its default disposition, except SIGINT's
// ignore when keep_ctrl_c_ignore is set (the ignore flag of Ctrl-C, which a
// layer program passes to a layer child as Windows does), and an empty mask,
// so that a program that is not a layer program starts as from a login.
// System calls only: safe in a spawn_child child.
void reset_signals_for_exec(bool keep_ctrl_c_ignore);

}  // namespace ntl
