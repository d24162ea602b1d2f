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

// Splits a command line's arguments (after the program) by the C runtime's
// rules: blanks separate, double quotes group, backslashes escape only quotes.
std::vector<std::string> split_arguments(const std::string &text);

// The program of an image path is its first word, or the quoted text when it
// begins with a quote; an unquoted path is never tried piece by piece at its
// blanks. ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH,
// ERROR_ACCESS_DENIED (a directory) when it names no file to run.
DWORD resolve_image(const std::string &image_path, Image *out);

}  // namespace ntl::sysproc
