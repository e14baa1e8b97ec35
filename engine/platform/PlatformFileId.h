// Which file an open handle or an on-disk path stands for: the device and
// inode numbers of the operating system. The page cache uses them (through
// the operating-system file system) to share one storage per file, whatever
// name or case reached it.
#pragma once

#include <cstdint>
#include <string>

namespace qlb::platform {

// Device and inode of the file behind an open handle; false when the handle
// is not valid.
bool FileIdentity(int32_t handle, uint64_t& device, uint64_t& inode);
// The same, with the file's size in bytes, from the one look.
bool FileIdentity(int32_t handle, uint64_t& device, uint64_t& inode, int64_t& size);

// Device and inode of the file at an on-disk path (UTF-8, "/" separators, as
// ToDiskPath gives it); symbolic links are followed. False when it does not exist.
bool PathIdentity(const std::string& diskPath, uint64_t& device, uint64_t& inode);

// The same of the name itself, a link not followed, with the size in bytes
// and whether it is a regular file. False when nothing has the name.
bool NameIdentity(const std::string& diskPath, uint64_t& device, uint64_t& inode, int64_t& size, bool& regular);

}  // namespace qlb::platform
