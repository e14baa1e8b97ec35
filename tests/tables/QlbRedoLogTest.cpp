#include "tables/QlbRedoLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrFileSystem.h"

namespace qlb {
namespace redo_log_test {

namespace fs = std::filesystem;
using qlb::testing::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kRecordSize = 4;

Bytes ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteDiskFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void Append(Bytes& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

TQlbRedoValue Value(int32_t number, std::string bytes, std::u16string text = {}) {
  return TQlbRedoValue{number, std::move(bytes), std::move(text)};
}

// The table "orders.dat" in a fresh folder; its log is "orders.tra".
class RedoLogTest : public ::testing::Test {
 protected:
  RedoLogTest() { fs_.SetRootDirectory(dir_.Path()); }

  std::unique_ptr<TQlbRedoLog> NewLog(TQlbEncryption* encryption = nullptr,
                                      int32_t recordSize = kRecordSize) {
    return std::make_unique<TQlbRedoLog>(fs_, recordSize, false, "orders.dat", encryption);
  }
  std::string LogPath() const { return dir_.Path() + "/orders.tra"; }

  TempDir dir_;
  TvrOSFileSystem fs_;
};

TEST_F(RedoLogTest, LogNameFollowsTheRelationFlagAndTheExtensionRule) {
  struct Case {
    const char* table;
    bool relation;
    const char* log;
  };
  const Case cases[] = {
      {"orders.dat", false, "orders.tra"},
      {"orders.dat", true, "orders.rtr"},
      {"orders", false, "orders.tra"},
      {"db.v2\\orders", false, "db.v2\\orders.tra"},  // a dot in a folder is no extension
  };
  for (const Case& c : cases) {
    TQlbRedoLog log(fs_, kRecordSize, c.relation, c.table, nullptr);
    EXPECT_EQ(log.FileName(), c.log) << c.table;
  }
}

TEST_F(RedoLogTest, StartWritesTheHeaderAndAnEmptyLogReadsNothing) {
  auto log = NewLog();
  ASSERT_EQ(log->Start(), 0);
  EXPECT_EQ(ReadDiskFile(LogPath()), (Bytes{0xB0, 0xC0, 0xD0, 0xE0, 1, 0, 0, 0}));
  EXPECT_FALSE(log->ReadPrevious());
  EXPECT_EQ(log->Position(), TQlbRedoLog::kHeaderSize);
}

TEST_F(RedoLogTest, StartOverwritesAnOldLog) {
  WriteDiskFile(LogPath(), Bytes(100, 0x55));
  auto log = NewLog();
  ASSERT_EQ(log->Start(), 0);
  EXPECT_EQ(ReadDiskFile(LogPath()).size(), 8u);
}

// Fields: type, number, payload, trailing length, for each record type.
TEST_F(RedoLogTest, RecordsAreLaidOutByteByByte) {
  auto log = NewLog();
  ASSERT_EQ(log->Start(), 0);
  const uint8_t image[kRecordSize] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(log->LogAppend(0x01020304), 0);
  ASSERT_EQ(log->LogChange(7, image, {Value(2, "ab"), Value(0, "skipped"), Value(3, "", u"xyz")}),
            0);
  ASSERT_EQ(log->LogDelete(9, image, {Value(1, "")}), 0);
  ASSERT_EQ(log->WriteHeld(), 0);

  Bytes want = {0xB0, 0xC0, 0xD0, 0xE0, 1, 0, 0, 0};
  Append(want, {0, 0x04, 0x03, 0x02, 0x01, 5, 0, 0, 0});              // append
  Append(want, {1, 7, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 9, 0, 0, 0});  // change
  Append(want, {3, 2, 0, 0, 0, 'a', 'b', 7, 0, 0, 0});                // bytes value
  Append(want, {4, 3, 0, 0, 0, 'x', 0, 'y', 0, 'z', 0, 11, 0, 0, 0});  // text value: 11
  Append(want, {5, 2, 0, 0, 0, 5, 0, 0, 0});                          // end: two values
  Append(want, {2, 9, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 9, 0, 0, 0});  // delete
  Append(want, {3, 1, 0, 0, 0, 5, 0, 0, 0});                          // empty value
  Append(want, {5, 1, 0, 0, 0, 5, 0, 0, 0});                          // end: one value
  EXPECT_EQ(ReadDiskFile(LogPath()), want);
}

TEST_F(RedoLogTest, ReadingBackDeliversImagesWithTheirValuesNewestFirst) {
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    const uint8_t changed[kRecordSize] = {1, 2, 3, 4};
    const uint8_t deleted[kRecordSize] = {5, 6, 7, 8};
    ASSERT_EQ(log->LogAppend(6), 0);
    ASSERT_EQ(log->LogChange(2, changed, {Value(1, "old memo"), Value(3, "", u"wide \u00e4")}), 0);
    ASSERT_EQ(log->LogDelete(4, deleted, {Value(3, std::string("blob\0bytes", 10))}), 0);
  }
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);

  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeDelete);
  EXPECT_EQ(log->Number(), 4u);
  EXPECT_EQ(Bytes(log->RecordBuffer(), log->RecordBuffer() + kRecordSize), (Bytes{5, 6, 7, 8}));
  ASSERT_EQ(log->Values().size(), 3u);
  EXPECT_EQ(log->Values()[0].Number, 0);
  EXPECT_EQ(log->Values()[2].Number, 3);
  EXPECT_EQ(log->Values()[2].Bytes, std::string("blob\0bytes", 10));

  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeChange);
  EXPECT_EQ(log->Number(), 2u);
  EXPECT_EQ(Bytes(log->RecordBuffer(), log->RecordBuffer() + kRecordSize), (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(log->Values().size(), 3u);
  EXPECT_EQ(log->Values()[0].Number, 1);
  EXPECT_EQ(log->Values()[0].Bytes, "old memo");
  EXPECT_EQ(log->Values()[1].Number, 0);
  EXPECT_EQ(log->Values()[2].Number, 3);
  EXPECT_EQ(log->Values()[2].Text, u"wide \u00e4");
  EXPECT_TRUE(log->Values()[2].Bytes.empty());

  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeAppend);
  EXPECT_EQ(log->Number(), 6u);
  EXPECT_TRUE(log->Values().empty());

  EXPECT_FALSE(log->ReadPrevious());
}

