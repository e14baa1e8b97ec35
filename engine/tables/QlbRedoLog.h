// The redo log of a table: while a transaction runs, the engine table writes
// here what it needs to undo each change (the number of an appended record,
// the before image of a changed or deleted record and the memo and blob
// values the change overwrote), and a rollback reads it back newest first.
// The engine table calls it; it writes through a file stream (QlbStream) on
// the table's file system and enciphers with the table's encryption.
//
// File ".tra" (".rtr" for a relation table), little-endian:
//   offset  width  field
//   0       4      marker 0xE0D0C0B0
//   4       4      version: 1 (0 in logs of older builds, which have no
//                  end records)
// then log records, each:
//   0       1      type
//   1       4      number (record number, or value number for types 3, 4)
//   5       n      payload
//   5 + n   4      length of the record without this field: 5 + n
//
//   type  payload                                      written when
//   0     none                                         a record was appended
//   1     the record's before image (record size)      a record was changed
//   2     the record's image (record size)             a record was deleted
//   3     8-bit bytes of a memo or blob value (n >= 0) after a type 1 or 2
//   4     UTF-16 units of a memo value (n even)        after a type 1 or 2
//   5     none; number: the count of value records     ends a type 1 or 2 entry
//
// A type 1 or 2 record is followed by one type 3 or 4 record for each value
// whose number is above 0: type 4 when its UTF-16 text is not empty, else
// type 3 with its 8-bit bytes; then a type 5 record ends the entry. For an encrypted table each payload is
// enciphered as one buffer with the table's encryption (the type, number and
// length stay plain so that the log can be walked backwards); a table without
// encryption writes it plain.
//
// A table keeps its log open between transactions while it holds the write
// level: a commit cuts the file back to its header instead of deleting it,
// so a log of only a header, left by a writer that died between two
// transactions, is a committed state with nothing to undo.
//
// Entries (an append record, or an image with its values and end record)
// are held in memory and go to the file together, in order, before any
// changed tile of the page cache reaches a file (the log is the cache's
// write-ahead), before the log is read back or its size and digest are
// given to a commit record, and when the held bytes grow large. The changes
// of entries still held are in the cache only, so a writer that dies loses
// both together. A writer killed inside a write can leave a prefix of an
// entry and nothing after it; that entry's change never reached a file, so
// recovery cuts it off (DropTornTail) and undoes the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbThreadAnnotations.h"
#include "foundation/vrClasses.h"

namespace qlb {

class TvrFileSystem;
class TvrFileSystemStream;
class TQlbEncryption;

// A memo or blob value of a record: its number (the column number, 1-based;
// 0 = no value), its 8-bit bytes and its UTF-16 text.
struct TQlbRedoValue {
  int32_t Number = 0;
  std::string Bytes;
  std::u16string Text;
};

// Indexed by number - 1.
using TQlbRedoValues = std::vector<TQlbRedoValue>;

class TQlbRedoLog final : private IQlbWriteAhead {
 public:
  static constexpr uint32_t kMarker = 0xE0D0C0B0;
  static constexpr int64_t kHeaderSize = 8;
  static constexpr uint8_t kTypeAppend = 0;
  static constexpr uint8_t kTypeChange = 1;
  static constexpr uint8_t kTypeDelete = 2;
  static constexpr uint8_t kTypeBytes = 3;
  static constexpr uint8_t kTypeText = 4;
  static constexpr uint8_t kTypeEnd = 5;
  static constexpr uint32_t kVersion = 1;
  // Value numbers are column numbers, which are 16-bit.
  static constexpr uint32_t kMaxValueNumber = 65535;

  // Nothing is opened. `encryption` (not owned, may be null) is the table's.
  TQlbRedoLog(TvrFileSystem& fileSystem, int32_t recordSize, bool relation,
              const std::string& tableFileName, TQlbEncryption* encryption);
  ~TQlbRedoLog();
  // The log's name: the table file name with its extension replaced by
  // ".rtr" for a relation table, else ".tra" (appended when it has none).
  static std::string FileNameFor(const std::string& tableFileName, bool relation);
  TQlbRedoLog(const TQlbRedoLog&) = delete;
  TQlbRedoLog& operator=(const TQlbRedoLog&) = delete;

  // Creates (or overwrites) the file, not shared, and writes the header.
  // 0 or the stream's negative status.
  TQlbResult Start();
  // Opens the existing file, not shared, and positions at its end: 0, -1 for
  // a file that is not a redo log, or the stream's negative status.
  TQlbResult OpenForUndo();

