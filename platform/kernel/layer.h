// State of the layer shared between the kernel's sources (internal).
#pragma once

#include "kernel/handles.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ntl {

// The layer's start-up, run once before the program's own static objects:
// ignores SIGPIPE, takes over the handle table the parent passed, wraps the
// standard descriptors as the standard handles, reads the failure injection
// setting and starts the process broker. Safe to call again.
void layer_start();

// The environment variable through which a layer parent passes its child the
// inherited handles, the exit-status channel and the error mode.
inline constexpr const char *kInheritVar = "NTLAYER_INHERIT";
// True when the file is an executable built with the layer (it carries the
// layer's marker section). Only such a child is handed the layer's
// inheritance setting and exit-status channel; any other program gets just
// its descriptors.
bool is_layer_program(const std::string &path);

// The standard handles (STD_INPUT_HANDLE ...), by index 0..2.
HANDLE std_handle(int index);
void set_std_handle(int index, HANDLE h);

// Guards the process environment: SetEnvironmentVariableA may move it while
// another thread copies it for a child.
std::mutex &environment_lock();

// SetErrorMode's value, inherited by children.
UINT error_mode();

// Hands this process's exit code to a layer parent before the process ends.
void report_exit_code(DWORD code);

// The argument vector a command line gives by the C runtime's rules.
std::vector<std::string> split_command_line(const char *command_line);
// The program name (the first word) as CreateProcessA reads it.
std::string program_name_of(const char *command_line);

// The kind of object for a descriptor that the layer did not open itself
// (standard handles, inherited descriptors): a pipe end, else a file.
Kind kind_of_descriptor(int fd, bool for_writing);

// ANSI (code page 1252) text as UTF-8, for what leaves the layer towards Linux
// readers (the system log, JSON).
std::string ansi_to_utf8(std::string_view ansi);

}  // namespace ntl