TEST_F(RedoLogTest, ValuesOfOneImageNeverLeakIntoTheNext) {
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    const uint8_t image[kRecordSize] = {};
    ASSERT_EQ(log->LogChange(1, image, {}), 0);
    ASSERT_EQ(log->LogDelete(2, image, {Value(2, "memo of record 2")}), 0);
  }
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Values().size(), 2u);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Number(), 1u);
  EXPECT_TRUE(log->Values().empty());
}

TEST_F(RedoLogTest, AnEncryptedTableKeepsItsDataOutOfTheLog) {
  TQlbRijndaelEncryption encryption(u"secret");
  const std::string memo = "confidential memo text";
  const std::u16string wide = u"confidential wide";
  const uint8_t image[kRecordSize] = {'P', 'L', 'A', 'N'};
  {
    auto log = NewLog(&encryption);
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogDelete(3, image, {Value(1, memo), Value(2, "", wide)}), 0);
  }
  const Bytes file = ReadDiskFile(LogPath());
  const std::string text(file.begin(), file.end());
  EXPECT_EQ(text.find("PLAN"), std::string::npos);
  EXPECT_EQ(text.find("confidential"), std::string::npos);
  EXPECT_EQ(text.find("c\0o\0n\0f", 0, 8), std::string::npos);
  // Type, number and length stay plain, so the log can be walked.
  EXPECT_EQ(file[8], TQlbRedoLog::kTypeDelete);
  EXPECT_EQ(file[9], 3);
  EXPECT_EQ(file[17], 9);

  auto log = NewLog(&encryption);
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(Bytes(log->RecordBuffer(), log->RecordBuffer() + kRecordSize),
            Bytes(image, image + kRecordSize));
  EXPECT_EQ(log->Values()[0].Bytes, memo);
  EXPECT_EQ(log->Values()[1].Text, wide);
}

TEST_F(RedoLogTest, AValueLargerThanTheScratchBufferRoundTripsEnciphered) {
  TQlbFastEncryption encryption(0x12345678);
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  const uint8_t image[kRecordSize] = {};
  {
    auto log = NewLog(&encryption);
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogChange(1, image, {Value(1, big)}), 0);
  }
  auto log = NewLog(&encryption);
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Values()[0].Bytes, big);
}

