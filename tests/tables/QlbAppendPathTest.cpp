// The append path's shortcuts keep the bytes the long way wrote: a text
// column copied in one step still zero-fills what it does not use, and the
// data file's record count, stored through a page of its own, follows
// appends and removals across page ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"

namespace qlb {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(AppendPathText, TextOverAnOlderValueLeavesNoneOfItsBytes) {
  struct Case {
    const char* What;
    uint16_t Width;
    bool HasNullByte;
    std::string Text;
    bool IsNull;
    Bytes Expected;
  };
  const std::string longText(300, 'k');
  Bytes longForm(258, 0);
  longForm[0] = 3;
  longForm[2] = 'a';
  longForm[3] = 'b';
  longForm[4] = 'c';
  longForm[257] = 1;
  const Case cases[] = {
      // Length byte, the characters, zeros, then the null byte (1 = present).
      {"short form", 8, true, "xy", false, {2, 'x', 'y', 0, 0, 0, 0, 1}},
      {"short form cut", 4, false, "uvwxyz", false, {3, 'u', 'v', 'w'}},
      {"null", 8, true, "", true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one byte", 1, false, "", false, {0}},
      // A word of length, then the characters.
      {"long form", 258, true, "abc", false, longForm},
  };
  for (const Case& c : cases) {
    Bytes record(c.Width, 0xEE);  // an older, longer value
    WriteColumnString(record.data(), 0, c.Width, c.Text, c.IsNull, 5, c.HasNullByte);
    EXPECT_EQ(record, c.Expected) << c.What;
  }
}

class AppendPathDataFile : public ::testing::Test {
 protected:
  std::unique_ptr<TQlbDataFile1> Make() {
    auto storage = std::make_unique<TQlbClientStorage>(&pm, 1, &fs);
    storage->SetStorageName(u"Orders.dat");
    auto f = std::make_unique<TQlbDataFile1>(std::move(storage), [](int16_t, const std::string&) {});
    f->InfoLetterSource = [] { return u'z'; };
    return f;
  }
  Bytes RecordOf(int32_t n) const { return Bytes(static_cast<size_t>(size_), static_cast<uint8_t>(n)); }
  int32_t size_ = 0;
  qlb::testing::MemoryFileSystemFake fs;
  TQlbPageManager pm;
  TQlbNamedDefs keys;
  TQlbNamedDefs foreignKeys;
};

TEST_F(AppendPathDataFile, CountFollowsAppendsAndRemovalsAcrossPageEnds) {
  auto f = Make();
  f->SetLevel(5);
  ASSERT_EQ(f->AddColumn("A", 1, 990, 0, "", u""), 0);  // a text column: about eight records a page
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  size_ = f->RecordSize();
  ASSERT_GT(size_, 990);
  for (int32_t n = 1; n <= 40; ++n) ASSERT_EQ(f->AppendRecord(RecordOf(n).data()), n);
  // Back over two page ends, then on again: the records in between are new.
  for (int32_t n = 40; n > 22; --n) ASSERT_EQ(f->RemoveLastRecord(), 0);
  for (int32_t n = 23; n <= 30; ++n) ASSERT_EQ(f->AppendRecord(RecordOf(100 + n).data()), n);
  ASSERT_EQ(f->Flush(), 0);
  const int64_t end = f->HeaderSize() + 30LL * size_;
  f->Close();

  const Bytes file = fs.Content("Orders.dat");
  ASSERT_GE(static_cast<int64_t>(file.size()), end);
  EXPECT_LT(static_cast<int64_t>(file.size()), end + 8192) << "the pages past the end went";
  auto g = Make();
  g->Open(false, false, keys, foreignKeys);
  ASSERT_EQ(g->GetRecordCount(), 30);
  Bytes back(static_cast<size_t>(size_));
  for (int32_t n = 1; n <= 30; ++n) {
    ASSERT_EQ(g->ReadRecord(n, back.data()), 0);
    EXPECT_EQ(back, RecordOf(n <= 22 ? n : 100 + n)) << "record " << n;
  }
}

}  // namespace
}  // namespace qlb