  // Each writes one record (and its value records); 0 or the first failing
  // write's negative stream status.
  TQlbResult LogAppend(uint32_t recordNumber);
  // `enciphered`, when given, is the image as the log's encryption
  // enciphers it (the data file keeps it beside the plain record): it goes
  // to the log as it is instead of being enciphered again.
  TQlbResult LogChange(uint32_t recordNumber, const void* image, const TQlbRedoValues& values,
                       const void* enciphered = nullptr);
  TQlbResult LogDelete(uint32_t recordNumber, const void* image, const TQlbRedoValues& values,
                       const void* enciphered = nullptr);
  const TQlbEncryption* Encryption() const { return encryption_; }

  // A log left by a dead writer: when it ends in the beginning of a record
  // that was never finished, the file is cut back to the end of the last
  // whole record and the position goes there; then so is an image entry
  // without its end record (not in a log of an older build, version 0). A
  // log that ends in a whole record, or whose records do not add up from the
  // header to that cut, is left as it is for the backward walk to report. 0 or the stream's
  // negative status; a read failure raises EQlbEngine (2, the file name).
  TQlbResult DropTornTail();

  // Reads the record before the position with the values that follow it,
  // and moves the position to its start; false at the start of the log. A
  // read failure or a record that does not fit the log raises EQlbEngine
  // (2, the file name) and leaves the position where it was.
  bool ReadPrevious();

  // Writes the entries held in memory: 0 or the stream's negative status
  // (they stay held then).
  TQlbResult WriteHeld();

  // Cuts the file back to its header, open, for the next transaction: what
  // it held is committed. A log of only a header holds nothing to undo. 0 or
  // the stream's negative status.
  TQlbResult Reset();
  // Closes the file and deletes it: 0 or the stream's negative status.
  TQlbResult CloseAndDelete();
  // The digest (as a commit record keeps it) of the file's bytes up to the
  // position: kept as the log is written, else read back. A read failure
  // raises EQlbEngine (2, the file name).
  uint64_t ContentDigest();

  // The record last read.
  uint8_t Type() const { return type_; }
  uint32_t Number() const { return number_; }
  const uint8_t* RecordBuffer() const { return recordBuffer_.get(); }
  uint8_t* RecordBuffer() { return recordBuffer_.get(); }
  // The values read with it (only those of that record).
  const TQlbRedoValues& Values() const { return values_; }
  TQlbRedoValues& Values() { return values_; }

  int32_t RecordSize() const { return recordSize_; }
  // The end of the log, held entries included.
  int64_t Position() const { return position_; }
  const std::string& FileName() const { return fileName_; }

 private:
  void WriteAhead() override;
  TQlbResult WriteHeldLocked() REQUIRES(mutex_);
  // Takes back the last `count` bytes held, the entry they made.
  void DropHeldEntry(size_t count) REQUIRES(mutex_);
  // `enciphered`: the payload is enciphered already.
  size_t PutRecord(size_t at, uint8_t type, uint32_t number, const void* payload, size_t count,
                   bool enciphered = false);
  TQlbResult WriteBuffer(size_t count);
  int64_t StartOfUnfinishedEntry(int64_t end);
  TQlbResult CutAt(int64_t cut);
  TQlbResult WriteImage(uint8_t type, uint32_t recordNumber, const void* image,
                        const TQlbRedoValues& values, const void* enciphered);
  void ReadOrFail(void* buffer, size_t count, int64_t offset);
  int64_t RecordEndingAt(int64_t end, uint8_t& type);
  bool WalksBackToTheHeader(int64_t end, bool& passedKnown);
  int64_t StartOfUnfinishedRecord(int64_t end);
  int64_t FindValueEnd(int64_t start, int64_t end);
  [[noreturn]] void FailCorrupt(TvrSourceLocation where = TvrSourceLocation::current());

  std::unique_ptr<TvrFileSystemStream> stream_;
  TQlbEncryption* encryption_;
  std::string fileName_;
  int32_t recordSize_;
  int64_t position_ = 0;
  uint32_t version_ = kVersion;
  uint8_t type_ = 0;
  uint32_t number_ = 0;
  std::unique_ptr<uint8_t[]> recordBuffer_;
  TQlbRedoValues values_;
  std::vector<uint8_t> writeBuffer_;  // one entry as it is put together
  // The stream and the held entries: the page cache writes them from the
  // thread that writes a tile.
  TvrCriticalSection mutex_;
  std::vector<uint8_t> held_ GUARDED_BY(mutex_);  // bytes from written_ on
  int64_t written_ GUARDED_BY(mutex_) = 0;         // the file holds the log up to here
  uint64_t digest_ = 0;               // of the bytes written, while known
  bool digestKnown_ = false;
};

}  // namespace qlb