TEST_F(RedoLogTest, OpenForUndoRefusesWhatIsNotARedoLog) {
  auto missing = NewLog();
  EXPECT_EQ(missing->OpenForUndo(), -1);  // the stream cannot open it

  WriteDiskFile(LogPath(), {1, 2, 3, 4, 0, 0, 0, 0});
  auto wrong = NewLog();
  EXPECT_EQ(wrong->OpenForUndo(), -1);
  EXPECT_TRUE(fs::exists(LogPath()));

  // Shorter than a header: its writer died making it, before any change
  // was logged, so there is nothing to undo and recovery deletes it.
  WriteDiskFile(LogPath(), {0xB0, 0xC0});
  auto shortFile = NewLog();
  EXPECT_EQ(shortFile->OpenForUndo(), 0);
  EXPECT_EQ(shortFile->Position(), TQlbRedoLog::kHeaderSize);
  EXPECT_EQ(shortFile->CloseAndDelete(), 0);
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(RedoLogTest, ALogInUseCannotBeOpenedForUndo) {
  auto writer = NewLog();
  ASSERT_EQ(writer->Start(), 0);
  auto reader = NewLog();
  EXPECT_LT(reader->OpenForUndo(), 0);
}

// Entries wait in memory: they go to the file together before the page
// cache writes any tile, so that no changed page reaches a file before the
// undo records of the changes made until then.
TEST_F(RedoLogTest, HeldEntriesGoToTheFileBeforeAnyTile) {
  auto log = NewLog();
  ASSERT_EQ(log->Start(), 0);
  const uint8_t image[kRecordSize] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(log->LogAppend(1), 0);
  ASSERT_EQ(log->LogChange(2, image, {Value(1, "memo")}), 0);
  const int64_t end = log->Position();
  EXPECT_EQ(end, TQlbRedoLog::kHeaderSize + 9 + 13 + 13 + 9);
  EXPECT_EQ(ReadDiskFile(LogPath()).size(), 8u);

  TQlbClientStorage data(&PageManager(), 1, &fs_);
  data.SetStorageName(u"orders.dat");
  data.CreateStorage();
  {
    auto page = data.NewPage();
    page->SelectPageForWrite(0);
    page->PutInteger(0, 42);
  }
  EXPECT_EQ(ReadDiskFile(LogPath()).size(), 8u);  // a change in the cache alone
  data.Flush();
  EXPECT_EQ(static_cast<int64_t>(ReadDiskFile(LogPath()).size()), end);
  data.Close();

  // Written once: the next entries are held again, after those.
  ASSERT_EQ(log->LogAppend(3), 0);
  EXPECT_EQ(static_cast<int64_t>(ReadDiskFile(LogPath()).size()), end);
  ASSERT_EQ(log->WriteHeld(), 0);
  EXPECT_EQ(static_cast<int64_t>(ReadDiskFile(LogPath()).size()), end + 9);
}

// A rollback reads held entries from memory, a commit drops them unwritten,
// and a log that goes away writes them.
TEST_F(RedoLogTest, HeldEntriesAreReadBackDroppedByAResetAndWrittenAtTheEnd) {
  const uint8_t image[kRecordSize] = {0x11, 0x22, 0x33, 0x44};
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogAppend(1), 0);
    ASSERT_EQ(log->WriteHeld(), 0);
    ASSERT_EQ(log->LogChange(2, image, {Value(1, "memo")}), 0);
    ASSERT_TRUE(log->ReadPrevious());  // from memory
    EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeChange);
    EXPECT_EQ(log->Values().at(0).Bytes, "memo");
    ASSERT_TRUE(log->ReadPrevious());  // from the file
    EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeAppend);
    EXPECT_EQ(log->Number(), 1u);
    EXPECT_FALSE(log->ReadPrevious());
    EXPECT_EQ(ReadDiskFile(LogPath()).size(), 17u);
  }
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogAppend(1), 0);
    ASSERT_EQ(log->Reset(), 0);
    EXPECT_EQ(log->Position(), TQlbRedoLog::kHeaderSize);
    ASSERT_EQ(log->LogAppend(2), 0);
  }
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Number(), 2u);
  EXPECT_FALSE(log->ReadPrevious());
}

TEST_F(RedoLogTest, CloseAndDeleteRemovesTheFile) {
  auto log = NewLog();
  ASSERT_EQ(log->Start(), 0);
  ASSERT_EQ(log->LogAppend(1), 0);
  EXPECT_EQ(log->CloseAndDelete(), 0);
  EXPECT_FALSE(fs::exists(LogPath()));
}

