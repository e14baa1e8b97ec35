// The rollback journal of a single-file container: before a page of the
// container that held committed data is overwritten, its old content goes to
// "<container>-journal" beside it, so that a writer that dies halfway leaves
// a container that can be put back exactly as it was. TvrCompoundFileImpl
// drives it; it calls the platform layer for the journal file and for the
// writes that put a container back.
//
// Journal file (little-endian):
//
//   Header, bytes 0..31
//   offset  width  field
//        0    u32  magic number 0x4A52564E
//        4    u32  format version, 1
//        8    u32  page size, 8192
//       12    u32  salt: new for every unit, binds the records to this header
//       16    i32  page count of the container before the unit
//       20    i64  size in bytes of the container file before the unit
//       28    u32  checksum of bytes 0..27 (seeded with the magic number)
//
//   Records from byte 32 on, 8200 bytes each:
//   offset  width  field
//        0    u32  page number
//        4   8192  the page as it was before the unit
//     8196    u32  checksum of bytes 0..8195 seeded with the salt
//
// Invariants:
// - A unit is the stretch from the container's first write after a commit to
//   the next commit. Its header is in the journal before any byte of the
//   container changes; the record of a page is in the journal, whole, before
//   that page is overwritten. Pages at or past the old page count carry no
//   record: putting the old file size back removes them.
// - Records are appended in order; the first record that is short or fails
//   its checksum ends the journal. Its page was never overwritten, so nothing
//   after it is needed. A record from an earlier unit carries another salt.
// - The journal is invalid (empty, or its header zeros) whenever the
//   container holds a committed state; a journal with a valid header is hot
//   only when no process holds
//   the container's writer lock, and is then rolled back before anything of
//   the container is read.
// - The invalid journal stays between units, its handle kept by the
//   processes that used or looked at it: a unit starts only once its writer saw, under the writer
//   lock, that the name still leads to the file it holds. It is deleted only
//   under the writer lock (at a close, or once rolled back).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/PlatformFile.h"

namespace qlb {

class TvrJournal {
 public:
  static constexpr uint32_t kMagic = 0x4A52564E;
  static constexpr uint32_t kVersion = 1;
  static constexpr int32_t kPageSize = 8192;
  static constexpr int64_t kHeaderSize = 32;
  static constexpr int64_t kRecordSize = 4 + kPageSize + 4;
  // The most records that wait in memory for one write.
  static constexpr size_t kBufferedRecords = 64;
  // A unit's end leaves a journal up to this long in place, its header
  // zeroed; a longer one is cut to nothing.
  static constexpr int64_t kKeptBytes = kHeaderSize + int64_t{kBufferedRecords} * kRecordSize;

  struct THeader {
    uint32_t Salt = 0;
    int32_t OldPageCount = 0;
    int64_t OldFileSize = 0;
  };

  // The name of the journal of a container.
  static std::string JournalName(const std::string& containerName);
  // Reads up to count bytes at offset; the number read (short only at the end
  // of the file), or -1 on failure. The container reads its own file with it.
  static int64_t ReadFully(platform::FileHandle handle, void* buffer, int64_t count, int64_t offset);

  // A checksum of our own (CRC-32, polynomial 0xEDB88320) started from seed.
  // Folded by the processor's carry-less multiplication where it has one.
  static uint32_t Checksum(uint32_t seed, const uint8_t* data, size_t count);
  // The same value from tables alone.
  static uint32_t TableChecksum(uint32_t seed, const uint8_t* data, size_t count);
  static void EncodeHeader(const THeader& header, uint8_t* out);
  // False for anything but a whole, valid header.
  static bool DecodeHeader(const uint8_t* in, size_t count, THeader& header);
  static void EncodeRecord(uint32_t salt, int32_t page, const uint8_t* image, uint8_t* out);
  // False for a record that is not whole or not of this salt.
  static bool DecodeRecord(uint32_t salt, const uint8_t* in, size_t count, int32_t& page);

