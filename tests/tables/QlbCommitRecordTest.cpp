#include "tables/QlbCommitRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbRedoLog.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using qlb::testing::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteDiskFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two logs: one in a folder, one with the digest of no bytes.
const std::vector<TQlbCommitEntry> kEntries = {{"db/TA.tra", 77, 0x1122334455667788ull},
                                               {"TB.tra", 8, 0xCBF29CE484222325ull}};

// The record of kEntries, built by hand.
const Bytes kFixture = {
    0xB1, 0xC1, 0xD1, 0xE1,  // marker
    0x01, 0x00,              // version
    0x02, 0x00,              // two logs
    0x47, 0x00, 0x00, 0x00,  // 71 bytes in all
    0x09, 0x00, 'd', 'b', '/', 'T', 'A', '.', 't', 'r', 'a',  // name
    0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,           // size 77
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,           // digest
    0x06, 0x00, 'T', 'B', '.', 't', 'r', 'a',                 // name
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,           // size 8
    0x25, 0x23, 0x22, 0x84, 0xE4, 0x9C, 0xF2, 0xCB,           // digest
    0x98, 0x76, 0x6C, 0x1D, 0xEF, 0x07, 0x39, 0x00,           // digest of the 63 bytes before
};

TEST(CommitRecordTest, DigestIsSixtyFourBitFnv1a) {
  // Published FNV-1a 64-bit test vectors.
  EXPECT_EQ(TQlbCommitRecord::Digest("", 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(TQlbCommitRecord::Digest("a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(TQlbCommitRecord::Digest("foobar", 6), 0x85944171F73967E8ull);
  // Going on from a digest is the digest of the bytes together.
  EXPECT_EQ(TQlbCommitRecord::Digest("bar", 3, TQlbCommitRecord::Digest("foo", 3)), 0x85944171F73967E8ull);
}

TEST(CommitRecordTest, EncodesTheHandBuiltFixtureByteByByte) {
  const Bytes encoded = TQlbCommitRecord::Encode(kEntries);
  ASSERT_EQ(encoded.size(), kFixture.size());
  for (size_t i = 0; i < kFixture.size(); ++i) EXPECT_EQ(encoded[i], kFixture[i]) << "byte " << i;
  std::vector<TQlbCommitEntry> decoded;
  ASSERT_TRUE(TQlbCommitRecord::Decode(kFixture.data(), kFixture.size(), decoded));
  EXPECT_EQ(decoded, kEntries);
}

TEST(CommitRecordTest, DecodeRefusesEveryPrefixAndAnyChangedByte) {
  std::vector<TQlbCommitEntry> decoded;
  for (size_t size = 0; size < kFixture.size(); ++size) {
    EXPECT_FALSE(TQlbCommitRecord::Decode(kFixture.data(), size, decoded)) << size << " bytes";
    EXPECT_TRUE(decoded.empty());
  }
  for (size_t i = 0; i < kFixture.size(); ++i) {
    Bytes changed = kFixture;
    changed[i] ^= 0x40;
    EXPECT_FALSE(TQlbCommitRecord::Decode(changed.data(), changed.size(), decoded)) << "byte " << i;
  }
  // Whole, but naming no log.
  const Bytes none = TQlbCommitRecord::Encode({});
  EXPECT_FALSE(TQlbCommitRecord::Decode(none.data(), none.size(), decoded));
}

TEST(CommitRecordTest, FolderOfKeepsTheDelimiter) {
  EXPECT_EQ(TQlbCommitRecord::FolderOf("/a/b/TA.tra"), "/a/b/");
  EXPECT_EQ(TQlbCommitRecord::FolderOf("c:\\db\\TA.tra"), "c:\\db\\");
  EXPECT_EQ(TQlbCommitRecord::FolderOf("db!TA.tra"), "");
  EXPECT_EQ(TQlbCommitRecord::FolderOf("TA.tra"), "");
}

class CommitRecordFilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // A log file with these bytes; its entry.
  TQlbCommitEntry Log(const std::string& name, const std::string& bytes) {
    WriteDiskFile(Path(name), Bytes(bytes.begin(), bytes.end()));
    return {Path(name), static_cast<int64_t>(bytes.size()), TQlbCommitRecord::Digest(bytes.data(), bytes.size())};
  }
  std::vector<std::string> Records() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      if (entry.path().extension() == ".qcr") names.push_back(entry.path().string());
    }
    return names;
  }

  TempDir dir_;
  TvrOSFileSystem fs_;
};

TEST_F(CommitRecordFilesTest, NamesALogOnlyAsItWasWhenTheRecordWasWritten) {
  const TQlbCommitEntry a = Log("TA.tra", "header+changes of A");
  const TQlbCommitEntry b = Log("TB.tra", "header+changes of B");
  EXPECT_FALSE(TQlbCommitRecord::AnyIn(fs_, dir_.Path() + "/"));
  TQlbCommitRecord record(fs_);
  ASSERT_EQ(record.Write(dir_.Path() + "/", {a, b}), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(ReadDiskFile(record.FileName()), TQlbCommitRecord::Encode({a, b}));
  EXPECT_TRUE(TQlbCommitRecord::AnyIn(fs_, dir_.Path() + "/"));
  EXPECT_TRUE(TQlbCommitRecord::Names(fs_, a));
  EXPECT_TRUE(TQlbCommitRecord::Names(fs_, b));
  // A later log of the table under the same name, or another table's log.
  EXPECT_FALSE(TQlbCommitRecord::Names(fs_, Log("TA.tra", "header+changes of a later one")));
  EXPECT_FALSE(TQlbCommitRecord::Names(fs_, {a.LogName, a.LogSize, a.LogDigest + 1}));
  EXPECT_FALSE(TQlbCommitRecord::Names(fs_, Log("TC.tra", "header+changes of A")));
  EXPECT_EQ(record.Remove(), 0);
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(TQlbCommitRecord::Names(fs_, b));
}

TEST_F(CommitRecordFilesTest, DropFinishedKeepsARecordWithALogLeftAndOneNotWholeThatIsHeld) {
  const TQlbCommitEntry a = Log("TA.tra", "A");
  const TQlbCommitEntry b = Log("TB.tra", "B");
  TQlbCommitRecord record(fs_);
  ASSERT_EQ(record.Write(dir_.Path() + "/", {a, b}), 0);
  // Records cut short: one held, as by a commit writing it, one left by a
  // writer killed in its write.
  const Bytes whole = TQlbCommitRecord::Encode({a});
  WriteDiskFile(Path("0000000000000001.qcr"), Bytes(whole.begin(), whole.begin() + 20));
  WriteDiskFile(Path("0000000000000002.qcr"), {});
  TvrOSFileSystem writer;
  const int32_t held = writer.FileOpen(Path("0000000000000001.qcr"), platform::kOpenReadWrite | platform::kShareDenyNone);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(writer.LockRange(held, true, 0, 1));

  fs::remove(a.LogName);
  TQlbCommitRecord::DropFinished(fs_, dir_.Path() + "/");
  EXPECT_TRUE(fs::exists(record.FileName()));
  EXPECT_TRUE(fs::exists(Path("0000000000000001.qcr")));
  EXPECT_FALSE(fs::exists(Path("0000000000000002.qcr")));
  fs::remove(b.LogName);
  TQlbCommitRecord::DropFinished(fs_, dir_.Path() + "/");
  EXPECT_FALSE(fs::exists(record.FileName()));
  EXPECT_TRUE(fs::exists(Path("0000000000000001.qcr")));
  writer.UnlockRange(held, true, 0, 1);
  writer.FileClose(held);
  TQlbCommitRecord::DropFinished(fs_, dir_.Path() + "/");
  EXPECT_FALSE(fs::exists(Path("0000000000000001.qcr")));
}

// The digest the log keeps as it is written is that of its file's bytes.
TEST_F(CommitRecordFilesTest, RedoLogDigestIsThatOfItsFile) {
  TQlbRedoLog log(fs_, 4, false, Path("T.dat"), nullptr);
  ASSERT_EQ(log.Start(), 0);
  ASSERT_EQ(log.LogAppend(3), 0);
  const uint8_t image[4] = {1, 2, 3, 4};
  ASSERT_EQ(log.LogChange(2, image, {{5, "memo", u""}}), 0);
  ASSERT_EQ(log.WriteHeld(), 0);  // as a commit does before it reads the digest
  const Bytes bytes = ReadDiskFile(log.FileName());
  EXPECT_EQ(log.ContentDigest(), TQlbCommitRecord::Digest(bytes.data(), bytes.size()));
  // Read back by another object of the same file.
  log.CloseAndDelete();
  WriteDiskFile(Path("T.tra"), bytes);
  TQlbRedoLog reopened(fs_, 4, false, Path("T.dat"), nullptr);
  ASSERT_EQ(reopened.OpenForUndo(), 0);
  EXPECT_EQ(reopened.ContentDigest(), TQlbCommitRecord::Digest(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace qlb
