#include "foundation/vrJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/RawFileTestSupport.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"

namespace qlb {
namespace vr_journal_test {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kPage = TvrJournal::kPageSize;

using testing::ReadRaw;
using testing::TempDir;
using testing::WriteRaw;

Bytes Page(uint8_t fill) { return Bytes(kPage, fill); }

Bytes Header(uint32_t salt, int32_t oldPageCount, int64_t oldFileSize) {
  Bytes b(TvrJournal::kHeaderSize);
  TvrJournal::EncodeHeader({salt, oldPageCount, oldFileSize}, b.data());
  return b;
}

Bytes Record(uint32_t salt, int32_t page, const Bytes& image) {
  Bytes b(TvrJournal::kRecordSize);
  TvrJournal::EncodeRecord(salt, page, image.data(), b.data());
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(JournalFormat, ChecksumIsTheStandardCrc32) {
  const std::string check = "123456789";
  EXPECT_EQ(TvrJournal::Checksum(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
}

// The checksum reads eight bytes a step; the plain bitwise CRC-32 is the
// reference for every length around those steps and for a whole page.
TEST(JournalFormat, ChecksumAgreesWithTheBitwiseCrc32AtEveryLength) {
  auto bitwise = [](uint32_t seed, const uint8_t* data, size_t count) {
    uint32_t c = ~seed;
    for (size_t i = 0; i < count; ++i) {
      c ^= data[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  Bytes data(TvrJournal::kPageSize);
  uint32_t x = 0x9E3779B9u;
  for (uint8_t& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                       size_t{100}, data.size()}) {
    EXPECT_EQ(TvrJournal::Checksum(0x5A17u, data.data(), count), bitwise(0x5A17u, data.data(), count)) << count;
  }
}

// Where the processor folds the checksum by carry-less multiplication, the
// bulk goes that way and the last bytes through the tables: both must give
// the table value at every length and alignment, a record's length included.
TEST(JournalFormat, ChecksumEqualsTheTableChecksumAtEveryLengthAndAlignment) {
  Bytes data(TvrJournal::kRecordSize + 16);
  uint32_t x = 0x2545F491u;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 300; ++n) counts.push_back(n);
  for (size_t n : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{4 + TvrJournal::kPageSize},
                   size_t{TvrJournal::kRecordSize}}) {
    counts.push_back(n);
  }
  for (size_t start : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{15}}) {
    for (size_t count : counts) {
      const uint8_t* p = data.data() + start;
      for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x5A17u}) {
        ASSERT_EQ(TvrJournal::Checksum(seed, p, count), TvrJournal::TableChecksum(seed, p, count))
            << "start " << start << ", count " << count << ", seed " << seed;
      }
    }
  }
}

TEST(JournalFormat, HeaderMatchesFixture) {
  // magic, version 1, page size 8192, salt 0x11223344, old page count 5,
  // old file size 40960, CRC-32 of bytes 0..27 seeded with the magic.
  const Bytes expected = {0x4E, 0x56, 0x52, 0x4A, 1,    0,    0,    0,    0x00, 0x20, 0,
                          0,    0x44, 0x33, 0x22, 0x11, 5,    0,    0,    0,    0x00, 0xA0,
                          0,    0,    0,    0,    0,    0,    0x5B, 0x72, 0xD7, 0x9A};
  EXPECT_EQ(Header(0x11223344, 5, 40960), expected);
  TvrJournal::THeader h;
  ASSERT_TRUE(TvrJournal::DecodeHeader(expected.data(), expected.size(), h));
  EXPECT_EQ(h.Salt, 0x11223344u);
  EXPECT_EQ(h.OldPageCount, 5);
  EXPECT_EQ(h.OldFileSize, 40960);
}

TEST(JournalFormat, RecordMatchesFixture) {
  // Page number 3, the image, CRC-32 of both seeded with the salt.
  const Bytes b = Record(0x11223344, 3, Page(0xAB));
  ASSERT_EQ(b.size(), static_cast<size_t>(4 + kPage + 4));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 4 + kPage), Page(0xAB));
  EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0xF7, 0xA0, 0xF0, 0x25}));
  int32_t page = -1;
  EXPECT_TRUE(TvrJournal::DecodeRecord(0x11223344, b.data(), b.size(), page));
  EXPECT_EQ(page, 3);
}

