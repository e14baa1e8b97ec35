/*
 * Checks index files from the bytes of their stored definition up to whole protected tables.
 * Definitions are first encoded and decoded in memory against hand-built bytes, in the two layouts
 * used below level 4 and from level 4 on. The fixture then creates, fills, flushes, closes and
 * reopens index files on an in-memory file system, with a fake owner that logs access and errors
 * and a comparison that orders the keys. Several tests patch the stored bytes between closing and
 * reopening, to show which damage is refused at opening and which only when a node is read. The
 * last tests run on real files and look for key text in them.
 */
#include "tables/QlbIndexFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

// A reader over a byte vector, refusing bytes beyond it.
TQlbOwnerAreaReader ReaderOf(const std::vector<uint8_t>& bytes) {
  // The reader holds a reference to the vector, not a copy, so the vector must outlive the reader.
  // Returning false for a range past the end is how a truncated file is simulated.
  return [&bytes](size_t offset, void* destination, size_t count) {
    if (offset + count > bytes.size()) return false;
    std::memcpy(destination, bytes.data() + offset, count);
    return true;
  };
}

void PutPart(std::vector<uint8_t>& b, size_t at, uint16_t column, uint16_t length, uint8_t option) {
  // One part takes five bytes: column word, length word, option byte. Part n of a definition
  // therefore starts at 5 * (n - 1), which puts part 10 at byte 45.
  TvrMemory::PutWord(b.data(), at, column);
  TvrMemory::PutWord(b.data(), at + 2, length);
  b[at + 4] = option;
}

TQlbIndexDef ThreeParts() {
  TQlbIndexDef d;
  // The lengths add up to 21 + 4 + 4 = 29 bytes. With the four-byte record number in front, a key
  // takes 33, the key size the tests below expect.
  d.SetPart(1, 2, 21, 1);                                   // column 2, 21 bytes, String
  d.SetPart(2, 5 | TQlbIndexDef::kDescending, 4, 6);        // column 5 descending, Date
  d.SetPart(3, 1, 4, 16);                                   // column 1, LongInt
  return d;
}

// ---------------------------------------------------------------------------
// Definition

TEST(IndexDefTest, KeyLengthAndPartCountStopAtTheFirstEmptyPart) {
  TQlbIndexDef d = ThreeParts();
  d.SetPart(5, 9, 100, 1);  // beyond the gap at part 4: not part of the key
  EXPECT_EQ(d.PartCount(), 3);
  EXPECT_EQ(d.KeyLength(), 29);
  // An argument limits how many leading parts are counted: two parts give 21 + 4 = 25, and zero
  // parts give 0.
  EXPECT_EQ(d.KeyLength(2), 25);
  EXPECT_EQ(d.PartCount(2), 2);
  EXPECT_EQ(d.KeyLength(0), 0);
  EXPECT_FALSE(d.IsExpression());
  // The stored column word keeps the descending flag in its top bit, so column 5 reads as 0x8005
  // here. GetKeyPartColumn of the index file returns it without the flag.
  EXPECT_EQ(d.PartColumn(2), 0x8005);
}

TEST(IndexDefTest, ExpressionIndexHasOnePartOf256Bytes) {
  TQlbIndexDef d;
  // The length of 8 given here does not matter for the key: an expression index has a key length
  // of 256.
  d.SetPart(1, TQlbIndexDef::kExpressionColumn, 8, 2);
  d.SetExpressionText("Upper(Name)");
  EXPECT_TRUE(d.IsExpression());
  EXPECT_EQ(d.PartCount(), 1);
  EXPECT_EQ(d.KeyLength(), 256);
  // The text is kept inside the definition right after the first two parts' ten bytes: byte 10
  // holds its length, 11 for this text, and the characters follow. A one-byte length is why longer
  // texts are cut to 255.
  EXPECT_EQ(d.Bytes[10], 11);
  EXPECT_EQ(d.ExpressionText(), "Upper(Name)");
  d.SetExpressionText(std::string(300, 'x'));
  EXPECT_EQ(d.ExpressionText().size(), 255u);
}

// ---------------------------------------------------------------------------
// Owner area below level 4

TEST(IndexOwnerAreaTest, UniqueLevel3IndexWithThreePartsMatchesHandBuiltBytes) {
  TQlbIndexOwnerArea area;
  area.Definition = ThreeParts();
  area.Unique = true;
  area.Distinct = true;
  area.PartCount = 3;
  area.KeyCount = 0x01020304;
  area.KeySize = 33;

  // The short layout has a fixed size: ten parts of five bytes, one distinct byte, a four-byte key
  // count and a two-byte key size make 57.
  std::vector<uint8_t> expected(57, 0);
  PutPart(expected, 0, 2, 21, 1);
  PutPart(expected, 5, 0x8005, 4, 6);
  PutPart(expected, 10, 1, 4, 16);
  PutPart(expected, 45, 0, 0, 255);  // part 10: the unique mark
  expected[50] = 1;                  // distinct
  TvrMemory::PutUInt32(expected.data(), 51, 0x01020304);
  TvrMemory::PutWord(expected.data(), 55, 33);
  EXPECT_EQ(IndexOwnerAreaSize(3, area), 57);
  EXPECT_EQ(EncodeIndexOwnerArea(3, area), expected);

  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(3, ReaderOf(expected), back), 0);
  EXPECT_TRUE(back.Unique);
  EXPECT_TRUE(back.Distinct);
  EXPECT_FALSE(back.Expression);
  // The mark in part 10 is turned back into the Unique flag and does not count as a part, so three
  // parts come back.
  EXPECT_EQ(back.PartCount, 3);
  EXPECT_EQ(back.KeyCount, 0x01020304u);
  EXPECT_EQ(back.KeySize, 33);
  EXPECT_EQ(back.Definition.KeyLength(), 29);
  EXPECT_EQ(back.Definition.PartColumn(2), 0x8005);
}

TEST(IndexOwnerAreaTest, Level3IndexWithTenPartsIsNotUnique) {
  TQlbIndexOwnerArea area;
  // With part 10 taken by a real column there is no place left for the unique mark, so the area
  // must decode as not unique. Ten parts of 2 bytes plus the record number give the key size of
  // 24.
  for (int n = 1; n <= 10; ++n) area.Definition.SetPart(n, static_cast<uint16_t>(n), 2, 4);
  area.PartCount = 10;
  area.Distinct = false;
  area.KeyCount = 7;
  area.KeySize = 24;
  const auto bytes = EncodeIndexOwnerArea(2, area);
  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(2, ReaderOf(bytes), back), 0);
  EXPECT_FALSE(back.Unique);
  EXPECT_FALSE(back.Distinct);
  EXPECT_EQ(back.PartCount, 10);
  EXPECT_EQ(back.Definition.Bytes, area.Definition.Bytes);
}

