/*
 * Takes device and inode numbers from a single stat call per function, for an open handle, a path
 * with links followed, or the name itself; the outputs are written only on success, so after false
 * the caller's variables keep their old values.
 */
#include "platform/PlatformFileId.h"
#include "platform/PlatformSys.h"

#include <sys/stat.h>

namespace qlb::platform {

bool FileIdentity(int32_t handle, uint64_t& device, uint64_t& inode) {
  struct stat st {};
  if (handle < 0 || sys::fstat(handle, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool FileIdentity(int32_t handle, uint64_t& device, uint64_t& inode, int64_t& size) {
  struct stat st {};
  if (handle < 0 || sys::fstat(handle, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  size = static_cast<int64_t>(st.st_size);
  return true;
}

bool PathIdentity(const std::string& diskPath, uint64_t& device, uint64_t& inode) {
  struct stat st {};
  if (diskPath.empty() || sys::stat(diskPath.c_str(), &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool NameIdentity(const std::string& diskPath, uint64_t& device, uint64_t& inode, int64_t& size, bool& regular) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link gives its own inode and size, and regular
  // comes back false even when the target is a regular file.
  if (diskPath.empty() || sys::lstat(diskPath.c_str(), &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  size = static_cast<int64_t>(st.st_size);
  regular = S_ISREG(st.st_mode);
  return true;
}

}  // namespace qlb::platform