// Each fixture is a log that ends in a record that cannot be read as it
// stands; reading raises error 2 and leaves the position alone.
TEST_F(RedoLogTest, RecordsThatDoNotFitTheLogAreRefused) {
  const Bytes header = {0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes tail;
  };
  const Case cases[] = {
      {"length 0 after records", {0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"length below a record", {0, 1, 0, 0, 0, 4, 0, 0, 0}},
      {"length reaching into the header", {0, 1, 0, 0, 0, 9, 0, 0, 0}},
      {"huge length", {0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"image of the wrong size", {1, 1, 0, 0, 0, 1, 2, 3, 8, 0, 0, 0}},
      {"append with a payload", {0, 1, 0, 0, 0, 9, 6, 0, 0, 0}},
      {"value number 0", {1, 1, 0, 0, 0, 1, 2, 3, 4, 9, 0, 0, 0, 3, 0, 0, 0, 0, 5, 0, 0, 0}},
      {"value number too large",
       {1, 1, 0, 0, 0, 1, 2, 3, 4, 9, 0, 0, 0, 3, 0, 0, 1, 0, 5, 0, 0, 0}},
      {"odd text payload", {1, 1, 0, 0, 0, 1, 2, 3, 4, 9, 0, 0, 0, 4, 1, 0, 0, 0, 'x', 6, 0, 0, 0}},
      {"values without an image", {3, 1, 0, 0, 0, 'a', 6, 0, 0, 0}},
      {"too short for a record", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes file = header;
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    WriteDiskFile(LogPath(), file);
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0) << c.what;
    const int64_t end = log->Position();
    try {
      log->ReadPrevious();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, 2) << c.what;
    }
    EXPECT_EQ(log->Position(), end) << c.what;
  }
}

// A log whose whole records are an append of record 3 and a change of record
// 2 with one memo value; a kill then cut the write of the next record, the
// change of record 8 with its value, after `kept` of its 26 bytes.
TEST_F(RedoLogTest, ARecordCutByTheKillIsDroppedAndTheWholeOnesAreRead) {
  const Bytes whole = {
      0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0,                  // header
      0, 3, 0, 0, 0, 5, 0, 0, 0,                           // append of record 3
      1, 2, 0, 0, 0, 0x21, 0x22, 0x23, 0x24, 9, 0, 0, 0,  // change of record 2
      3, 1, 0, 0, 0, 'o', 'l', 'd', 8, 0, 0, 0,            // its memo value
  };
  const Bytes cutRecords = {
      1, 8, 0, 0, 0, 0x81, 0x82, 0x83, 0x84, 9, 0, 0, 0,  // change of record 8
      3, 1, 0, 0, 0, 'm', 'e', 'm', 'o', 9, 0, 0, 0,       // its memo value
  };
  struct Case {
    const char* what;
    size_t kept;
    bool imageWhole;  // the change of record 8 is read, without its value
  };
  const Case cases[] = {
      {"type only", 1, false},
      {"inside the number", 3, false},
      {"type and number, no image", 5, false},
      {"inside the before-image", 7, false},
      {"before-image without its length", 9, false},
      {"inside the image's length field", 11, false},
      {"inside the value's number", 15, true},
      {"inside the value's bytes", 20, true},
      {"inside the value's length field", 24, true},
  };
  for (const Case& c : cases) {
    Bytes file = whole;
    file.insert(file.end(), cutRecords.begin(), cutRecords.begin() + static_cast<std::ptrdiff_t>(c.kept));
    WriteDiskFile(LogPath(), file);
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0) << c.what;
    ASSERT_EQ(log->DropTornTail(), 0) << c.what;
    const size_t cut = whole.size() + (c.imageWhole ? 13 : 0);
    EXPECT_EQ(log->Position(), static_cast<int64_t>(cut)) << c.what;
    EXPECT_EQ(ReadDiskFile(LogPath()), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)))
        << c.what;
    if (c.imageWhole) {
      ASSERT_TRUE(log->ReadPrevious()) << c.what;
      EXPECT_EQ(log->Number(), 8u) << c.what;
      EXPECT_TRUE(log->Values().empty()) << c.what;
    }
    ASSERT_TRUE(log->ReadPrevious()) << c.what;
    EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeChange) << c.what;
    EXPECT_EQ(log->Number(), 2u) << c.what;
    ASSERT_EQ(log->Values().size(), 1u) << c.what;
    EXPECT_EQ(log->Values()[0].Bytes, "old") << c.what;
    ASSERT_TRUE(log->ReadPrevious()) << c.what;
    EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeAppend) << c.what;
    EXPECT_EQ(log->Number(), 3u) << c.what;
    EXPECT_FALSE(log->ReadPrevious()) << c.what;
  }
}

