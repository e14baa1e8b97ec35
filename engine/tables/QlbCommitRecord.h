// The commit record of a transaction over several tables: once every
// table's changes are in its files, with every redo log still there, one
// small file naming the logs makes the whole transaction durable; then the
// logs go, then the record. A recovery that finds a table's log named by a
// record finishes that table's commit (the log goes, its changes stay);
// a log that no record names is undone. A transaction that changed one table
// writes no record: its log's deletion commits it.
//
// The session's transaction writes it; the engine table's recovery reads it.
// It lives beside the first table's log, in a directory database. A
// container needs none: the whole commit is one sealed unit of its journal.
//
// File "<16 hex digits>.qcr", little-endian, written in one write:
//   offset  width  field
//   0       4      marker 0xE1D1C1B1
//   4       2      version 1
//   6       2      count n of logs (at least 1)
//   8       4      size of the whole record in bytes
//   12             n entries, each:
//     0     2        length L of the log's file name
//     2     L        the log's file name (8-bit) as its file system knows it
//     2+L   8        the log's size in bytes when the record was written
//     10+L  8        digest of the log's bytes (FNV-1a, 64 bits)
//   then    8      digest (FNV-1a, 64 bits) of every byte before it
// A log is named by a record only when its name, size and digest all match:
// a later log of the same table, made after the record's own was finished,
// is not mistaken for it. A record that does not add up (cut short by a
// kill before its one write was done) names nothing; its writer holds a
// lock on its first byte until it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {

class TvrFileSystem;

struct TQlbCommitEntry {
  std::string LogName;
  int64_t LogSize = 0;
  uint64_t LogDigest = 0;
  bool operator==(const TQlbCommitEntry&) const = default;
};

class TQlbCommitRecord {
 public:
  static constexpr uint32_t kMarker = 0xE1D1C1B1;
  static constexpr uint16_t kVersion = 1;
  static constexpr size_t kHeaderSize = 12;
  static constexpr const char* kExtension = ".qcr";
  static constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;

  // FNV-1a over the bytes, going on from `digest` (kDigestStart for none).
  static uint64_t Digest(const void* bytes, size_t count, uint64_t digest = kDigestStart);

  static std::vector<uint8_t> Encode(const std::vector<TQlbCommitEntry>& entries);
  // False for bytes that are not one whole record.
  static bool Decode(const uint8_t* bytes, size_t count, std::vector<TQlbCommitEntry>& entries);

  // The folder part of a file name, with its delimiter ("" for none).
  static std::string FolderOf(const std::string& fileName);

  explicit TQlbCommitRecord(TvrFileSystem& fileSystem) : fileSystem_(fileSystem) {}
  TQlbCommitRecord(const TQlbCommitRecord&) = delete;
  TQlbCommitRecord& operator=(const TQlbCommitRecord&) = delete;

  // Makes a record under a new name in `folder` and writes it whole: 0, or
  // -1 with nothing of it left behind that names a log.
  TQlbResult Write(const std::string& folder, const std::vector<TQlbCommitEntry>& entries);
  // Deletes the record written: 0 or -1.
  TQlbResult Remove();
  // Whether every log it names but the first is gone.
  bool LogsGoneButFirst();
  const std::string& FileName() const { return fileName_; }

  // Whether a whole record in the log's folder names the log as it is now.
  static bool Names(TvrFileSystem& fileSystem, const TQlbCommitEntry& log);
  // Any record file in the folder, whole or not.
  static bool AnyIn(TvrFileSystem& fileSystem, const std::string& folder);
  // Deletes the whole records of the folder none of whose logs is left: a
  // record whose logs are all gone has nothing more to finish; and those not
  // whole that their writer no longer holds.
  static void DropFinished(TvrFileSystem& fileSystem, const std::string& folder);
  static void DropTorn(TvrFileSystem& fileSystem, const std::string& name);

 private:
  TvrFileSystem& fileSystem_;
  std::string fileName_;
  std::vector<TQlbCommitEntry> entries_;
};

}  // namespace qlb
