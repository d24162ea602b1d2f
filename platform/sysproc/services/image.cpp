/*
 * Splits a service's command line and resolves its first word to the Linux file to run.
 */
#include "sysproc/services/image.h"

#include "kernel/handles.h"
#include "kernel/layer.h"
#include "kernel/paths.h"

namespace ntl::sysproc {

DWORD resolve_image(const std::string &image_path, Image *out) {
  std::vector<std::string> words = split_command_line(image_path.c_str());
  if (words.empty() || words[0].empty()) return ERROR_FILE_NOT_FOUND;
  std::string path;
  if (!resolve_executable(words[0], path)) {
    // A failed lookup that left no code must not return 0, which would read as success.
    DWORD rc = last_error();
    return rc ? rc : ERROR_FILE_NOT_FOUND;
  }
  out->path = path;
  out->argv = {path};
  out->argv.insert(out->argv.end(), words.begin() + 1, words.end());
  return ERROR_SUCCESS;
}

}  // namespace ntl::sysproc
