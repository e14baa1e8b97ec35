// Operating-system files for the engine, with the contract of the system the
// engine was designed for: handles, positioned reads and writes, exclusive
// byte-range locks owned by one handle (open-file-description locks), share
// modes checked at open, renames that never overwrite, and that system's
// error codes. Names come in as ANSI (Windows-1252) text with "\" or "/"
// separators and are stored on disk as UTF-8 with "/". The file systems of the
// foundation (vrFileSystem) and the engine's own files call it; it calls the
// operating system (open, pread, pwrite, fcntl open-file-description locks).
//
// Share modes are emulated with shared locks that every handle holds on a
// reserved range of its file, one byte per fact, checked at open by probing
// for other handles' locks under a short guard lock at kShareLockBase:
//   kShareLockBase + 0  guard: write-locked (read-locked by a read-only
//                       descriptor) around each check at open, delete, rename
//   kShareLockBase + 1  held by every handle opened with read access
//   kShareLockBase + 2  held by every handle opened with write access
//   kShareLockBase + 3  held by every handle that denies reading
//   kShareLockBase + 4  held by every handle that denies writing
// Only processes of this engine honour the range; byte-range locks of callers
// must stay below it.
#pragma once

#include <sys/types.h>

#include <atomic>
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
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorDiskFull = 112,
  kErrorNegativeSeek = 131,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorFilenameTooLong = 206,
  kErrorInvalidParameter = 87,
  kErrorGeneric = 31,
};

// First byte of the range reserved for the share-mode emulation (2^62).
constexpr uint64_t kShareLockBase = uint64_t{1} << 62;

// File-open mode: an access part combined with a sharing part. kShareCompat
// shares nothing, like kShareExclusive, as on the original system; no mode
// shares deletion, so any open handle makes DeleteFile and RenameFile of its
// file fail with kErrorSharingViolation. A handle opened with write access is
// an O_RDWR descriptor (locks need it); one opened for reading only is O_RDONLY.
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
// The one mapping from an errno value to the engine's error codes.
int32_t MapErrno(int err);
// The system's text for one of its error codes, for messages that show it.
std::string SystemErrorMessage(int32_t code);

// The opens take an optional confined folder: a name that lies inside it is
// opened relative to the folder's descriptor, every link on the way judged
// by the kernel at the open, so that one leading out, dangling out or
// swapped in fails with 5 and no byte outside is reached. Names elsewhere
// are opened by the name as given (PlatformFile_beneath.cpp).
// A folder held open, beneath which the files of a directory database are
// opened: a name that lies inside it (by its text) is opened relative to the
// folder's descriptor, so that every link on the way, swapped in at any time,
// is judged by the kernel at the open itself. Safe to share between threads.
class TConfinedFolder {
 public:
  // The folder as the engine names it; relative to the working folder of now.
  // `refuseLinks`: a name that is itself a link is refused too, though its
  // target lies inside (for side files that must be the very file named).
  explicit TConfinedFolder(const std::string& folder, bool refuseLinks = false);
  ~TConfinedFolder();
  TConfinedFolder(const TConfinedFolder&) = delete;
  TConfinedFolder& operator=(const TConfinedFolder&) = delete;

  // The name's on-disk path below the folder ("a/b") when the name lies
  // inside it; false for a name elsewhere.
  bool Holds(const std::string& name, std::string& relative) const;
  // The folder's descriptor, opened at the first use that finds the folder;
  // -1 with errno set while it cannot be opened.
  int Descriptor();
  // Device and inode of the regular file at `relative` (as Holds gives it)
  // opened beneath the folder; false when there is none there.
  bool Identity(const std::string& relative, uint64_t& device, uint64_t& inode);
  // The folder as it was given.
  const std::string& Folder() const { return folder_; }
  // The folder as an absolute on-disk path, without "/" at the end.
  const std::string& DiskFolder() const { return diskFolder_; }
  bool RefusesLinks() const { return refuseLinks_; }

 private:
  std::string folder_;
  std::string diskFolder_;  // absolute, "/" separators, none at the end
  std::atomic<int> descriptor_{-1};
  bool refuseLinks_ = false;
};

// open(2) of `relative` beneath the folder descriptor with open's flags and
// mode (O_CREAT among them): the descriptor, or -1 with errno set, EACCES
// for a link or ".." that leads out. For the platform's own file code.
int OpenAtBeneath(int folder, const std::string& relative, int flags, mode_t mode);