TEST(JournalFormat, DamagedHeadersAndRecordsAreRefused) {
  const Bytes header = Header(7, 4, 32768);
  TvrJournal::THeader h;
  struct Case {
    const char* What;
    size_t At;  // a byte to change, or the length to cut to
    bool Cut;
  };
  const Case cases[] = {
      {"magic", 0, false},        {"version", 4, false},  {"page size", 9, false},
      {"salt", 12, false},        {"page count", 16, false}, {"checksum", 30, false},
      {"torn header", 31, true},  {"empty", 0, true},
  };
  for (const Case& c : cases) {
    Bytes b = header;
    if (c.Cut) {
      b.resize(c.At);
    } else {
      b[c.At] ^= 0x40;
    }
    EXPECT_FALSE(TvrJournal::DecodeHeader(b.data(), b.size(), h)) << c.What;
  }
  const Bytes record = Record(7, 2, Page(1));
  int32_t page = 0;
  EXPECT_FALSE(TvrJournal::DecodeRecord(8, record.data(), record.size(), page)) << "other salt";
  EXPECT_FALSE(TvrJournal::DecodeRecord(7, record.data(), record.size() - 1, page)) << "torn";
  Bytes changed = record;
  changed[100] ^= 1;
  EXPECT_FALSE(TvrJournal::DecodeRecord(7, changed.data(), changed.size(), page)) << "image";
}

class JournalRollBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = dir_.File("db.qlbd");
    journal_ = TvrJournal::JournalName(container_);
  }
  // Rolls back the journal into the container file and returns the result.
  bool RollBack() {
    const platform::FileHandle h =
        platform::FileOpen(container_, platform::kOpenReadWrite | platform::kShareDenyNone);
    EXPECT_NE(h, platform::kInvalidHandle);
    const bool ok = TvrJournal::RollBack(journal_, h);
    platform::FileClose(h);
    return ok;
  }
  TempDir dir_;
  std::string container_;
  std::string journal_;
};

TEST_F(JournalRollBackTest, RecordsGoBackAndTheFileIsCutToItsOldSize) {
  // Before: pages 0..2 filled with 0, 1, 2. The unit changed pages 1 and 2
  // and appended page 3; the journal holds the old pages 1 and 2.
  WriteRaw(container_, Join({Page(9), Page(8), Page(7), Page(6)}));
  WriteRaw(journal_, Join({Header(5, 3, 3 * kPage), Record(5, 2, Page(2)), Record(5, 1, Page(1))}));
  EXPECT_TRUE(TvrJournal::IsHot(journal_));
  EXPECT_TRUE(RollBack());
  EXPECT_EQ(ReadRaw(container_), Join({Page(9), Page(1), Page(2)}));
  EXPECT_FALSE(TvrJournal::IsHot(journal_));
}

TEST_F(JournalRollBackTest, TornJournalsAreNeverReplayed) {
  const Bytes after = Join({Page(9), Page(8), Page(7)});
  struct Case {
    const char* What;
    Bytes Journal;
    Bytes Expected;
  };
  Bytes tornRecord = Record(5, 2, Page(2));
  tornRecord.resize(5000);
  const Bytes header = Header(5, 3, 3 * kPage);
  const Bytes tornHeader(header.begin(), header.begin() + 20);
  const Case cases[] = {
      // The writer died while it wrote the header: nothing was overwritten.
      {"torn header", tornHeader, after},
      // The second record is torn: its page was never overwritten.
      {"torn record", Join({header, Record(5, 1, Page(1)), tornRecord}),
       Join({Page(9), Page(1), Page(7)})},
      // A record left from an earlier unit carries another salt.
      {"stale record", Join({Header(6, 3, 3 * kPage), Record(5, 1, Page(1))}), after},
  };
  for (const Case& c : cases) {
    WriteRaw(container_, after);
    WriteRaw(journal_, c.Journal);
    EXPECT_TRUE(RollBack()) << c.What;
    EXPECT_EQ(ReadRaw(container_), c.Expected) << c.What;
    EXPECT_FALSE(TvrJournal::IsHot(journal_)) << c.What;
  }
}

