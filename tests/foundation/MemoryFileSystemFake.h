// An in-memory TvrFileSystem for the tests of the page cache and the B-tree
// (and their benchmark). Files are sparse, so offsets past 4 GiB cost nothing;
// names are case-insensitive or not; hard links give two names one file; and
// the variant with identities answers device/inode like the OS file system.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbPageMan.h"
#include "foundation/vrFileSystem.h"

namespace qlb::testing {

// Keeps whole files in memory behind the TvrFileSystem interface. Two maps carry the state: files_
// leads from a name, folded by Key, to a shared File, and handles_ leads from an open handle to
// the same File. Creating or opening a file yields a handle, and reads, writes and size calls then
// go through that handle without looking at the name again. Since both maps share ownership, a
// file deleted or renamed while open stays usable through its handles. Public switches force
// failures, and counters record the traffic.
class MemoryFileSystemFake : public TvrFileSystem {
 public:
  static constexpr int64_t kChunk = 4096;

  // A chunk's key is the offset divided by kChunk: byte 10000 lives in chunk 2 at index 1808. Size
  // alone decides where the file ends, since growing it adds no chunks.
  struct File {
    std::map<int64_t, std::vector<uint8_t>> Chunks;  // sparse; missing chunks read as zero
    int64_t Size = 0;
    // Stays with the File through truncation, renaming and linking, so two linked names report the
    // same number.
    uint64_t Inode = 0;
  };

  explicit MemoryFileSystemFake(bool caseInsensitive = true) : caseInsensitive_(caseInsensitive) {}

  // Counters and failure switches for tests.
  int Reads = 0;
  // Counts calls, not successes: the increment comes before the handle and failure checks.
  int Writes = 0;
  bool FailReads = false;
  bool FailWrites = false;
  // Affects existing files only; a missing one still reports file not found.
  bool FailOpens = false;
  bool FailCreates = false;
  bool FailSizes = false;
  bool RefuseDeletingOpenFiles = false;  // as the operating system and the container do  // as a container whose lock another process holds
  int OpenHandles() const { return static_cast<int>(handles_.size()); }
  std::shared_ptr<File> FileOfHandle(int32_t handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.F;
  }

  std::shared_ptr<File> Find(const std::string& name) const {
    auto it = files_.find(Key(name));
    return it == files_.end() ? nullptr : it->second;
  }
  // Gives the existing file a second name.
  void Link(const std::string& existing, const std::string& alias) { files_[Key(alias)] = Find(existing); }
  // The file's bytes (Size of them).
  std::vector<uint8_t> Content(const std::string& name) const {
    auto f = Find(name);
    std::vector<uint8_t> out(static_cast<size_t>(f->Size));
    ReadFile(*f, out.data(), f->Size, 0);
    return out;
  }
  // Replaces the bytes inside the existing File, so open handles and linked names see the new
  // content. It bypasses the Writes counter and FailWrites.
  void PutContent(const std::string& name, const std::vector<uint8_t>& bytes) {
    auto f = Find(name);
    if (!f) {
      f = std::make_shared<File>();
      f->Inode = ++nextInode_;
      files_[Key(name)] = f;
    }
    f->Chunks.clear();
    f->Size = 0;
    WriteFile(*f, bytes.data(), static_cast<int64_t>(bytes.size()), 0);
  }

  int32_t GetBlockSize() override { return blockSize_; }
  void SetBlockSize(int32_t size) override { blockSize_ = size; }
  void SetLastError(int32_t code) override { lastError_ = code; }
  int32_t GetLastError() override { return lastError_; }

  int32_t FileCreate(const std::string& name) override {
    if (FailCreates) {
      lastError_ = platform::kErrorAccessDenied;
      return -1;
    }
    auto f = Find(name);
    if (f) {
      // Truncates in place instead of making a new File, which keeps the inode, other handles and
      // hard links attached.
      f->Chunks.clear();
      f->Size = 0;
    } else {
      f = std::make_shared<File>();
      f->Inode = ++nextInode_;
      files_[Key(name)] = f;
    }
    return AddHandle(f, true);
  }
  int32_t FileOpen(const std::string& name, uint32_t mode) override {
    auto f = Find(name);
    if (!f || FailOpens) {
      lastError_ = f ? platform::kErrorSharingViolation : platform::kErrorFileNotFound;
      return -1;
    }
    // Only the low four bits choose the access; anything there other than kOpenRead gives a
    // writable handle.
    return AddHandle(f, (mode & 0x0F) != platform::kOpenRead);
  }
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override {
    ++Reads;
    auto it = handles_.find(handle);
    if (it == handles_.end() || FailReads) return -1;
    return ReadFile(*it->second.F, buffer, count, offset);
  }
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override {
    ++Writes;
    auto it = handles_.find(handle);
    if (it == handles_.end() || FailWrites || !it->second.Writable) return -1;
    WriteFile(*it->second.F, buffer, count, offset);
    return count;
  }
  int64_t FileSize(int32_t handle) override {
    auto it = handles_.find(handle);
    return it == handles_.end() || FailSizes ? -1 : it->second.F->Size;
  }
  bool SetFileSize(int32_t handle, int64_t size) override {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    File& f = *it->second.F;
    // Cut-off bytes must really go, or a later growth would bring them back. With size 5000, chunk
    // 0 stays, chunk 1 is zeroed from index 904, and chunk 2 is erased.
    for (auto c = f.Chunks.begin(); c != f.Chunks.end();) {
      const int64_t start = c->first * kChunk;
      if (start >= size) {
        c = f.Chunks.erase(c);
        continue;
      }
      if (start + kChunk > size) {
        std::fill(c->second.begin() + (size - start), c->second.end(), 0);
      }
      ++c;
    }
    f.Size = size;
    return true;
  }
  // A failed FileSize answers -1, so an unknown handle counts as being at the end for any position
  // from zero up.
  bool IsEof(int32_t handle, int64_t position) override { return position >= FileSize(handle); }
  void FileClose(int32_t handle) override { handles_.erase(handle); }
  bool LockRange(int32_t, bool, int64_t, int64_t) override { return true; }
  bool UnlockRange(int32_t, bool, int64_t, int64_t) override { return true; }
  bool CreateDir(const std::string&) override { return false; }
  bool RemoveDir(const std::string&) override { return false; }
  // The pattern is looked up as a plain name without wildcards, so there is at most one match.
  bool FindFirst(const std::string& pattern, uint32_t, TvrSearchRec& rec) override {
    auto f = Find(pattern);
    if (!f) return false;
    rec.Name = pattern;
    rec.Size = f->Size;
    rec.Attr = 0;
    return true;
  }
  bool FindNext(TvrSearchRec&) override { return false; }
  void FindClose(TvrSearchRec&) override {}
  bool DeleteFile(const std::string& name) override {
    if (RefuseDeletingOpenFiles) {
      const auto f = Find(name);
      for (const auto& [handle, open] : handles_) {
        // Compares the File and not the name, so a handle opened through one hard link also blocks
        // deleting the other.
        if (f && open.F == f) return false;
      }
    }
    return files_.erase(Key(name)) > 0;
  }
  bool RenameFile(const std::string& oldName, const std::string& newName) override {
    auto f = Find(oldName);
    // An existing target is refused. Without case sensitivity that includes a change of case only,
    // because both spellings fold to the same key.
    if (!f || Find(newName)) return false;
    files_.erase(Key(oldName));
    files_[Key(newName)] = f;
    return true;
  }
  void ExpandFileName(const std::string& name, std::string& fullName) override {
    fullName = name.find('\\') == std::string::npos ? "\\" + name : name;
  }
  bool IsCaseInsensitive() override { return caseInsensitive_; }