// The name as a path below the folder ("a/b"), both on-disk paths: a name
// that starts with the folder has it taken off; any other absolute name lies
// outside (false).
bool RelativeToFolder(std::string folder, std::string name, std::string& relative);

// Creates or truncates a file for reading and writing, not shared. A file
// open elsewhere is left untouched and the call fails with 32.
FileHandle FileCreate(const std::string& name, TConfinedFolder* confined = nullptr);
// Opens an existing regular file with an access and sharing mode; a name that
// is not found is looked up again ignoring letter case in its directory.
// Fails with 32 when the mode and another handle's mode exclude each other.
FileHandle FileOpen(const std::string& name, uint32_t mode, TConfinedFolder* confined = nullptr);
// Creates a new file; fails with kErrorAlreadyExists when the name exists.
FileHandle FileCreateNew(const std::string& name, uint32_t mode, TConfinedFolder* confined = nullptr);
void FileClose(FileHandle handle);

// One positioned transfer; the number of bytes moved (fewer only at the end
// of the file or when an error stops it midway), or -1 when nothing moved.
int64_t FileRead(FileHandle handle, void* buffer, int64_t count, int64_t offset);
int64_t FileWrite(FileHandle handle, const void* buffer, int64_t count, int64_t offset);
// Size of the open file, or -1 on failure.
int64_t FileSize(FileHandle handle);
bool SetFileSize(FileHandle handle, int64_t size);
// Makes the open file readable and writable by its owner alone.
bool RestrictToOwner(FileHandle handle);

// Exclusive, non-blocking lock of bytes [offset, offset + length), owned by
// this handle only: another handle of the same process conflicts, and closing
// another descriptor of the file drops nothing. A conflict fails with 33. A
// handle opened for reading only can hold just a shared lock, which still
// conflicts with every exclusive one. The range must be non-empty and end at
// or below kShareLockBase (else 87). A handle locking a range it already holds
// succeeds (the lock merges) where the original system refused.
bool LockRange(FileHandle handle, uint64_t offset, uint64_t length);
bool UnlockRange(FileHandle handle, uint64_t offset, uint64_t length);
// Shared, non-blocking lock of the same kind of range: it excludes only the
// exclusive locks of other handles. A conflict fails with 33.
bool LockRangeShared(FileHandle handle, uint64_t offset, uint64_t length);
// 1 when a handle other than this one holds a lock on a byte of the range,
// 0 when none does, -1 on failure (the range rules of LockRange).
int32_t RangeLockedByOthers(FileHandle handle, uint64_t offset, uint64_t length);

bool CreateDir(const std::string& name);
bool RemoveDir(const std::string& name);
bool DeleteFile(const std::string& name);
// Never overwrites: an existing new name fails with kErrorAlreadyExists.
bool RenameFile(const std::string& oldName, const std::string& newName);
// Attributes, or -1 (all bits) when the name does not exist.
uint32_t GetFileAttributes(const std::string& name);
bool FileExists(const std::string& name);
bool DirectoryExists(const std::string& name);

// Absolute form of a name, with "\" separators as the engine writes paths.
std::string ExpandFileName(const std::string& name);
std::string GetCurrentDir();
// The running program's file, as an absolute ANSI name with "\\" separators; empty when unknown.
std::string ExecutablePath();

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

// Case-insensitive wildcard search ("*", "?"; "*.*" matches every name) in
// the pattern's directory. Directories (with "." and "..") are found only when
// the mask has kAttrDirectory. No match fails with 2, a missing directory
// with 3, the end of the search with 18. Handle owns the open search until
// FindClose, which is safe after a failed FindFirst.
bool FindFirst(const std::string& pattern, uint32_t attrMask, SearchRec& rec);
bool FindNext(SearchRec& rec);
void FindClose(SearchRec& rec);

// The ANSI engine name as an on-disk path (UTF-8, "/" separators).
std::string ToDiskPath(const std::string& name);
// An on-disk name (UTF-8) as ANSI engine text.
std::string FromDiskName(const std::string& name);
// An on-disk folder as an engine folder name ("\\" separators, one at the end),
// or "" with last error 3 when the folder has no ANSI form.
std::string EngineDirectoryName(const std::string& diskPath);

}  // namespace qlb::platform