TEST_F(JournalRollBackTest, WriterSideKeepsEachPageOnceAndEndMakesItInvalid) {
  WriteRaw(container_, Join({Page(0), Page(1), Page(2)}));
  TvrJournal journal(container_);
  ASSERT_TRUE(journal.Begin(3, 3 * kPage));
  // The header waits for the first record: nothing needs undoing yet.
  EXPECT_FALSE(TvrJournal::IsHot(journal_));
  EXPECT_FALSE(journal.Holds(1));
  EXPECT_TRUE(journal.Holds(3)) << "past the old end";
  ASSERT_TRUE(journal.Add(1, Page(1).data()));
  EXPECT_TRUE(TvrJournal::IsHot(journal_));
  EXPECT_TRUE(journal.Holds(1));
  const Bytes record = Record(journal.Header().Salt, 1, Page(1));
  EXPECT_EQ(ReadRaw(journal_), Join({Header(journal.Header().Salt, 3, 3 * kPage), record}));
  ASSERT_TRUE(journal.End());
  EXPECT_FALSE(TvrJournal::IsHot(journal_));
  // The header is zeroed in place; the record stays for the next unit to write over.
  EXPECT_EQ(ReadRaw(journal_), Join({Bytes(TvrJournal::kHeaderSize, 0), record}));
  WriteRaw(container_, Join({Page(0), Page(7), Page(2)}));
  EXPECT_TRUE(RollBack());
  EXPECT_EQ(ReadRaw(container_), Join({Page(0), Page(7), Page(2)})) << "nothing to put back";
  journal.Remove();
  EXPECT_FALSE(platform::FileExists(journal_));
}

// A unit longer than the journal keeps leaves nothing behind; the next unit
// after a short one writes over the zeroed header.
TEST_F(JournalRollBackTest, ALongUnitsJournalIsCutAtItsEndAndAShortOnesKept) {
  constexpr int32_t kLong = static_cast<int32_t>(TvrJournal::kBufferedRecords) + 1;
  std::vector<Bytes> pages;
  for (int32_t p = 0; p <= kLong; ++p) pages.push_back(Page(static_cast<uint8_t>(p)));
  Bytes file;
  for (const Bytes& page : pages) file.insert(file.end(), page.begin(), page.end());
  WriteRaw(container_, file);
  struct Case {
    int32_t Records;
    bool Kept;
  };
  for (const Case c : {Case{1, true}, Case{kLong - 1, true}, Case{kLong, false}}) {
    SCOPED_TRACE(c.Records);
    TvrJournal journal(container_);
    ASSERT_TRUE(journal.Begin(kLong + 1, int64_t{kLong + 1} * kPage));
    for (int32_t p = 1; p <= c.Records; ++p) ASSERT_TRUE(journal.Add(p, pages[static_cast<size_t>(p)].data()));
    ASSERT_TRUE(journal.End());
    const Bytes left = ReadRaw(journal_);
    EXPECT_EQ(left.size(),
              c.Kept ? static_cast<size_t>(TvrJournal::kHeaderSize + int64_t{c.Records} * TvrJournal::kRecordSize) : 0U);
    EXPECT_FALSE(TvrJournal::IsHot(journal_));
    // The next unit: its header and first record over the old ones.
    ASSERT_TRUE(journal.Begin(kLong + 1, int64_t{kLong + 1} * kPage));
    ASSERT_TRUE(journal.Add(2, pages[2].data()));
    journal.CloseKeeping();  // the writer dies with the unit open
    // Every page changed since: a record of the long unit put back would show.
    Bytes changed = file;
    std::fill(changed.begin() + kPage, changed.end(), 0xDD);
    WriteRaw(container_, changed);
    EXPECT_TRUE(RollBack());
    Bytes expected = changed;
    std::copy(pages[2].begin(), pages[2].end(), expected.begin() + 2 * kPage);
    EXPECT_EQ(ReadRaw(container_), expected) << "only the unit's own record goes back";
    WriteRaw(container_, file);
    std::filesystem::remove(journal_);
  }
}