TEST(IndexOwnerAreaTest, Level3ExpressionIndexKeepsItsTextInTheParts) {
  TQlbIndexOwnerArea area;
  area.Definition.SetPart(1, TQlbIndexDef::kExpressionColumn, 20, 1);
  area.Definition.SetExpressionText("Name+City");
  area.Expression = true;
  area.PartCount = 1;
  area.KeySize = 260;
  const auto bytes = EncodeIndexOwnerArea(3, area);
  ASSERT_EQ(bytes.size(), 57u);
  // The text overlays the bytes of parts 3 and up: length 9 at byte 10, then the characters at
  // bytes 11 to 19. The area stays 57 bytes long whatever the text.
  EXPECT_EQ(bytes[10], 9);
  EXPECT_EQ(std::string(bytes.begin() + 11, bytes.begin() + 20), "Name+City");
  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(3, ReaderOf(bytes), back), 0);
  EXPECT_TRUE(back.Expression);
  EXPECT_EQ(back.PartCount, 1);
  EXPECT_EQ(back.ExpressionText, u"Name+City");
  EXPECT_EQ(back.KeySize, 260);
}

// ---------------------------------------------------------------------------
// Owner area from level 4

TEST(IndexOwnerAreaTest, Level4PartsMatchHandBuiltBytes) {
  TQlbIndexOwnerArea area;
  area.Definition = ThreeParts();
  area.PartCount = 3;
  area.Unique = false;
  area.Distinct = false;
  area.KeyCount = 1000;
  area.KeySize = 33;

  // From level 4 the area grows with its contents: key count (4), three flag bytes, part count (2)
  // and key size (2) are 11 bytes, plus five for each part. The key size comes last, so its offset
  // moves: 9 + 15 = 24 with three parts.
  std::vector<uint8_t> expected(11 + 15, 0);
  TvrMemory::PutUInt32(expected.data(), 0, 1000);
  expected[4] = 0;  // distinct
  expected[5] = 0;  // expression
  expected[6] = 0;  // unique
  TvrMemory::PutWord(expected.data(), 7, 3);
  PutPart(expected, 9, 2, 21, 1);
  PutPart(expected, 14, 0x8005, 4, 6);
  PutPart(expected, 19, 1, 4, 16);
  TvrMemory::PutWord(expected.data(), 24, 33);
  EXPECT_EQ(IndexOwnerAreaSize(4, area), 26);
  EXPECT_EQ(EncodeIndexOwnerArea(4, area), expected);

  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(4, ReaderOf(expected), back), 0);
  EXPECT_EQ(back.KeyCount, 1000u);
  EXPECT_FALSE(back.Unique);
  EXPECT_FALSE(back.Distinct);
  EXPECT_EQ(back.PartCount, 3);
  EXPECT_EQ(back.KeySize, 33);
  EXPECT_EQ(back.Definition.Bytes, area.Definition.Bytes);
}

// An expression area takes 16 bytes plus two per character: nine leading bytes, the option, the
// length word, the text length word, the text in 16-bit units, and the key size. For 20 characters
// that is 16 + 40 = 56, with the key size at byte 54.
TEST(IndexOwnerAreaTest, Level5ExpressionIndexOf20CharactersTakes56Bytes) {
  const std::u16string text = u"@Upper(Name)+Str(Id)";
  ASSERT_EQ(text.size(), 20u);
  TQlbIndexOwnerArea area;
  area.Definition.SetPart(1, TQlbIndexDef::kExpressionColumn, 256, 1);
  area.Expression = true;
  area.Unique = true;
  area.Distinct = true;
  area.PartCount = 1;
  area.KeyCount = 5;
  area.KeySize = 260;
  area.ExpressionText = text;

  std::vector<uint8_t> expected(56, 0);
  TvrMemory::PutUInt32(expected.data(), 0, 5);
  expected[4] = 1;
  expected[5] = 1;
  expected[6] = 1;
  TvrMemory::PutWord(expected.data(), 7, 1);
  expected[9] = 1;                               // option of part 1
  TvrMemory::PutWord(expected.data(), 10, 256);  // length of part 1
  TvrMemory::PutWord(expected.data(), 12, 20);
  for (size_t i = 0; i < 20; ++i) TvrMemory::PutWord(expected.data(), 14 + 2 * i, text[i]);
  TvrMemory::PutWord(expected.data(), 54, 260);
  EXPECT_EQ(IndexOwnerAreaSize(5, area), 56);
  EXPECT_EQ(EncodeIndexOwnerArea(5, area), expected);

  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(5, ReaderOf(expected), back), 0);
  EXPECT_TRUE(back.Expression);
  EXPECT_TRUE(back.Unique);
  EXPECT_EQ(back.ExpressionText, text);
  EXPECT_TRUE(back.Definition.IsExpression());
  EXPECT_EQ(back.Definition.PartLength(1), 256);
  EXPECT_EQ(back.Definition.PartOption(1), 1);
  // The text is returned in both forms: as 16-bit characters in the area and as bytes inside the
  // definition, so that callers of either see the same expression.
  EXPECT_EQ(back.Definition.ExpressionText(), "@Upper(Name)+Str(Id)");
  EXPECT_EQ(back.KeySize, 260);
}

TEST(IndexOwnerAreaTest, Level4IndexOf256PartsRoundTrips) {
  TQlbIndexOwnerArea area;
  // 256 one-byte parts fill a key of 256 bytes, and the record number makes it 260. This is the
  // largest part count the layout accepts; 257 is refused in the next test.
  for (int n = 1; n <= 256; ++n) area.Definition.SetPart(n, static_cast<uint16_t>(n), 1, 4);
  area.PartCount = 256;
  area.KeySize = 260;
  const auto bytes = EncodeIndexOwnerArea(4, area);
  EXPECT_EQ(bytes.size(), 11u + 5 * 256);
  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(4, ReaderOf(bytes), back), 0);
  EXPECT_EQ(back.Definition.Bytes, area.Definition.Bytes);
  EXPECT_EQ(back.PartCount, 256);
}

