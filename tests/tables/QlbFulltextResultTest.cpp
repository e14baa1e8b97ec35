/*
 * Pins down how a fulltext result stores its hits: record n is bit n-1 of a byte array, and
 * numbers past the record count do not become hits. Small helpers build a result from record
 * numbers and read it back either as numbers or as raw bytes, so a test can also see padding bits
 * that Contains would not report. The tests combine results of different lengths, take in bit
 * arrays, and apply hits to a bookmark list by mode.
 */
#include "tables/QlbFulltextResult.h"

#include <gtest/gtest.h>

#include <vector>

namespace qlb {
namespace {

std::vector<int32_t> HitsOf(const TQlbFulltextResult& r) {
  std::vector<int32_t> out;
  // Asks Contains for 1 to GetCount, so a stray bit in the last byte's padding would not appear
  // here; Bytes is the helper that reveals it.
  for (int32_t n = 1; n <= r.GetCount(); ++n) {
    if (r.Contains(n)) out.push_back(n);
  }
  return out;
}

std::vector<int32_t> Ids(const TQlbBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.Used(); ++i) {
    // Items equal to 0 are left out, because record numbers start at 1; the others keep the order
    // of the list.
    if (list.GetItem(i) != 0) out.push_back(list.GetItem(i));
  }
  return out;
}

TQlbFulltextResult ResultWith(int32_t count, std::initializer_list<int32_t> hits) {
  TQlbFulltextResult r("", u"", count);
  for (int32_t n : hits) r.SetRecord(n);
  return r;
}

std::vector<uint8_t> Bytes(const TQlbFulltextResult& r) {
  return std::vector<uint8_t>(r.Hits().Bytes(), r.Hits().Bytes() + r.Hits().ByteCount());
}

TEST(TQlbFulltextResult, KeepsNameTextAndCount) {
  TQlbFulltextResult r("Orders", u"red & blue", 10);
  EXPECT_EQ(r.Name(), "Orders");
  EXPECT_EQ(r.SearchText(), u"red & blue");
  EXPECT_EQ(r.GetCount(), 10);
  // Ten bits round up to two bytes, which leaves six padding bits in the second.
  EXPECT_EQ(r.Hits().ByteCount(), 2);
  EXPECT_EQ(r.GetRank(), 0);
  EXPECT_TRUE(HitsOf(r).empty());
}

TEST(TQlbFulltextResult, RecordNumberNIsBitNMinusOne) {
  TQlbFulltextResult r("", u"", 10);
  EXPECT_FALSE(r.Contains(1));
  r.SetRecord(1);
  r.SetRecord(10);
  EXPECT_TRUE(r.Contains(1));
  EXPECT_TRUE(r.Contains(10));
  // Record 1 is bit 0 of byte 0 (0x01); record 10 is bit 9, which is bit 1 of byte 1 (0x02).
  EXPECT_EQ(Bytes(r), (std::vector<uint8_t>{0x01, 0x02}));
  r.ClearRecord(1);
  EXPECT_FALSE(r.Contains(1));
  EXPECT_EQ(Bytes(r), (std::vector<uint8_t>{0x00, 0x02}));
}

// Records 11..16 of a 10-record result lie in the last byte's padding: they
// do not exist and can be neither set nor reported.
TEST(TQlbFulltextResult, NumbersOutsideTheRecordsAreIgnored) {
  TQlbFulltextResult r("", u"", 10);
  for (int32_t n : {0, -1, 11, 13, 16, 17, 1000}) {
    r.SetRecord(n);
    EXPECT_FALSE(r.Contains(n)) << n;
  }
  EXPECT_EQ(Bytes(r), (std::vector<uint8_t>{0x00, 0x00}));
  r.SetAllRecords();
  EXPECT_EQ(Bytes(r), (std::vector<uint8_t>{0xFF, 0x03}));
  EXPECT_FALSE(r.Contains(11));
  r.ClearRecord(11);
  r.ClearAllRecords();
  EXPECT_TRUE(HitsOf(r).empty());
}

TEST(TQlbFulltextResult, EmptyResultHasNoRecords) {
  TQlbFulltextResult r("", u"", 0);
  r.SetRecord(1);
  r.SetAllRecords();
  EXPECT_FALSE(r.Contains(1));
  EXPECT_EQ(r.GetCount(), 0);
  TQlbBookmarkList list(0);
  // The list starts with one entry to show that replacing empties it even when the result brings
  // no hits.
  list.Add(4);
  r.ApplyToBookmarks(list, 1);
  EXPECT_TRUE(Ids(list).empty());
}

TEST(TQlbFulltextResult, IntersectClearsRecordsBeyondTheShorterResult) {
  TQlbFulltextResult big = ResultWith(20, {1, 2, 9, 16, 17, 20});
  TQlbFulltextResult small = ResultWith(10, {2, 9, 10});
  big.IntersectWith(small);
  EXPECT_EQ(HitsOf(big), (std::vector<int32_t>{2, 9}));
  // Record 2 gives 0x02 in byte 0 and record 9 gives 0x01 in byte 1. Byte 2 has no counterpart in
  // the 10-record result and must be cleared, or 17 and 20 would survive.
  EXPECT_EQ(Bytes(big), (std::vector<uint8_t>{0x02, 0x01, 0x00}));
}

TEST(TQlbFulltextResult, IntersectWithLongerResultKeepsOnlyCommonHits) {
  TQlbFulltextResult small = ResultWith(10, {1, 3, 10});
  TQlbFulltextResult big = ResultWith(20, {3, 10, 11, 20});
  small.IntersectWith(big);
  EXPECT_EQ(HitsOf(small), (std::vector<int32_t>{3, 10}));
  EXPECT_EQ(Bytes(small), (std::vector<uint8_t>{0x04, 0x02}));
}

TEST(TQlbFulltextResult, UnionAddsTheOtherHitsThatExistHere) {
  TQlbFulltextResult small = ResultWith(10, {1});
  TQlbFulltextResult big = ResultWith(20, {5, 10, 11, 12, 20});
  small.UnionWith(big);
  EXPECT_EQ(HitsOf(small), (std::vector<int32_t>{1, 5, 10}));
  EXPECT_EQ(Bytes(small), (std::vector<uint8_t>{0x11, 0x02}));  // 11 and 12 stay out of the padding

  TQlbFulltextResult wide = ResultWith(20, {20});
  wide.UnionWith(ResultWith(10, {2, 10}));
  EXPECT_EQ(HitsOf(wide), (std::vector<int32_t>{2, 10, 20}));
}

// A search's bit array may be one bit longer than the records and may carry
// bits in its own padding; neither reaches the result.
TEST(TQlbFulltextResult, BitsBeyondEitherCountNeverBecomeHits) {
  TQlbBitArray bits(11);  // bit 10 = record 11, which does not exist
  for (int32_t i : {0, 4, 9, 10, 13, 15}) bits.SetBit(i);
  TQlbFulltextResult r = ResultWith(10, {2, 3, 7});
  r.CopyFromBits(bits);
  EXPECT_EQ(HitsOf(r), (std::vector<int32_t>{1, 5, 10}));
  EXPECT_EQ(Bytes(r), (std::vector<uint8_t>{0x11, 0x02}));

  TQlbBitArray shortBits(3);
  shortBits.SetBit(0);
  shortBits.SetBit(5);  // padding of a 3-bit array: record 6 is not in it
  TQlbFulltextResult s = ResultWith(10, {1, 6, 9});
  s.CopyFromBits(shortBits);
  EXPECT_EQ(HitsOf(s), (std::vector<int32_t>{1}));

  TQlbFulltextResult t = ResultWith(10, {1, 6, 9});
  t.IntersectWithBits(shortBits);
  EXPECT_EQ(HitsOf(t), (std::vector<int32_t>{1}));
  EXPECT_EQ(Bytes(t), (std::vector<uint8_t>{0x01, 0x00}));
}

TEST(TQlbFulltextResult, ApplyToBookmarksByMode) {
  const TQlbFulltextResult hits = ResultWith(10, {5, 7});
  struct Case {
    int32_t mode;
    std::vector<int32_t> expected;
  };
  // Mode 1 replaces the list, mode 2 flips each hit (5 is present and goes, 7 is absent and
  // comes), and mode 3 removes the hits. The other values tried leave 3 and 5 alone.
  const Case cases[] = {{1, {5, 7}}, {2, {3, 7}}, {3, {3}}, {0, {3, 5}}, {4, {3, 5}}, {-1, {3, 5}}};
  for (const Case& c : cases) {
    TQlbBookmarkList list(0);
    list.Add(3);
    list.Add(5);
    hits.ApplyToBookmarks(list, c.mode);
    EXPECT_EQ(Ids(list), c.expected) << c.mode;
  }
}

TEST(TQlbFulltextResult, ReplaceVisitsHitsInRecordOrder) {
  TQlbFulltextResult r("", u"", 40);
  // Set out of order and across byte borders: 8 is the last bit of byte 0, 9 the first of byte 1.
  for (int32_t n : {40, 1, 17, 8, 9, 33}) r.SetRecord(n);
  TQlbBookmarkList list(0);
  r.ApplyToBookmarks(list, TQlbFulltextResult::kReplaceBookmarks);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{1, 8, 9, 17, 33, 40}));
}

}  // namespace
}  // namespace qlb