  explicit TvrJournal(std::string containerName);
  ~TvrJournal();
  TvrJournal(const TvrJournal&) = delete;
  TvrJournal& operator=(const TvrJournal&) = delete;

  const std::string& Name() const { return name_; }
  // True between Begin and End (or a rollback).
  bool Active() const { return active_; }
  const THeader& Header() const { return header_; }

  // Starts a unit (under the writer lock): opens or creates the journal
  // unless the handle kept from the last unit still has its name, and makes its header,
  // which goes out with the first records (or by WriteHeader). False (with
  // the platform's last error) when the journal cannot be made. nameChecked:
  // IsHotHere saw the kept handle under the name since the writer lock was
  // taken, so it need not be looked at again.
  bool Begin(int32_t oldPageCount, int64_t oldFileSize, bool nameChecked = false);
  // True when the last Begin could not open or make the journal: its name
  // is a link or no regular file (never followed nor used), or the folder
  // takes no file.
  bool Refused() const { return refused_; }
  // Writes what is queued, or else the unit's header when no record has
  // taken it out yet: before any page reaches the container.
  bool WriteHeader();
  // True when the page needs no record: past the old end or already held.
  bool Holds(int32_t page) const;
  // Appends the record of a page; false when it cannot be written whole.
  bool Add(int32_t page, const uint8_t* image);
  // The same without a copy: the caller fills ImageSlot() with the page's
  // old content (kPageSize bytes) and then calls AddSlot.
  uint8_t* ImageSlot();
  bool AddSlot(int32_t page);
  // Appends the records of several pages in one write, images[i] the old
  // content of pages[i]; none of them may be held. False when they cannot be
  // written whole (those written whole still count for a rollback).
  bool AddPages(std::span<const int32_t> pages, std::span<const uint8_t* const> images);
  // The same kept in memory (the pages count as held) until the next Flush,
  // AddPages or WriteHeader, or until kBufferedRecords of them wait: the
  // records of a unit go out in few writes. Nothing queued may be needed
  // before then. False when a write of them fails.
  [[nodiscard]] bool QueuePages(std::span<const int32_t> pages, std::span<const uint8_t* const> images);
  // Writes the queued records; false when they cannot be written whole.
  bool Flush();
  // Ends the unit: the journal becomes invalid. False when it cannot be made
  // so; the unit's pages are then still rolled back by the next opener.
  bool End();
  // Closes the journal file and deletes it; called under the writer lock
  // when the journal is invalid.
  void Remove();
  // True while a handle of the journal is kept.
  bool Kept() const { return handle_ != platform::kInvalidHandle; }
  // Closes the journal file and keeps it (it is hot, or the writer lock is
  // not held).
  void CloseKeeping();

  // What a journal on disk says: false when there is none or it is invalid.
  static bool IsHot(const std::string& journalName);
  // The same for this journal's name (under a lock of the container),
  // read through the kept handle while the name leads to it; a journal
  // found there is kept open for the next look. nameChecked tells whether
  // the name was seen to lead to the kept handle.
  bool IsHotHere(bool& nameChecked);
  // Writes the records of a hot journal back into the container, cuts the
  // container to its old size and empties the journal. True when there was
  // nothing to do or all of it was done; false with the platform's last
  // error otherwise (the journal then stays hot).
  static bool RollBack(const std::string& journalName, platform::FileHandle container);

 private:
  std::string name_;
  platform::FileHandle handle_ = platform::kInvalidHandle;
  bool active_ = false;
  bool refused_ = false;
  uint64_t device_ = 0;  // the file handle_ stands for
  uint64_t inode_ = 0;
  THeader header_;
  int64_t end_ = 0;               // where the next record goes; 0 while the header waits
  std::vector<bool> held_;        // by page number: has a record in this unit
  std::unique_ptr<uint8_t[]> record_;  // the record being written, reused
  const uint8_t* slotImage_ = nullptr;  // its image
  std::unique_ptr<uint8_t[]> records_;  // the records waiting, reused
  size_t queued_ = 0;                  // bytes of records_ not written yet
  uint32_t lastSalt_ = 0;
};

}  // namespace qlb
