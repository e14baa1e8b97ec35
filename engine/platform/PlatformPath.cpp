/*
 * Asks stat for the file type; an empty name or any failure gives false.
 */
#include "platform/PlatformPath.h"

#include <sys/stat.h>

namespace qlb::platform {

bool PathIsDirectory(const std::string& diskPath) {
  struct stat info {};
  return !diskPath.empty() && ::stat(diskPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace qlb::platform
