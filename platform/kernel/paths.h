// Windows paths on the Linux file system, the system root and executables (internal).
#pragma once

#include "ntlayer/base.h"

#include <string>

namespace ntl {

// Where the system root is unless NT_SYSTEM_ROOT says otherwise.
inline constexpr const char kDefaultSystemRoot[] = "/var/lib/ntroot";
// The system root: NT_SYSTEM_ROOT, else kDefaultSystemRoot; always absolute,
// without a trailing slash.
std::string system_root();
// The system directory (root/system32) as a Linux path.
std::string system_directory();

// C:\x\y (either separator) -> /x/y; a rooted path without drive likewise; a
// relative path keeps being relative. Other drives fail with
// ERROR_PATH_NOT_FOUND, UNC paths with ERROR_BAD_NETPATH (last error set).
bool windows_to_linux_path(const std::string &windows_path, std::string &linux_path);
// /home/bob -> C:\home\bob; a relative path only has its separators turned.
std::string linux_to_windows_path(const std::string &linux_path);

// The Linux file that a Windows executable path names: with ".exe" the file
// with or without the suffix (the one without only when the one with does not
// exist); a name without extension gets ".exe" first. Fails with
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND.
bool exe_file(const std::string &windows_path, std::string &linux_path);
// A program as CreateProcessA finds it: a name with a directory part is taken
// as it is; a bare name is searched in the application's directory, the
// current directory, the system directory and PATH, each with the .exe rule.
bool resolve_executable(const std::string &name, std::string &linux_path);

// The running executable: its Linux path, and the Windows form the system sees
// (a file name without a dot shows ".exe" appended).
std::string module_linux_path();
std::string module_windows_path();

// The Win32 code for a failed open/stat of a path: ERROR_FILE_NOT_FOUND when
// only the last part is missing, ERROR_PATH_NOT_FOUND when a directory is.
DWORD path_error(int err, const std::string &linux_path);

}  // namespace ntl
