// Operating-system files for the engine, with the contract of the system the
// engine was designed for: handles, positioned reads and writes, exclusive
// byte-range locks owned by one handle (open-file-description locks), share
// modes checked at open, renames that never overwrite, and that system's
// error codes. Names come in as ANSI (Windows-1252) text with "\" or "/"
// separators and are stored on disk as UTF-8 with "/".
#pragma once

#include <cstdint>
#include <string>

namespace qlb::platform {

using FileHandle = int32_t;
constexpr FileHandle kInvalidHandle = -1;

// Error codes kept from the original system; every errno maps to one of them.
enum : int32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorDiskFull = 112,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorInvalidParameter = 87,
  kErrorGeneric = 31,
};

// File-open mode: an access part combined with a sharing part.
enum : uint32_t {
  kOpenRead = 0x00,
  kOpenWrite = 0x01,
  kOpenReadWrite = 0x02,
  kShareCompat = 0x00,
  kShareExclusive = 0x10,
  kShareDenyWrite = 0x20,
  kShareDenyRead = 0x30,
  kShareDenyNone = 0x40,
};

// File attributes as the engine reads them.
enum : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

// The last error of the calling thread (per thread, as on the original system).
int32_t LastError();
void SetLastError(int32_t code);

// Creates or truncates a file for reading and writing, not shared.
FileHandle FileCreate(const std::string& name);
// Opens an existing file with an access and sharing mode.
FileHandle FileOpen(const std::string& name, uint32_t mode);
// Creates a new file; fails with kErrorAlreadyExists when the name exists.
FileHandle FileCreateNew(const std::string& name, uint32_t mode);
void FileClose(FileHandle handle);

// One positioned transfer; the number of bytes moved, or -1 on failure.
int64_t FileRead(FileHandle handle, void* buffer, int64_t count, int64_t offset);
int64_t FileWrite(FileHandle handle, const void* buffer, int64_t count, int64_t offset);
// Size of the open file, or -1 on failure.
int64_t FileSize(FileHandle handle);
bool SetFileSize(FileHandle handle, int64_t size);
// Forces written data to the disk.
bool FileFlush(FileHandle handle);

// Exclusive, non-blocking lock of bytes [offset, offset + length), owned by
// this handle only: another handle of the same process conflicts.
bool LockRange(FileHandle handle, uint64_t offset, uint64_t length);
bool UnlockRange(FileHandle handle, uint64_t offset, uint64_t length);

bool CreateDir(const std::string& name);
bool RemoveDir(const std::string& name);
bool DeleteFile(const std::string& name);
// Never overwrites: an existing new name fails with kErrorAlreadyExists.
bool RenameFile(const std::string& oldName, const std::string& newName);
bool CopyFile(const std::string& from, const std::string& to, bool failIfExists);
// Attributes, or -1 (all bits) when the name does not exist.
uint32_t GetFileAttributes(const std::string& name);
bool FileExists(const std::string& name);
bool DirectoryExists(const std::string& name);

// Absolute form of a name, with "\" separators as the engine writes paths.
std::string ExpandFileName(const std::string& name);
std::string GetCurrentDir();

// One entry of a directory search.
struct SearchRec {
  std::string Name;   // ANSI
  int64_t Size = 0;
  uint32_t Attr = 0;
  double Time = 0;    // days since 1899-12-30, local time
  // Internal state of the search.
  void* Handle = nullptr;
  uint32_t ExcludeAttr = 0;
};

// Case-insensitive wildcard search ("*", "?") in the pattern's directory.
// Directories are found only when the mask has kAttrDirectory.
bool FindFirst(const std::string& pattern, uint32_t attrMask, SearchRec& rec);
bool FindNext(SearchRec& rec);
void FindClose(SearchRec& rec);

// The ANSI engine name as an on-disk path (UTF-8, "/" separators).
std::string ToDiskPath(const std::string& name);
// An on-disk name (UTF-8) as ANSI engine text.
std::string FromDiskName(const std::string& name);

}  // namespace qlb::platform
