// A service's image path: the program and its arguments, as a Linux file
// (internal to the service host).
#pragma once

#include "ntlayer/base.h"

#include <string>
#include <vector>

namespace ntl::sysproc {

struct Image {
  std::string path;               // the Linux file to run
  std::vector<std::string> argv;  // argv[0] is path
};

// An image path is a command line: its program is the quoted text when it
// begins with a quote, else its first word (an unquoted path is never tried
// piece by piece at its blanks), found as CreateProcessA finds a program; the
// rest are the arguments by the C runtime's rules. The kernel's code for
// paths on error: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH.
DWORD resolve_image(const std::string &image_path, Image *out);

}  // namespace ntl::sysproc