TEST_F(RedoLogTest, ACutLogMadeByTheWriterKeepsAllItsWholeRecords) {
  const uint8_t image[kRecordSize] = {1, 2, 3, 4};
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogAppend(1), 0);
    ASSERT_EQ(log->LogChange(1, image, {Value(2, std::string(300, 'v'))}), 0);
  }
  const int64_t wholeSize = static_cast<int64_t>(fs::file_size(LogPath()));
  {
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0);
    ASSERT_EQ(log->LogDelete(5, image, {Value(2, std::string(200, 'w'))}), 0);
  }
  // The delete's value record cut in the middle of its bytes: the whole
  // entry goes, its image too.
  fs::resize_file(LogPath(), static_cast<uintmax_t>(wholeSize + 13 + 100));
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_EQ(log->DropTornTail(), 0);
  EXPECT_EQ(log->Position(), wholeSize);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeChange);
  EXPECT_EQ(log->Values()[1].Bytes, std::string(300, 'v'));
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_FALSE(log->ReadPrevious());
}

// Damage with whole records after it is no cut tail: nothing is dropped and
// the backward walk still reports it.
TEST_F(RedoLogTest, ADamagedRecordBeforeTheLastIsStillReported) {
  const Bytes whole = {
      0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0,
      0, 3, 0, 0, 0, 5, 0, 0, 0,                           // 8: append of record 3
      1, 2, 0, 0, 0, 0x21, 0x22, 0x23, 0x24, 9, 0, 0, 0,  // 17: change of record 2
      3, 1, 0, 0, 0, 'o', 'l', 'd', 8, 0, 0, 0,            // 30: its memo value
      0, 4, 0, 0, 0, 5, 0, 0, 0,                           // 42: append of record 4
  };
  struct Case {
    const char* what;
    size_t offset;
    uint8_t byte;
  };
  const Case cases[] = {
      {"length field of the first append", 13, 0x77},
      {"type of the change", 17, 0},
      {"length field of the memo value", 38, 0x31},
      {"number of the memo value", 31, 0},
  };
  for (const Case& c : cases) {
    Bytes file = whole;
    file[c.offset] = c.byte;
    WriteDiskFile(LogPath(), file);
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0) << c.what;
    ASSERT_EQ(log->DropTornTail(), 0) << c.what;
    EXPECT_EQ(log->Position(), static_cast<int64_t>(whole.size())) << c.what;
    EXPECT_EQ(ReadDiskFile(LogPath()), file) << c.what;
    int32_t read = 0;
    try {
      while (log->ReadPrevious()) ++read;
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, 2) << c.what;
    }
    EXPECT_LE(read, 2) << c.what;
  }
}

TEST_F(RedoLogTest, AWholeLogIsNotCut) {
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    const uint8_t image[kRecordSize] = {0, 0, 0, 0};
    // Read forward, the value's first bytes would pass for its length field.
    ASSERT_EQ(log->LogChange(1, image, {Value(1, std::string("\x05\0\0\0tail", 8))}), 0);
  }
  const Bytes before = ReadDiskFile(LogPath());
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_EQ(log->DropTornTail(), 0);
  EXPECT_EQ(log->Position(), static_cast<int64_t>(before.size()));
  EXPECT_EQ(ReadDiskFile(LogPath()), before);
}

// The file shrank under the open log: what is missing is a read error, not
// the bytes of an earlier read.
TEST_F(RedoLogTest, AShortReadIsAFailure) {
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogAppend(1), 0);
    ASSERT_EQ(log->LogAppend(2), 0);
  }
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  fs::resize_file(LogPath(), 8 + 9 + 2);
  try {
    log->ReadPrevious();
    ADD_FAILURE() << "no error";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, 2);
  }
}

