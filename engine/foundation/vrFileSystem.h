// The file-system interface through which every table file is reached, so
// that a database lives either in a directory of operating-system files
// (TvrOSFileSystem) or inside one container file (vrCompoundFile). Streams and
// the session services hold these objects; the platform layer does the work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/PlatformFile.h"

namespace qlb {

using TvrSearchRec = platform::SearchRec;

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

  // FindFirst with the name; true for an entry that is not a directory.
  bool FileExists(const std::string& name);

 protected:
  unsigned char* Scratch() { return scratch_.get(); }

 private:
  std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace qlb