// A journal name that is a link (out of the folder, to the container itself,
// to a file beside it, or to nothing) or no regular file is never opened:
// the unit does not start, the refusal is told, and the file the link names
// keeps every byte. A hot journal elsewhere that a link names is not taken.
TEST_F(JournalRollBackTest, APlantedLinkOrSpecialFileIsRefusedAndItsTargetKept) {
  namespace fs = std::filesystem;
  WriteRaw(container_, Join({Page(0), Page(1), Page(2)}));
  const std::string outsideFolder = dir_.File("outside");
  fs::create_directories(outsideFolder);
  const std::string victim = outsideFolder + "/victim";
  const std::string beside = dir_.File("beside.dat");
  const Bytes precious = Join({Header(9, 3, 3 * kPage), Record(9, 1, Page(0xAB))});
  enum class TPlant { kLinkOut, kLinkToContainer, kLinkBeside, kDangling, kFifo, kDirectory };
  for (const TPlant plant : {TPlant::kLinkOut, TPlant::kLinkToContainer, TPlant::kLinkBeside, TPlant::kDangling,
                             TPlant::kFifo, TPlant::kDirectory}) {
    SCOPED_TRACE(static_cast<int>(plant));
    WriteRaw(victim, precious);
    WriteRaw(beside, precious);
    const Bytes containerBefore = ReadRaw(container_);
    switch (plant) {
      case TPlant::kLinkOut: fs::create_symlink(victim, journal_); break;
      case TPlant::kLinkToContainer: fs::create_symlink("db.qlbd", journal_); break;
      case TPlant::kLinkBeside: fs::create_symlink("beside.dat", journal_); break;
      case TPlant::kDangling: fs::create_symlink(outsideFolder + "/missing", journal_); break;
      case TPlant::kFifo: ASSERT_EQ(mkfifo(fs::path(journal_).c_str(), 0600), 0); break;
      case TPlant::kDirectory: fs::create_directory(journal_); break;
    }
    // The hot journal the link names is not read as this container's.
    EXPECT_FALSE(TvrJournal::IsHot(journal_));
    {
      TvrJournal journal(container_);
      EXPECT_FALSE(journal.Begin(3, 3 * kPage));
      EXPECT_TRUE(journal.Refused());
      EXPECT_FALSE(journal.Active());
    }
    EXPECT_EQ(ReadRaw(victim), precious);
    EXPECT_EQ(ReadRaw(beside), precious);
    EXPECT_EQ(ReadRaw(container_), containerBefore);
    EXPECT_FALSE(fs::exists(outsideFolder + "/missing"));
    fs::remove(journal_);
  }
  // A regular journal is used as before.
  TvrJournal journal(container_);
  EXPECT_TRUE(journal.Begin(3, 3 * kPage));
  EXPECT_FALSE(journal.Refused());
}

TEST_F(JournalRollBackTest, RecordsWrittenTogetherAreTheRecordsOfSinglePagesAndRollBack) {
  WriteRaw(container_, Join({Page(0), Page(1), Page(2), Page(3)}));
  TvrJournal journal(container_);
  ASSERT_TRUE(journal.Begin(4, 4 * kPage));
  ASSERT_TRUE(journal.Add(3, Page(3).data()));
  const Bytes one = Page(1);
  const Bytes two = Page(2);
  const int32_t pages[] = {1, 2};
  const uint8_t* images[] = {one.data(), two.data()};
  ASSERT_TRUE(journal.AddPages(pages, images));
  EXPECT_TRUE(journal.Holds(1));
  EXPECT_TRUE(journal.Holds(2));
  EXPECT_FALSE(journal.Holds(0));
  const uint32_t salt = journal.Header().Salt;
  // Byte for byte what one record after the other would be.
  EXPECT_EQ(ReadRaw(journal_), Join({Header(salt, 4, 4 * kPage), Record(salt, 3, Page(3)), Record(salt, 1, Page(1)),
                                     Record(salt, 2, Page(2))}));
  journal.CloseKeeping();  // the writer dies with the unit open
  WriteRaw(container_, Join({Page(0), Page(7), Page(7), Page(7), Page(7)}));
  EXPECT_TRUE(RollBack());
  EXPECT_EQ(ReadRaw(container_), Join({Page(0), Page(1), Page(2), Page(3)}));
}

// A unit whose first page written lies past the old end writes the header
// alone before it; one that writes nothing leaves the journal as it was.
TEST_F(JournalRollBackTest, TheHeaderAloneGoesOutBeforeAPagePastTheOldEnd) {
  WriteRaw(container_, Join({Page(0), Page(1)}));
  TvrJournal journal(container_);
  ASSERT_TRUE(journal.Begin(2, 2 * kPage));
  ASSERT_TRUE(journal.End());
  EXPECT_FALSE(platform::FileExists(journal_) && !ReadRaw(journal_).empty());
  ASSERT_TRUE(journal.Begin(2, 2 * kPage));
  ASSERT_TRUE(journal.WriteHeader());
  ASSERT_TRUE(journal.WriteHeader());
  EXPECT_EQ(ReadRaw(journal_), Header(journal.Header().Salt, 2, 2 * kPage));
  journal.CloseKeeping();  // the writer dies after appending a page
  WriteRaw(container_, Join({Page(0), Page(1), Page(7)}));
  EXPECT_TRUE(RollBack());
  EXPECT_EQ(ReadRaw(container_), Join({Page(0), Page(1)}));
}