TEST(IndexOwnerAreaTest, UnreadableOrOutOfRangeAreasAreRefused) {
  TQlbIndexOwnerArea area;
  area.Definition = ThreeParts();
  area.PartCount = 3;
  area.KeySize = 33;
  const auto good = EncodeIndexOwnerArea(4, area);

  struct Case {
    const char* Name;
    int32_t Level;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Case> cases;
  // One byte short means that the key size, the last field, cannot be read in full.
  cases.push_back({"cut short", 4, std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto tooManyParts = good;
  TvrMemory::PutWord(tooManyParts.data(), 7, 257);
  // The buffer is made long enough for 257 parts, so that the refusal comes from the count and not
  // from running out of bytes.
  tooManyParts.resize(11 + 5 * 257);
  cases.push_back({"257 parts", 4, tooManyParts});
  // Here too the bytes would suffice for the 300 characters (16 + 600), which leaves the text
  // length as the reason for the refusal.
  std::vector<uint8_t> longText(16 + 2 * 300, 0);
  longText[5] = 1;
  TvrMemory::PutWord(longText.data(), 12, 300);
  cases.push_back({"expression text of 300 units", 5, longText});
  cases.push_back({"short area cut short", 3, std::vector<uint8_t>(56, 0)});
  for (const Case& c : cases) {
    TQlbIndexOwnerArea back;
    EXPECT_EQ(DecodeIndexOwnerArea(c.Level, ReaderOf(c.Bytes), back), -2) << c.Name;
  }
}

// ---------------------------------------------------------------------------
// Index files

// Keys of the tests: u32 record number, then one u32 value part.
constexpr int32_t kKeySize = 8;

std::vector<uint8_t> Key(uint32_t record, uint32_t value) {
  // The record number comes first in the bytes although it is the last thing compared, so plain
  // byte comparison of two keys would give another order than the index has.
  std::vector<uint8_t> k(kKeySize);
  TvrMemory::PutUInt32(k.data(), 0, record);
  TvrMemory::PutUInt32(k.data(), 4, value);
  return k;
}
std::pair<uint32_t, uint32_t> Parts(const uint8_t* k) {
  return {TvrMemory::GetUInt32(k, 0), TvrMemory::GetUInt32(k, 4)};
}

// The relation's comparison as the tests need it: by the value part, then by
// record number; the flag is cleared when the parts are equal.
bool CompareKeys(void* context, const void* a, const void* b, uint8_t* flag, const void* definition) {
  // The context pointer is the counter given to SetCompare, so it must stay alive as long as the
  // index file can compare keys.
  ++*static_cast<int*>(context);
  EXPECT_NE(definition, nullptr);
  const auto [ra, va] = Parts(static_cast<const uint8_t*>(a));
  const auto [rb, vb] = Parts(static_cast<const uint8_t*>(b));
  // When the values differ the flag is left as the caller passed it. Comparing (1, 42) with (3,
  // 42) gets past this line, clears the flag and lets the record number decide; that is how an
  // insert can learn that two keys have equal parts.
  if (va != vb) return va < vb;
  *flag = 0;
  return ra < rb;
}

// Records the access brackets and error reports; can refuse access.
class OwnerFake : public IQlbIndexFileOwner {
 public:
  // Returned by BeginIndexAccess: 0 grants access, and another value becomes the result of the
  // operation that asked.
  int32_t Refuse = 0;
  std::vector<int32_t> Begins;
  std::vector<int32_t> Ends;
  std::vector<std::pair<int16_t, std::string>> Errors;
  int32_t BeginIndexAccess(int32_t flag) override {
    // The call is logged before the answer is given, so refused attempts show up in Begins as
    // well.
    Begins.push_back(flag);
    return Refuse;
  }
  void EndIndexAccess(int32_t flag) override { Ends.push_back(flag); }
  void ReportIndexError(int16_t code, const std::string& indexName) override {
    Errors.emplace_back(code, indexName);
  }
};

TQlbIndexDef OnePart() {
  TQlbIndexDef d;
  d.SetPart(1, 3, 4, 16);  // column 3, 4 bytes, LongInt
  return d;
}

class IndexFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<TQlbIndexFile> File(int32_t level, const std::string& name = "T!ByValue.ind") {
    // Each index file gets its own storage object over the shared page manager and file system. A
    // second file opened under the same name thus sees what the first one wrote, as after a
    // restart.
    auto storage = std::make_unique<TQlbClientStorage>(&pm_, 1, &fs_);
    auto f = std::make_unique<TQlbIndexFile>(std::move(storage));
    f->SetLevel(level);
    f->IndexName = "ByValue";
    f->FileName = name;
    // Owner, compare function and counter are plain pointers into the fixture. The tests hold the
    // returned file in a local variable, which is destroyed before the fixture's members are.
    f->Owner = &owner_;
    f->SetCompare(&CompareKeys, &compares_);
    return f;
  }
  std::unique_ptr<TQlbIndexFile> NewFile(int32_t level, const TQlbIndexDef& def = OnePart()) {
    auto f = File(level);
    // The definition has to be set before the file is created, since the owner area and key size
    // are written from it. EXPECT is used because gtest's ASSERT macros return without a value and
    // cannot stand in a function that returns one.
    EXPECT_EQ(f->SetDefinition(def), 0);
    EXPECT_EQ(f->CreateIndexFile(1024), 0);
    return f;
  }
  // Every key in index order, walked forwards.
  static std::vector<std::pair<uint32_t, uint32_t>> Walk(TQlbIndexFile& f) {
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    // The buffer is both input and output: FindNextKey reads the current key from it and
    // overwrites it with the next one. An error ends the loop just as the end of the index does,
    // so callers compare the list they get with the expected one.
    uint8_t* k = f.GetKeyBuffer(0);
    for (int32_t r = f.FirstKey(k); r == 0; r = f.FindNextKey(k)) keys.push_back(Parts(k));
    return keys;
  }
  static std::vector<std::pair<uint32_t, uint32_t>> WalkBack(TQlbIndexFile& f) {
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    // Uses the other key buffer, 1, and starts from the last key; the list comes out in descending
    // index order.
    uint8_t* k = f.GetKeyBuffer(1);
    for (int32_t r = f.LastKey(k); r == 0; r = f.FindPriorKey(k)) keys.push_back(Parts(k));
    return keys;
  }

  testing::MemoryFileSystemFake fs_;
  TQlbPageManager pm_;
  OwnerFake owner_;
  int compares_ = 0;
};

TEST_F(IndexFileTest, KeysRoundTripInOrderAtBothLevelLayouts) {
  // Levels 3 and 5 stand for the two owner area layouts; the rest of the loop body is the same for
  // both.
  for (int32_t level : {3, 5}) {
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    {
      auto f = NewFile(level);
      EXPECT_EQ(f->KeySize(), kKeySize);
      // Values repeat, so the record number decides between equal parts.
      for (uint32_t r = 1; r <= 600; ++r) {
        // The formula spreads 600 records over the values 0 to 210, so each value comes two or
        // three times. Value 112, for example, belongs to records 1, 212 and 423.
        const uint32_t value = (r * 7919u) % 211u;
        ASSERT_EQ(f->InsertKey(Key(r, value).data()), 0) << r;
        expected.emplace_back(r, value);
      }
      EXPECT_EQ(f->KeyCount(), 600u);
      EXPECT_FALSE(f->IsDistinct());
      ASSERT_EQ(f->Flush(true), 0);
      ASSERT_EQ(f->CloseIndexFile(), 0);
    }
    // Sorts by value, then by record number, the same order CompareKeys defines; the two must be
    // kept in step.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    auto g = File(level);
    ASSERT_EQ(g->OpenIndexFile(), 0) << level;
    EXPECT_EQ(g->KeyCount(), 600u);
    EXPECT_EQ(g->KeySize(), kKeySize);
    EXPECT_FALSE(g->IsDistinct());
    EXPECT_EQ(Walk(*g), expected) << level;
    auto back = WalkBack(*g);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, expected) << level;
    // FindKey gives the key itself, or the next greater one.
    auto probe = Key(0, 100);
    // Record number 0 is below the stored numbers, which start at 1, so the probe sorts just
    // before the first key of value 100. FindKey writes the key it found over the probe.
    ASSERT_EQ(g->FindKey(probe.data()), 0);
    const auto found = Parts(probe.data());
    EXPECT_EQ(found.second, 100u);
    EXPECT_EQ(found, *std::find_if(expected.begin(), expected.end(),
                                   [](const auto& k) { return k.second >= 100; }));
    // The greatest stored value is 210, so nothing is equal or greater and the answer is 1, not an
    // error.
    probe = Key(0, 1000);
    EXPECT_EQ(g->FindKey(probe.data()), 1);
    // Deleting every other key keeps the rest in order.
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    for (size_t i = 0; i < expected.size(); ++i) {
      // The even positions go, so 300 of the 600 keys remain, and the walk must still give them in
      // order after the nodes have shrunk.
      if (i % 2 == 0) {
        ASSERT_EQ(g->DeleteKey(Key(expected[i].first, expected[i].second).data()), 0);
      } else {
        kept.push_back(expected[i]);
      }
    }
    EXPECT_EQ(g->KeyCount(), 300u);
    EXPECT_EQ(Walk(*g), kept);
    ASSERT_EQ(g->CloseIndexFile(), 0);
  }
}

TEST_F(IndexFileTest, UniqueLevel3IndexOfThreePartsStoresTheMarkInPart10) {
  {
    auto f = File(3);
    ASSERT_EQ(f->SetDefinition(ThreeParts()), 0);
    // The unique setting is not part of the definition, so it is set separately, and before the
    // file is created, because the mark is written into the owner area at that point.
    f->SetUnique();
    ASSERT_EQ(f->CreateIndexFile(1024), 0);
    EXPECT_EQ(f->DefinitionSize(), 57);
    ASSERT_EQ(f->Flush(true), 0);
    ASSERT_EQ(f->CloseIndexFile(), 0);
  }
  std::vector<uint8_t> expected(57, 0);
  PutPart(expected, 0, 2, 21, 1);
  PutPart(expected, 5, 0x8005, 4, 6);
  PutPart(expected, 10, 1, 4, 16);
  PutPart(expected, 45, 0, 0, 255);
  expected[50] = 1;                         // distinct
  TvrMemory::PutWord(expected.data(), 55, 33);  // key size: 29 + 4
  const auto file = fs_.Content("T!ByValue.ind");
  // The owner area follows the 14-byte tree header of these levels.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 14, file.begin() + 14 + 57), expected);

  auto g = File(3);
  ASSERT_EQ(g->OpenIndexFile(), 0);
  EXPECT_TRUE(g->IsUnique());
  EXPECT_FALSE(g->IsPrimary());
  EXPECT_EQ(g->PartCount(), 3);
  EXPECT_EQ(g->KeySize(), 33);
  EXPECT_TRUE(g->IsKeyPartAscending(1));
  EXPECT_FALSE(g->IsKeyPartAscending(2));
  // The column is returned without the descending flag, which IsKeyPartAscending reports instead.
  // The definition itself still holds 0x8005.
  EXPECT_EQ(g->GetKeyPartColumn(2), 5);
  EXPECT_EQ(g->GetKeyPartLength(1), 21);
  EXPECT_EQ(g->GetKeyPartOption(3), 16);
  // Part numbers outside 1 to 256 get a fixed answer and no read outside the definition: -1 for
  // the length and 157 for the option.
  EXPECT_EQ(g->GetKeyPartLength(0), -1);
  EXPECT_EQ(g->GetKeyPartOption(257), 157);
  EXPECT_FALSE(g->IsExpressionIndex());
}

TEST_F(IndexFileTest, Level5ExpressionIndexOwnerAreaTakes56Bytes) {
  TQlbIndexDef def;
  def.SetPart(1, TQlbIndexDef::kExpressionColumn, 256, 1);
  def.SetExpressionText("@Upper(Name)+Str(Id)");
  {
    auto f = File(5);
    ASSERT_EQ(f->SetDefinition(def), 0);
    EXPECT_EQ(f->KeySize(), 260);
    EXPECT_EQ(f->ExpressionText(), u"@Upper(Name)+Str(Id)");
    ASSERT_EQ(f->CreateIndexFile(4096), 0);
    EXPECT_EQ(f->DefinitionSize(), 56);
    EXPECT_EQ(f->Tree().OwnerWord, 56);
    ASSERT_EQ(f->Flush(true), 0);
    ASSERT_EQ(f->CloseIndexFile(), 0);
  }
  const auto file = fs_.Content("T!ByValue.ind");
  // At this level the tree header is 30 bytes long and its last word gives the size of the owner
  // area that follows. Offsets inside the area are therefore written as 30 plus the offset: 12 for
  // the text length, 54 for the key size.
  EXPECT_EQ(TvrMemory::GetWord(file.data(), 28), 56);  // the owner word of the tree header
  EXPECT_EQ(TvrMemory::GetWord(file.data(), 30 + 12), 20);  // text length
  EXPECT_EQ(TvrMemory::GetWord(file.data(), 30 + 54), 260);  // key size after the text
  auto g = File(5);
  ASSERT_EQ(g->OpenIndexFile(), 0);
  EXPECT_TRUE(g->IsExpressionIndex());
  EXPECT_EQ(g->ExpressionText(), u"@Upper(Name)+Str(Id)");
  EXPECT_EQ(g->Definition().ExpressionText(), "@Upper(Name)+Str(Id)");
  EXPECT_EQ(g->PartCount(), 1);
}

TEST_F(IndexFileTest, EqualPartsWithDifferentRecordNumbersAreBothKeptAndClearDistinct) {
  auto f = NewFile(5);
  ASSERT_EQ(f->InsertKeyLocked(Key(1, 42).data()), 0);
  EXPECT_TRUE(f->IsDistinct());
  ASSERT_EQ(f->InsertKeyLocked(Key(2, 43).data()), 0);
  EXPECT_TRUE(f->IsDistinct());
  // The parts equal those of (1, 42), but the record number differs, so the key is stored and the
  // index stops being distinct. A later insert cannot set the flag again; MakeEmpty below does.
  ASSERT_EQ(f->InsertKeyLocked(Key(3, 42).data()), 0);
  EXPECT_FALSE(f->IsDistinct());
  EXPECT_EQ(f->KeyCount(), 3u);
  // The very same key (record number included) is already present.
  EXPECT_EQ(f->InsertKeyLocked(Key(3, 42).data()), 1);
  EXPECT_EQ(f->KeyCount(), 3u);
  // Value 42 comes first with records 1 and 3 in number order, then value 43, although record 3
  // was inserted last.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 42}, {3, 42}, {2, 43}};
  EXPECT_EQ(Walk(*f), expected);
  f->MakeEmpty();
  EXPECT_TRUE(f->IsDistinct());
  EXPECT_EQ(f->KeyCount(), 0u);
}

TEST_F(IndexFileTest, FindKeyOnAnEmptyIndexAnswers1WithoutAccess) {
  auto f = NewFile(4);
  // Creating the file may already have logged accesses; clearing the list makes the later check
  // speak for the four calls below.
  owner_.Begins.clear();
  auto k = Key(0, 5);
  EXPECT_EQ(f->FindKey(k.data()), 1);
  EXPECT_EQ(f->FirstKey(k.data()), 1);
  EXPECT_EQ(f->LastKey(k.data()), 1);
  EXPECT_EQ(f->DeleteKey(k.data()), 1);
  EXPECT_TRUE(owner_.Begins.empty());
  // Emptied by deletes, the tree keeps a root without keys.
  ASSERT_EQ(f->InsertKey(Key(1, 5).data()), 0);
  ASSERT_EQ(f->DeleteKey(Key(1, 5).data()), 0);
  EXPECT_EQ(f->FirstKey(k.data()), 1);
  EXPECT_EQ(f->LastKey(k.data()), 1);
  EXPECT_EQ(f->KeyCount(), 0u);
}

TEST_F(IndexFileTest, DeletingAnAbsentKeyAnswers1AndKeepsTheCount) {
  auto f = NewFile(5);
  ASSERT_EQ(f->InsertKey(Key(1, 10).data()), 0);
  // The value matches the stored key but the record number does not, and a key is only deleted
  // when both agree.
  EXPECT_EQ(f->DeleteKey(Key(2, 10).data()), 1);
  EXPECT_EQ(f->KeyCount(), 1u);
}

TEST_F(IndexFileTest, StaleKeyCountNeverWrapsBelowZero) {
  auto f = NewFile(5);
  ASSERT_EQ(f->InsertKey(Key(1, 10).data()), 0);
  // Makes the count disagree with the tree, which still holds one key. The delete must succeed and
  // stop the unsigned count at 0 instead of going round to 4,294,967,295.
  f->SetKeyCount(0);
  ASSERT_EQ(f->DeleteKey(Key(1, 10).data()), 0);
  EXPECT_EQ(f->KeyCount(), 0u);
}

TEST_F(IndexFileTest, EveryKeyOperationIsBracketedByTheOwnersAccess) {
  auto f = NewFile(5);
  owner_.Begins.clear();
  owner_.Ends.clear();
  ASSERT_EQ(f->InsertKey(Key(1, 1).data()), 0);        // the caller holds the write lock
  ASSERT_EQ(f->InsertKeyLocked(Key(2, 2).data()), 0);  // takes it
  ASSERT_EQ(f->DeleteKey(Key(2, 2).data()), 0);
  auto k = Key(0, 0);
  ASSERT_EQ(f->FindKey(k.data()), 0);
  // Key (2, 2) is gone, so nothing follows (1, 1). The answer is 1, and the call is still
  // bracketed like a successful one.
  ASSERT_EQ(f->FindNextKey(k.data()), 1);
  // In call order: InsertKey passes 0, InsertKeyLocked and DeleteKey pass 1, and the two searches
  // pass 0. Ends must repeat the same flags, so that what was begun with a flag is ended with it.
  const std::vector<int32_t> flags = {0, 1, 1, 0, 0};
  EXPECT_EQ(owner_.Begins, flags);
  EXPECT_EQ(owner_.Ends, flags);
}

TEST_F(IndexFileTest, RefusedAccessIsTheResultAndChangesNothing) {
  auto f = NewFile(5);
  // Set after the file exists, so the refusal meets the insert and not the creation.
  owner_.Refuse = -76;
  EXPECT_EQ(f->InsertKeyLocked(Key(1, 1).data()), -76);
  EXPECT_EQ(f->KeyCount(), 0u);
  owner_.Refuse = 0;
  auto k = Key(0, 0);
  EXPECT_EQ(f->FirstKey(k.data()), 1);  // still empty
}

TEST_F(IndexFileTest, DefinitionsThatTheLevelCannotHoldAreRefused) {
  TQlbIndexDef eleven;
  for (int n = 1; n <= 11; ++n) eleven.SetPart(n, static_cast<uint16_t>(n), 1, 4);
  auto f = File(3);
  ASSERT_EQ(f->SetDefinition(OnePart()), 0);
  // Below level 4 the area has room for ten parts. The refused definition must leave the earlier
  // one in force, which the part count of 1 shows.
  EXPECT_EQ(f->SetDefinition(eleven), -61);
  EXPECT_EQ(f->PartCount(), 1);  // unchanged
  auto g = File(4);
  EXPECT_EQ(g->SetDefinition(eleven), 0);
  EXPECT_EQ(g->PartCount(), 11);

  // A unique index below level 4 keeps its mark in part 10.
  TQlbIndexDef ten;
  for (int n = 1; n <= 10; ++n) ten.SetPart(n, static_cast<uint16_t>(n), 1, 4);
  auto u = File(3);
  ASSERT_EQ(u->SetDefinition(ten), 0);
  u->SetUnique();
  // SetDefinition accepts ten parts because it cannot know about uniqueness yet; the clash with
  // the mark is found when the file is created, and no file stays open.
  EXPECT_EQ(u->CreateIndexFile(1024), -61);
  EXPECT_FALSE(u->IsOpen());

  // So does an expression text: it may run up to part 9 only.
  TQlbIndexDef expr;
  expr.SetPart(1, TQlbIndexDef::kExpressionColumn, 20, 1);
  // The text starts at byte 11 and part 10 at byte 45, which leaves 45 - 11 = 34 characters. The
  // 35th would lie on the mark, hence -60, while 34 are accepted below.
  expr.SetExpressionText(std::string(35, 'x'));
  auto e = File(3);
  ASSERT_EQ(e->SetDefinition(expr), 0);
  e->SetPrimary();
  EXPECT_EQ(e->CreateIndexFile(1024), -60);
  expr.SetExpressionText(std::string(34, 'x'));
  ASSERT_EQ(e->SetDefinition(expr), 0);
  EXPECT_EQ(e->CreateIndexFile(1024), 0);
}

TEST_F(IndexFileTest, ShortDefinitionTakesTenParts) {
  TQlbIndexDef eleven;
  for (int n = 1; n <= 11; ++n) eleven.SetPart(n, static_cast<uint16_t>(n), 2, 4);
  auto f = File(3);
  // The span covers just the leading ten parts of the long definition, so the eleventh is not
  // passed on and reads as column 0. Ten parts of 2 bytes and the record number make the key size
  // of 24.
  f->SetDefinition10(std::span<const uint8_t, TQlbIndexDef::kShortSize>(eleven.Bytes.data(),
                                                                        TQlbIndexDef::kShortSize));
  EXPECT_EQ(f->PartCount(), 10);
  EXPECT_EQ(f->KeySize(), 24);
  EXPECT_EQ(f->Definition().PartColumn(11), 0);
}

TEST_F(IndexFileTest, UnusableNodeSizeIsError98) {
  auto f = File(5);
  ASSERT_EQ(f->SetDefinition(OnePart()), 0);
  // The size is checked before anything is written: the file system must not hold a file of that
  // name afterwards.
  EXPECT_EQ(f->CreateIndexFile(255), -98);
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(fs_.Find("T!ByValue.ind"), nullptr);
}

TEST_F(IndexFileTest, MissingFileFailsToOpenAndKeyOperationsAnswerMinus1) {
  auto f = File(5, "missing.ind");
  EXPECT_EQ(f->OpenIndexFile(), -2);
  EXPECT_TRUE(f->OpenFailed());
  auto k = Key(0, 0);
  // After the failed open the key operation answers -1, not the -2 of the open itself. A caller
  // that needs the cause must take it from OpenIndexFile.
  EXPECT_EQ(f->FindKey(k.data()), -1);
}

TEST_F(IndexFileTest, AClosedIndexOpensOnItsNextKeyOperation) {
  {
    auto f = NewFile(5);
    ASSERT_EQ(f->InsertKey(Key(7, 70).data()), 0);
    ASSERT_EQ(f->Flush(true), 0);
    ASSERT_EQ(f->CloseIndexFile(), 0);
    EXPECT_FALSE(f->IsOpen());
    auto k = Key(0, 0);
    // No explicit open comes before this search. FindKey opens the file itself and then finds the
    // key that was flushed before closing.
    ASSERT_EQ(f->FindKey(k.data()), 0);
    EXPECT_TRUE(f->IsOpen());
    EXPECT_EQ(Parts(k.data()), std::make_pair(7u, 70u));
    ASSERT_EQ(f->CloseIndexFile(), 0);
  }
}

TEST_F(IndexFileTest, RefreshReadsTheOwnerAreaAgain) {
  auto f = NewFile(5);
  ASSERT_EQ(f->InsertKey(Key(1, 1).data()), 0);
  ASSERT_EQ(f->Flush(true), 0);
  // Changes the count in memory only. Since the flush has already stored 1, Refresh must bring
  // that value back and drop the 99.
  f->SetKeyCount(99);
  f->Refresh();
  EXPECT_EQ(f->KeyCount(), 1u);
}

TEST_F(IndexFileTest, RefusedOpenIsTheResult) {
  { auto f = NewFile(5); ASSERT_EQ(f->Flush(true), 0); }
  auto g = File(5);
  // Refused only now, after the file has been written with access granted. The owner's code is
  // passed through unchanged and the index stays closed.
  owner_.Refuse = -87;
  EXPECT_EQ(g->OpenIndexFile(), -87);
  EXPECT_FALSE(g->IsOpen());
}

TEST(IndexKeyTest, ClearKeyKeepsTheRecordNumber) {
  auto k = Key(0x01020304, 0xFFFFFFFF);
  // Clears from byte 4 on and leaves the record number in front as it is.
  TQlbIndexFile::ClearKey(k.data(), kKeySize);
  EXPECT_EQ(Parts(k.data()), std::make_pair(0x01020304u, 0u));
  auto copy = Key(0, 0);
  TQlbIndexFile::CopyKey(copy.data(), Key(5, 6).data(), kKeySize);
  EXPECT_EQ(Parts(copy.data()), std::make_pair(5u, 6u));
  TQlbIndexDef d = ThreeParts();
  EXPECT_EQ(TQlbIndexFile::GetKeySize(d, 256), 33);
  // The second argument limits the number of parts: one part gives 21 + 4 = 25, while 256 takes in
  // the three that exist.
  EXPECT_EQ(TQlbIndexFile::GetKeySize(d, 1), 25);
}

TEST_F(IndexFileTest, OwnerAreaWithAKeySizeOtherThanTheTreesIsRefused) {
  {
    auto f = NewFile(5);
    ASSERT_EQ(f->Flush(true), 0);
    ASSERT_EQ(f->CloseIndexFile(), 0);
  }
  auto bytes = fs_.Content("T!ByValue.ind");
  // In the level 5 layout the key size follows nine leading bytes and one five-byte part, so it
  // lies at 14 in the area and 44 in the file. The tree was made with keys of 8 bytes, so 200
  // contradicts it.
  TvrMemory::PutWord(bytes.data(), 30 + 14, 200);  // key size after one part
  fs_.PutContent("T!ByValue.ind", bytes);
  auto g = File(5);
  EXPECT_EQ(g->OpenIndexFile(), -2);
  EXPECT_TRUE(g->OpenFailed());
  EXPECT_FALSE(g->IsOpen());
}

TEST_F(IndexFileTest, BrokenNodeIsReportedAsIndexDamage) {
  {
    auto f = NewFile(5);
    ASSERT_EQ(f->InsertKey(Key(1, 1).data()), 0);
    ASSERT_EQ(f->Flush(true), 0);
    ASSERT_EQ(f->CloseIndexFile(), 0);
  }
  auto bytes = fs_.Content("T!ByValue.ind");
  TvrMemory::PutWord(bytes.data(), 1024 + 4, 0xFFFF);  // node 1 claims 65,535 entries
  fs_.PutContent("T!ByValue.ind", bytes);
  auto g = File(5);
  // Opening succeeds because the damage is in a node and not in the header or owner area; it comes
  // to light when the search reads node 1.
  ASSERT_EQ(g->OpenIndexFile(), 0);
  auto k = Key(0, 0);
  EXPECT_EQ(g->FindKey(k.data()), -95);
  ASSERT_EQ(owner_.Errors.size(), 1u);
  // The owner receives the positive code 95 with the index name, while the caller gets -95.
  EXPECT_EQ(owner_.Errors[0], std::make_pair(int16_t{95}, std::string("ByValue")));
  EXPECT_EQ(g->InsertKey(Key(2, 2).data()), -95);
  EXPECT_EQ(owner_.Errors.back().first, 95);
}

// A level-3 index of two levels whose second leaf claims 65,535 entries and
// is named as the first free node: reading it, inserting next to it and
// deleting beside it all fail as damage; no key beyond the node is read.
TEST_F(IndexFileTest, ALeafCountBeyondTheMaximumIsDamageOnReadAndWritePaths) {
  {
    auto f = NewFile(3);
    // 300 keys do not fit into one leaf of a 1024-byte node, so the tree grows to at least two
    // levels and the root has children to damage.
    for (uint32_t v = 1; v <= 300; ++v) ASSERT_EQ(f->InsertKey(Key(v, v).data()), 0);
    ASSERT_EQ(f->Flush(true), 0);
    ASSERT_EQ(f->CloseIndexFile(), 0);
  }
  auto bytes = fs_.Content("T!ByValue.ind");
  const size_t node = 1024;
  ASSERT_GE(TvrMemory::GetWord(bytes.data(), 6), 2);  // height
  const uint16_t second = TvrMemory::GetWord(bytes.data(), node + 4);  // root's entry 1 child
  // Node n starts at n * 1024. At this level the entry count is the word at byte 2 of the node,
  // whereas the level 5 test above patches byte 4.
  TvrMemory::PutWord(bytes.data(), second * node + 2, 0xFFFF);
  // The last word before node 1 names the first free node. Pointing it at the damaged leaf makes
  // the delete path meet the leaf through the free list too.
  TvrMemory::PutWord(bytes.data(), node - 2, second);
  fs_.PutContent("T!ByValue.ind", bytes);

  // Ascending inserts leave leaves of 51 keys: 1..51, 52..102, 103..153, ...
  // Each path on a freshly opened file, and those that change nothing once
  // more on the same file (the node then found still selected): index
  // damage, never a read.
  using TPath = std::function<int32_t(TQlbIndexFile&)>;
  const struct {
    const char* Name;
    TPath Run;
    // False for the delete, since it may change the tree before it fails and a second run would
    // not start from the same state.
    bool Again = true;
  } paths[] = {
      {"search into the leaf", [](TQlbIndexFile& f) { auto k = Key(60, 60); return f.FindKey(k.data()); }},
      {"insert into the leaf (selected for write)", [](TQlbIndexFile& f) { return f.InsertKey(Key(1000, 60).data()); }},
      {"delete beside it (free list, siblings)",
       [](TQlbIndexFile& f) { auto k = Key(110, 110); return f.DeleteKey(k.data()); }, false},
      {"walk forward", [](TQlbIndexFile& f) {
         uint8_t* k = f.GetKeyBuffer(0);
         int32_t r = f.FirstKey(k);
         // A sound walk ends within 300 steps. The limit stops one that would keep returning keys;
         // r would then still be 0 and the check for -95 would fail.
         for (int steps = 0; r == 0 && steps <= 300; ++steps) r = f.FindNextKey(k);
         return r;
       }},
      {"walk backward", [](TQlbIndexFile& f) {
         uint8_t* k = f.GetKeyBuffer(1);
         int32_t r = f.LastKey(k);
         for (int steps = 0; r == 0 && steps <= 300; ++steps) r = f.FindPriorKey(k);
         return r;
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.Name);
    auto g = File(3);
    ASSERT_EQ(g->OpenIndexFile(), 0);
    // Dropped for each path, so that the reports checked below come from this path alone.
    owner_.Errors.clear();
    EXPECT_EQ(path.Run(*g), -95);
    if (path.Again) {
      EXPECT_EQ(path.Run(*g), -95);
    }
    ASSERT_FALSE(owner_.Errors.empty());
    for (const auto& e : owner_.Errors) EXPECT_EQ(e.first, 95);
  }
  // Ordinary runs write nothing. When the variable is set, its value is the path of the file to
  // write, and an existing file there is replaced.
  if (const char* out = std::getenv("QLB_WRITE_FUZZ_FIXTURE")) {
    // The fuzz target's corpus holds this file: a 0 byte (the file itself,
    // level 3), then the file.
    std::vector<uint8_t> input{0};
    input.insert(input.end(), bytes.begin(), bytes.end());
    std::FILE* file = std::fopen(out, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(input.data(), 1, input.size(), file);
    std::fclose(file);
  }
}

}  // namespace
}  // namespace qlb

namespace qlb {
namespace {

// A stored definition that the key size cannot hold (a fuzzed file): the
// parts of ThreeParts take 29 bytes of a 33-byte key; part 1's length is
// patched to 256 in the file. Keys would be built and compared past the key.
TEST_F(IndexFileTest, StoredPartLongerThanTheKeyIsRefusedAsDamaged) {
  struct Case {
    const char* Name;
    int32_t Level;
    size_t LengthOffset;  // part 1's length: tree header + owner area offset of the parts + 2
  };
  // Part 1's length lies at byte 41 for level 5 (30 header bytes, 9 area bytes, 2 for the column
  // word) and at byte 16 for level 3, where the parts begin the area.
  const Case cases[] = {{"level 5", 5, 30 + 9 + 2}, {"level 3", 3, 14 + 0 + 2}};
  for (const Case& c : cases) {
    {
      auto f = File(c.Level);
      ASSERT_EQ(f->SetDefinition(ThreeParts()), 0);
      ASSERT_EQ(f->CreateIndexFile(1024), 0);
      ASSERT_EQ(f->InsertKey(std::vector<uint8_t>(33, 1).data()), 0);
      ASSERT_EQ(f->Flush(true), 0);
      ASSERT_EQ(f->CloseIndexFile(), 0);
    }
    std::vector<uint8_t> bytes = fs_.Content("T!ByValue.ind");
    ASSERT_EQ(TvrMemory::GetWord(bytes.data(), c.LengthOffset), 21) << c.Name;  // as written
    {
      // Opens the untouched file first and closes it again, so the refusal below can only come
      // from the patched length.
      auto g = File(c.Level);
      ASSERT_EQ(g->OpenIndexFile(), 0) << c.Name;
    }
    // The parts would now take 256 + 4 + 4 = 264 bytes, far more than the 29 that a 33-byte key
    // has for them.
    TvrMemory::PutWord(bytes.data(), c.LengthOffset, 256);
    fs_.PutContent("T!ByValue.ind", bytes);

    auto g = File(c.Level);
    EXPECT_EQ(g->OpenIndexFile(), -95) << c.Name;
    EXPECT_FALSE(g->IsOpen()) << c.Name;
    EXPECT_TRUE(g->OpenFailed()) << c.Name;
    // The key size is the bare record number, as with no definition at all: the refused parts must
    // not be left behind half taken over.
    EXPECT_EQ(g->KeySize(), TQlbIndexFile::kRecordNumberSize) << c.Name;  // nothing taken
    EXPECT_EQ(g->InsertKey(std::vector<uint8_t>(33, 2).data()), -1) << c.Name;
  }
}

// Each part's length must fit its type; the key size agrees with the parts
// in every case, so only the type decides.
TEST_F(IndexFileTest, StoredPartLengthsAreCheckedAgainstTheirType) {
  struct Case {
    uint8_t Type;
    uint16_t Length;
    bool Fits;
  };
  // LongInt is accepted with 4 or 5 bytes and Float with 6 or 8. Memo and blob types are refused,
  // as is type 200. A string may take the full 256 bytes but not 0.
  const Case cases[] = {
      {kColumnLongInt, 4, true},   {kColumnLongInt, 5, true},    {kColumnLongInt, 3, false},
      {kColumnLongInt, 6, false},  {kColumnByte, 1, true},       {kColumnByte, 3, false},
      {kColumnSmallInt, 1, false}, {kColumnFloat, 8, true},      {kColumnFloat, 6, true},
      {kColumnFloat, 4, false},    {kColumnDate, 40, false},     {kColumnTimeStamp, 4, false},
      {kColumnGuid, 16, true},     {kColumnGuid, 8, false},      {kColumnTime, 1, false},
      {kColumnString, 256, true},  {kColumnString, 0, false},    {kColumnWideString, 1, false},
      {kColumnMemo, 4, false},     {kColumnBlob, 4, false},      {kColumnWideMemo, 4, false},
      {200, 4, false},
  };
  for (const Case& c : cases) {
    TQlbIndexDef d;
    d.SetPart(1, 3, c.Length, c.Type);
    {
      auto f = File(5);
      // Setting and creating accept the unfitting lengths too; the check belongs to opening, where
      // the definition comes from stored bytes.
      ASSERT_EQ(f->SetDefinition(d), 0);
      ASSERT_EQ(f->CreateIndexFile(4096), 0);
      ASSERT_EQ(f->CloseIndexFile(), 0);
    }
    auto g = File(5);
    EXPECT_EQ(g->OpenIndexFile(), c.Fits ? 0 : -95) << int{c.Type} << ":" << c.Length;
  }
}

// An expression's value is 256 bytes: a longer part would be written past it.
TEST_F(IndexFileTest, StoredExpressionPartLongerThanItsValueIsRefused) {
  // The limit itself passes and one byte more is refused as damage.
  for (const auto& [length, expected] : {std::pair{256, 0}, std::pair{257, -95}}) {
    TQlbIndexDef d;
    d.SetPart(1, TQlbIndexDef::kExpressionColumn, static_cast<uint16_t>(length), kColumnString);
    d.SetExpressionText("Upper(Name)");
    {
      auto f = File(5);
      ASSERT_EQ(f->SetDefinition(d), 0);
      ASSERT_EQ(f->CreateIndexFile(4096), 0);
      ASSERT_EQ(f->CloseIndexFile(), 0);
    }
    auto g = File(5);
    EXPECT_EQ(g->OpenIndexFile(), expected) << length;
  }
}

}  // namespace
}  // namespace qlb

// ---------------------------------------------------------------------------
// Index files of a protected table, in both kinds of database

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TableTestSupport.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::RegisteredSession;
using testing::TempDir;

// A distinctive text that the test looks for in the raw files; finding it there would mean that a
// key or record was stored unenciphered.
constexpr char kSecretName[] = "Quokka-Zanzibar";

// The slot of the table's index on the name (column 2).
int16_t NameIndex(TQlbTable& table) {
  for (int16_t slot = 0; slot < TQlbRelation::kIndexSlotCount; ++slot) {
    // Unused slots hold no index file and must be passed over before the file is used. The index
    // is opened before its column is asked for, because the definition comes from the stored file.
    if (table.GetIndexFile(slot) == nullptr) continue;
    if (table.IsIndexOpen(slot, true) && table.GetIndexFile(slot)->GetKeyPartColumn(1) == 2) return slot;
  }
  return -1;
}

std::string FileBytes(const std::string& path) {
  // Binary mode keeps the bytes as stored, without line end conversion. A file that cannot be
  // opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProtectedIndexTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void Open(TQlbLocalSession& session) { OpenDatabaseAt(session, DatabaseLocation(dir_.Path(), GetParam())); }
  // A Rijndael table "People" (RecordId, Name) whose primary key is the name.
  void CreatePeople(TQlbLocalSession& session) {
    std::u16string path;
    session.ResolveTablePath(u"People", path);
    TQlbTable table(session.Services());
    table.TablePath = WideToAnsi(path);
    // Keeps the trailing separator. Without any separator find_last_of gives npos, and adding 1
    // wraps to 0, so the directory becomes an empty string.
    const std::string directory = table.TablePath.substr(0, table.TablePath.find_last_of("\\/") + 1);
    table.CreateFileObjects(session.Services()->GetFileSystem(directory), 5);
    TQlbDataFile1& data = *table.DataFile();
    // Protection and password are set before CreateFiles, so that the files are enciphered from
    // their first byte of content on.
    data.SetProtectionKind(kProtectRijndael);
    data.SetPassword(u"s3cret");
    ASSERT_EQ(data.AddColumn("Id", kColumnRecordId, 1, 0, "", u""), 0);
    ASSERT_EQ(data.AddColumn("Name", kColumnString, 30, 0, "", u""), 0);
    // The braces zero the definition, so the parts after the first stay empty and end the key
    // there. Bytes 0, 2 and 4 are the low column byte, the low length byte and the type; 31 is one
    // length byte plus 30 characters.
    TQlbPrimaryKeyDef primary{};
    primary[0] = 2;  // column 2 (Name), 31 bytes, string
    primary[2] = 31;
    primary[4] = kColumnString;
    data.SetPrimaryKeyDef(primary);
    TQlbNamedDefs none;
    ASSERT_EQ(table.CreateFiles(&none, &none), 0) << session.Services()->GetErrorText();
  }

  TempDir dir_;
};

// Runs each test of the class once on a directory of files and once on a single container file,
// with the kind in the test name.
INSTANTIATE_TEST_SUITE_P(BothKinds, ProtectedIndexTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

TEST_P(ProtectedIndexTest, NoKeyTextReachesTheFilesAndAWrongPasswordReadsNoKey) {
  {
    RegisteredSession session;
    Open(*session);
    CreatePeople(*session);
    const int16_t slot = session->OpenTableByName(u"People", u"s3cret", 15, true, false);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    auto* table = dynamic_cast<TQlbTable*>(session->Relation(slot));
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
      // The record is initialised before the name is put in, so the name is not wiped and the
      // other columns have defined contents.
      ASSERT_EQ(table->InitRecord(record.data()), 0);
      table->SetColumnFromText(record.data(), 2, false, std::string(kSecretName) + std::to_string(i));
      int32_t n = 0;
      ASSERT_EQ(table->AppendRecord(record.data(), n, nullptr), 0) << session->Services()->GetErrorText();
    }
    const int16_t primary = NameIndex(*table);
    ASSERT_GE(primary, 0);
    ASSERT_TRUE(table->IsIndexOpen(primary, true));
    EXPECT_EQ(table->GetIndexFile(primary)->KeyCount(), 40u);
    // Through the deciphered tree the keys come back in name order.
    std::vector<uint8_t> key(static_cast<size_t>(table->GetIndexFile(primary)->KeySize()));
    ASSERT_EQ(table->FirstKey(primary, key.data()), 0);
    // Bytes 0 to 3 of the key are the record number, byte 4 is the length of the string and the
    // text starts at byte 5.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()) + 5, key[4]), std::string(kSecretName) + "0");
    // The table is closed before the files are searched, so that pending pages have been written
    // and the search sees the final contents.
    ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  }

  // Every byte the database holds: the directory's files, or the container.
  std::vector<std::string> files;
  if (GetParam() == DatabaseKind::kDirectory) {
    for (const auto& entry : fs::directory_iterator(dir_.Path() + "/db")) files.push_back(entry.path().string());
  } else {
    files.push_back(dir_.Path() + "/shop.qlbd");
  }
  bool sawIndex = false;
  for (const std::string& file : files) {
    // Guards the search below against passing for lack of anything to search: at least one index
    // file or the container must have been among the files.
    sawIndex = sawIndex || file.ends_with(".ind") || file.ends_with(".qlbd");
    EXPECT_EQ(FileBytes(file).find(kSecretName), std::string::npos) << file;
  }
  EXPECT_TRUE(sawIndex);

  RegisteredSession session;
  Open(*session);
  // The wrong password must fail at opening. The same session then opens the table with the right
  // one, so the failed attempt leaves nothing that blocks it.
  EXPECT_LT(session->OpenTableByName(u"People", u"wrong", 15, true, false), 0);
  const int16_t slot = session->OpenTableByName(u"People", u"s3cret", 15, true, false);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  auto* table = dynamic_cast<TQlbTable*>(session->Relation(slot));
  const int16_t primary = NameIndex(*table);
  std::vector<uint8_t> key(static_cast<size_t>(table->GetIndexFile(primary)->KeySize()));
  ASSERT_EQ(table->LastKey(primary, key.data()), 0);
  // Names sort as text, not as numbers: the one ending in 9 comes after the one ending in 39,
  // because '9' is greater than '3'. So the last of the 40 names is number 9.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()) + 5, key[4]), std::string(kSecretName) + "9");
}

}  // namespace
}  // namespace qlb
