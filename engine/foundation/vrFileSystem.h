// The file-system interface through which every table file is reached, so
// that a database lives either in a directory of operating-system files
// (TvrOSFileSystem) or inside one container file (vrCompoundFile). Streams and
// the session services hold these objects; the platform layer does the work.
// Handles are 32-bit (-1 = none); offsets and sizes are signed 64-bit; a
// failed operation leaves its reason in GetLastError.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"

namespace qlb {

using TvrSearchRec = platform::SearchRec;

// Bytes of one file: Count bytes from Offset on.
struct TvrByteRange {
  int64_t Offset = 0;
  int64_t Count = 0;
};

class TvrFileSystem {
 public:
  static constexpr int kScratchSize = 65535;

  TvrFileSystem();
  virtual ~TvrFileSystem();
  TvrFileSystem(const TvrFileSystem&) = delete;
  TvrFileSystem& operator=(const TvrFileSystem&) = delete;

  // Slots in their fixed order.
  virtual void GetRootDirectory(std::string& directory);
  virtual int32_t GetBlockSize() = 0;
  virtual void SetBlockSize(int32_t size) = 0;
  virtual void SetLastError(int32_t code) = 0;
  virtual void Open() {}
  virtual void Close() {}
  virtual int32_t GetLastError() = 0;
  virtual int32_t FileCreate(const std::string& name) = 0;
  virtual int32_t FileOpen(const std::string& name, uint32_t mode) = 0;
  virtual int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) = 0;
  virtual int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) = 0;
  virtual int64_t FileSize(int32_t handle) = 0;
  virtual bool SetFileSize(int32_t handle, int64_t size) = 0;
  virtual bool IsEof(int32_t handle, int64_t position) = 0;
  virtual void FileClose(int32_t handle) = 0;
  virtual bool LockRange(int32_t handle, bool exclusive, int64_t first, int64_t end) = 0;
  virtual bool UnlockRange(int32_t handle, bool exclusive, int64_t first, int64_t end) = 0;
  virtual bool CreateDir(const std::string& name) = 0;
  virtual bool RemoveDir(const std::string& name) = 0;
  virtual bool FindFirst(const std::string& pattern, uint32_t attrMask, TvrSearchRec& rec) = 0;
  virtual bool FindNext(TvrSearchRec& rec) = 0;
  virtual void FindClose(TvrSearchRec& rec) = 0;
  virtual bool DeleteFile(const std::string& name) = 0;
  virtual bool RenameFile(const std::string& oldName, const std::string& newName) = 0;
  virtual void ExpandFileName(const std::string& name, std::string& fullName) = 0;
  virtual bool IsCaseInsensitive() { return true; }
  // While held (the calls nest), the writes of several operations may reach
  // the storage as one atomic change; the last release makes them durable
  // and raises when that fails. A file system without such changes ignores
  // both.
  virtual void HoldUnit() {}
  virtual void ReleaseUnit() {}
  // Told before several writes into these ranges of one file: a file system
  // that keeps the old content of what a unit overwrites may save all of it
  // here in one step, so the writes that follow find it saved. Others ignore
  // it; a failure raises as the writes would.
  virtual void PrepareWrites(int32_t /*handle*/, std::span<const TvrByteRange> /*ranges*/) {}

  // FindFirst with the name; true for an entry that is not a directory. A
  // file system that can look at one entry without a search does so.
  virtual bool FileExists(const std::string& name);

 protected:
  unsigned char* Scratch() { return scratch_.get(); }

 private:
  std::unique_ptr<unsigned char[]> scratch_;
};

// Operating-system files, optionally under a root directory: a relative name
// is resolved against the root, an absolute one (leading "\" or "/", or a
// drive) is used as it is. Range locks are exclusive whatever the flag says,
// over the full 64-bit range [first, end).
// The identity hook of the page cache: a file system whose files have device and inode numbers
// (the operating-system file system, over platform::PathIdentity and
// platform::FileIdentity) implements it beside TvrFileSystem. The cache asks
// by name before opening, so that a second opener shares the storage without
// a second handle, and by handle after opening, which is authoritative.
class IQlbFileIdentity {
 public:
  virtual bool NameIdentity(const std::string& name, uint64_t& device, uint64_t& inode) = 0;
  virtual bool HandleIdentity(int32_t handle, uint64_t& device, uint64_t& inode) = 0;

 protected:
  ~IQlbFileIdentity() = default;
};

class TvrOSFileSystem : public TvrFileSystem, public IQlbFileIdentity {
 public:
  static constexpr int32_t kBlockSize = 8192;

  TvrOSFileSystem() = default;

  // Kept exactly as given; empty means no root.
  void SetRootDirectory(const std::string& directory) { root_ = directory; }
  // Files whose names lie inside the folder are opened and created beneath
  // it, by descriptor (see platform::TConfinedFolder); the file systems of
  // one directory database share the folder.
  void Confine(std::shared_ptr<platform::TConfinedFolder> folder) { confined_ = std::move(folder); }

  void GetRootDirectory(std::string& directory) override { directory = root_; }
  int32_t GetBlockSize() override { return kBlockSize; }
  void SetBlockSize(int32_t) override {}
  void SetLastError(int32_t code) override;
  int32_t GetLastError() override;
  int32_t FileCreate(const std::string& name) override;
  int32_t FileOpen(const std::string& name, uint32_t mode) override;
  // 0 when the offset is negative (cannot be positioned), else the bytes
  // moved or -1.
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override;
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override;
  // Raises EvrException when the size cannot be told.
  int64_t FileSize(int32_t handle) override;
  // Raises EInOutError when the size cannot be set.
  bool SetFileSize(int32_t handle, int64_t size) override;
  bool IsEof(int32_t handle, int64_t position) override;
  void FileClose(int32_t handle) override;
  bool LockRange(int32_t handle, bool exclusive, int64_t first, int64_t end) override;
  bool UnlockRange(int32_t handle, bool exclusive, int64_t first, int64_t end) override;
  bool CreateDir(const std::string& name) override;
  bool RemoveDir(const std::string& name) override;
  bool FindFirst(const std::string& pattern, uint32_t attrMask, TvrSearchRec& rec) override;
  // A name without wildcards is looked at alone, not found by listing its folder.
  bool FileExists(const std::string& name) override;
  bool FindNext(TvrSearchRec& rec) override;
  void FindClose(TvrSearchRec& rec) override;
  bool DeleteFile(const std::string& name) override;
  bool RenameFile(const std::string& oldName, const std::string& newName) override;
  // The absolute form of the name as given, not resolved against the root.
  void ExpandFileName(const std::string& name, std::string& fullName) override;

  bool NameIdentity(const std::string& name, uint64_t& device, uint64_t& inode) override;
  bool HandleIdentity(int32_t handle, uint64_t& device, uint64_t& inode) override;

  // Opens the file, or creates it empty when missing, never truncating it
  // (platform::FileOpenOrCreate).
  int32_t FileOpenOrCreate(const std::string& name, uint32_t mode);

 private:
  std::string Resolve(const std::string& name) const;

  std::string root_;
  std::shared_ptr<platform::TConfinedFolder> confined_;
};

}  // namespace qlb