// The scratch buffer of a batch keeps its larger size: a smaller batch after a
// larger one writes its own records only.
TEST_F(JournalRollBackTest, ASmallerBatchAfterALargerOneWritesOnlyItsRecords) {
  WriteRaw(container_, Join({Page(0), Page(1), Page(2), Page(3)}));
  TvrJournal journal(container_);
  ASSERT_TRUE(journal.Begin(4, 4 * kPage));
  const Bytes one = Page(1), two = Page(2), three = Page(3);
  const int32_t larger[] = {1, 2};
  const uint8_t* largerImages[] = {one.data(), two.data()};
  ASSERT_TRUE(journal.AddPages(larger, largerImages));
  const int32_t smaller[] = {3};
  const uint8_t* smallerImages[] = {three.data()};
  ASSERT_TRUE(journal.AddPages(smaller, smallerImages));
  const uint32_t salt = journal.Header().Salt;
  EXPECT_EQ(ReadRaw(journal_), Join({Header(salt, 4, 4 * kPage), Record(salt, 1, Page(1)), Record(salt, 2, Page(2)),
                                     Record(salt, 3, Page(3))}));
  journal.CloseKeeping();
  WriteRaw(container_, Join({Page(0), Page(7), Page(7), Page(7)}));
  EXPECT_TRUE(RollBack());
  EXPECT_EQ(ReadRaw(container_), Join({Page(0), Page(1), Page(2), Page(3)}));
}

// A batch of more records than the writer buffers goes out as the buffer
// fills, each write a whole run of records after the last: the journal is at
// every moment the records of single pages in order, and rolls back whole.
TEST_F(JournalRollBackTest, ABatchLargerThanTheBufferGoesOutInOrderAsItFills) {
  constexpr int32_t kCount = 2 * static_cast<int32_t>(TvrJournal::kBufferedRecords) + 5;
  std::vector<Bytes> before;
  for (int32_t p = 0; p <= kCount; ++p) before.push_back(Page(static_cast<uint8_t>(p)));
  Bytes file;
  for (const Bytes& page : before) file.insert(file.end(), page.begin(), page.end());
  WriteRaw(container_, file);
  TvrJournal journal(container_);
  ASSERT_TRUE(journal.Begin(kCount + 1, int64_t{kCount + 1} * kPage));
  std::vector<int32_t> pages;
  std::vector<const uint8_t*> images;
  for (int32_t p = 1; p <= kCount; ++p) {
    pages.push_back(p);
    images.push_back(before[static_cast<size_t>(p)].data());
  }
  ASSERT_TRUE(journal.QueuePages(pages, images));
  const uint32_t salt = journal.Header().Salt;
  Bytes expected = Header(salt, kCount + 1, int64_t{kCount + 1} * kPage);
  for (int32_t p = 1; p <= kCount; ++p) {
    const Bytes r = Record(salt, p, before[static_cast<size_t>(p)]);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  // Written so far: whole records from the first on, at least a buffer's worth.
  const Bytes written = ReadRaw(journal_);
  EXPECT_GE(written.size(), TvrJournal::kHeaderSize + TvrJournal::kBufferedRecords * TvrJournal::kRecordSize);
  EXPECT_LT(written.size(), expected.size());
  EXPECT_EQ((written.size() - TvrJournal::kHeaderSize) % TvrJournal::kRecordSize, 0U);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
  ASSERT_TRUE(journal.WriteHeader());
  EXPECT_EQ(ReadRaw(journal_), expected);
  journal.CloseKeeping();  // the writer dies with the unit open
  WriteRaw(container_, Join({Page(0), Bytes(static_cast<size_t>(kCount + 2) * kPage, 0xEE)}));
  EXPECT_TRUE(RollBack());
  EXPECT_EQ(ReadRaw(container_), file);
}

}  // namespace vr_journal_test
}  // namespace qlb