 protected:
  std::string Key(const std::string& name) const {
    std::string k = name;
    if (caseInsensitive_) {
      for (char& c : k) {
        // Folds ASCII letters only; other bytes must match exactly.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return k;
  }

 private:
  struct Handle {
    std::shared_ptr<File> F;
    bool Writable = true;
  };

  int32_t AddHandle(std::shared_ptr<File> f, bool writable) {
    // Numbers are not reused, so a closed handle fails its lookup instead of reaching another
    // file.
    const int32_t h = nextHandle_++;
    handles_[h] = Handle{std::move(f), writable};
    return h;
  }
  static int64_t ReadFile(const File& f, void* buffer, int64_t count, int64_t offset) {
    if (offset >= f.Size) return 0;
    // Clips the read at the end of the file. For 100 bytes at offset 4090 of a 4150-byte file, n
    // is 60: 6 bytes from chunk 0, then 54 from chunk 1.
    const int64_t n = std::min(count, f.Size - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t done = 0; done < n;) {
      const int64_t pos = offset + done;
      const int64_t inChunk = pos % kChunk;
      const int64_t take = std::min(n - done, kChunk - inChunk);
      // Uses find because operator[] would allocate a chunk for every hole read.
      auto c = f.Chunks.find(pos / kChunk);
      if (c == f.Chunks.end()) {
        std::memset(out + done, 0, static_cast<size_t>(take));
      } else {
        std::memcpy(out + done, c->second.data() + inChunk, static_cast<size_t>(take));
      }
      done += take;
    }
    return n;
  }
  static void WriteFile(File& f, const void* buffer, int64_t count, int64_t offset) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (int64_t done = 0; done < count;) {
      const int64_t pos = offset + done;
      const int64_t inChunk = pos % kChunk;
      const int64_t take = std::min(count - done, kChunk - inChunk);
      auto& chunk = f.Chunks[pos / kChunk];
      // An empty vector marks a chunk just made by operator[]. Filling it to full length with
      // zeros makes the bytes around a partial write read as zero and lets ReadFile index anywhere
      // in it.
      if (chunk.empty()) chunk.assign(static_cast<size_t>(kChunk), 0);
      std::memcpy(chunk.data() + inChunk, in + done, static_cast<size_t>(take));
      done += take;
    }
    f.Size = std::max(f.Size, offset + count);
  }

  bool caseInsensitive_;
  int32_t blockSize_ = 8192;
  int32_t lastError_ = 0;
  int32_t nextHandle_ = 1;
  uint64_t nextInode_ = 0;
  std::map<std::string, std::shared_ptr<File>> files_;
  std::map<int32_t, Handle> handles_;
};

// The same file system answering device and inode, as the operating-system
// file system does; its names are case-sensitive like Linux paths.
class IdentityFileSystemFake : public MemoryFileSystemFake, public IQlbFileIdentity {
 public:
  IdentityFileSystemFake() : MemoryFileSystemFake(false) {}
  int NameQueries = 0;
  bool NameIdentity(const std::string& name, uint64_t& device, uint64_t& inode) override {
    ++NameQueries;
    auto f = Find(name);
    if (!f) return false;
    // The device is the same constant as in HandleIdentity, so a name and a handle of one file
    // compare equal and the inode alone tells files apart.
    device = 7;
    inode = f->Inode;
    return true;
  }
  bool HandleIdentity(int32_t handle, uint64_t& device, uint64_t& inode) override {
    auto f = FileOfHandle(handle);
    if (!f) return false;
    device = 7;
    inode = f->Inode;
    return true;
  }
};

}  // namespace qlb::testing