// A delete of a record with a memo and a blob, written by this build, cut
// by the kill at every byte of its entry: the entry goes whole, so no undo
// works from an image that lost a value, and the change before it is read
// with both its values.
TEST_F(RedoLogTest, AnEntryCutAnywhereIsDroppedWhole) {
  const uint8_t image[kRecordSize] = {1, 2, 3, 4};
  {
    auto log = NewLog();
    ASSERT_EQ(log->Start(), 0);
    ASSERT_EQ(log->LogChange(1, image, {Value(2, "memo 1"), Value(3, std::string(40, 'b'))}), 0);
  }
  const auto wholeSize = static_cast<int64_t>(fs::file_size(LogPath()));
  {
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0);
    ASSERT_EQ(log->LogDelete(2, image, {Value(2, "memo 2"), Value(3, std::string(1000, 'c'))}), 0);
  }
  const Bytes full = ReadDiskFile(LogPath());
  for (int64_t kept = 0; kept < static_cast<int64_t>(full.size()) - wholeSize; ++kept) {
    WriteDiskFile(LogPath(), Bytes(full.begin(), full.begin() + wholeSize + kept));
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0) << kept;
    ASSERT_EQ(log->DropTornTail(), 0) << kept;
    ASSERT_EQ(log->Position(), wholeSize) << kept;
    ASSERT_TRUE(log->ReadPrevious()) << kept;
    EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeChange) << kept;
    ASSERT_EQ(log->Values().size(), 3u) << kept;
    EXPECT_EQ(log->Values()[2].Bytes, std::string(40, 'b')) << kept;
    EXPECT_FALSE(log->ReadPrevious()) << kept;
  }
  // Whole, it is read with both values.
  WriteDiskFile(LogPath(), full);
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_EQ(log->DropTornTail(), 0);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeDelete);
  ASSERT_EQ(log->Values().size(), 3u);
  EXPECT_EQ(log->Values()[2].Bytes, std::string(1000, 'c'));
}

// A log of an older build (version 0, no end records) is still undone as it
// was written; one of a newer build is nobody's to undo here.
TEST_F(RedoLogTest, TheHeaderVersionSaysHowALogIsRead) {
  const Bytes old = {0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1, 2, 3, 4, 9, 0, 0, 0,
                     3, 1, 0, 0, 0, 'm', 6, 0, 0, 0};
  WriteDiskFile(LogPath(), old);
  {
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0);
    ASSERT_EQ(log->DropTornTail(), 0);
    EXPECT_EQ(log->Position(), static_cast<int64_t>(old.size()));
    ASSERT_TRUE(log->ReadPrevious());
    EXPECT_EQ(log->Type(), TQlbRedoLog::kTypeChange);
    EXPECT_EQ(log->Values()[0].Bytes, "m");
  }
  Bytes newer = old;
  newer[4] = 2;
  WriteDiskFile(LogPath(), newer);
  auto log = NewLog();
  EXPECT_EQ(log->OpenForUndo(), -1);
}

TEST_F(RedoLogTest, AnEndRecordOutOfPlaceIsRefused) {
  const Bytes header = {0xB0, 0xC0, 0xD0, 0xE0, 1, 0, 0, 0};
  const Bytes tails[] = {
      {5, 0, 0, 0, 0, 5, 0, 0, 0},                             // no image before it
      {0, 1, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 0, 5, 0, 0, 0},  // after an append
      {5, 0, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 0, 5, 0, 0, 0},  // twice
  };
  for (const Bytes& tail : tails) {
    Bytes file = header;
    file.insert(file.end(), tail.begin(), tail.end());
    WriteDiskFile(LogPath(), file);
    auto log = NewLog();
    ASSERT_EQ(log->OpenForUndo(), 0);
    EXPECT_THROW(log->ReadPrevious(), EQlbEngine);
  }
}

TEST_F(RedoLogTest, AnUnknownTypeIsDeliveredForTheTableToPassOver) {
  WriteDiskFile(LogPath(), {0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0, 9, 5, 0, 0, 0, 'z', 6, 0, 0, 0});
  auto log = NewLog();
  ASSERT_EQ(log->OpenForUndo(), 0);
  ASSERT_TRUE(log->ReadPrevious());
  EXPECT_EQ(log->Type(), 9);
  EXPECT_EQ(log->Number(), 5u);
  EXPECT_FALSE(log->ReadPrevious());
}

}  // namespace redo_log_test
}  // namespace qlb
