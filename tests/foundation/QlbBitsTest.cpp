/*
 * Checks a byte-backed bit array and a growable list of int32 ids with GoogleTest, mostly by
 * running a short sequence of calls and comparing the whole resulting contents with a literal. The
 * helpers turn either type into a plain vector, so bytes past the bit count and deleted list
 * entries show up in the comparison. In the list a deleted entry stays in place as 0, which is why
 * used and live counts are checked separately. The two types meet where set bits become list ids.
 * Save slots are shared between arrays and outlive each one, so the tests that use them depend on
 * keeping to different slot numbers.
 */
#include "foundation/QlbBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <vector>

namespace qlb {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies whole bytes, so bits set past BitCount() in the last byte are part of what the tests
// compare. An array of zero bytes gives an empty vector.
Bytes BytesOf(const TQlbBitArray& a) { return Bytes(a.Bytes(), a.Bytes() + a.ByteCount()); }

// Overwrites the raw bytes directly, without going through SetBit. The size check must come first
// because std::copy would otherwise write past the array. ASSERT_EQ needs a void function and
// leaves only this helper on failure; the calling test goes on.
void Fill(TQlbBitArray& a, const Bytes& bytes) {
  ASSERT_EQ(static_cast<size_t>(a.ByteCount()), bytes.size());
  std::copy(bytes.begin(), bytes.end(), a.Bytes());
}

// Walks up to Used(), not LiveCount(), so holes appear as 0 at their own index and a dropped
// trailing hole shows as a shorter vector.
std::vector<int32_t> Entries(const TQlbBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.Used(); ++i) out.push_back(list.GetItem(i));
  return out;
}

// Starts from capacity 0, so the first Add also exercises the initial allocation. Ids land at
// indexes 0, 1, 2 and so on in the order given, which the tests rely on when they delete by index.
TQlbBookmarkList ListOf(std::initializer_list<int32_t> ids) {
  TQlbBookmarkList list(0);
  for (int32_t id : ids) list.Add(id);
  return list;
}

// ---- TQlbBitArray ----------------------------------------------------------

TEST(TQlbBitArray, CreateGivesClearBytesForTheBitCount) {
  struct Case {
    int32_t bits;
    int32_t bytes;
  };
  // The byte count is the bit count rounded up to whole bytes: 8 bits fit in 1 byte, 9 need 2, and
  // 0 bits own no bytes.
  for (const Case& c :
       {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{13, 2}, Case{16, 2}, Case{17, 3}}) {
    TQlbBitArray a(c.bits);
    EXPECT_EQ(a.BitCount(), c.bits);
    EXPECT_EQ(a.ByteCount(), c.bytes) << c.bits;
    EXPECT_FALSE(a.ExternalBuffer());
    EXPECT_EQ(BytesOf(a), Bytes(static_cast<size_t>(c.bytes), 0)) << c.bits;
  }
}

// The last byte is masked to the bits in use: 13 bits leave 5 in byte 1, giving 0x1F, and 20 bits
// leave 4 in byte 2, giving 0x0F. With a multiple of 8 the last byte is full.
TEST(TQlbBitArray, SetAllSetsOnlyTheBitsBelowTheCountInTheLastByte) {
  struct Case {
    int32_t bits;
    Bytes expected;
  };
  const Case cases[] = {
      {16, {0xFF, 0xFF}},       {13, {0xFF, 0x1F}}, {8, {0xFF}}, {1, {0x01}}, {0, {}},
      {20, {0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    TQlbBitArray a(c.bits);
    // For 13 bits this is bit 15, inside byte 1. For 16 bits it is bit 23, outside the two bytes,
    // so the call writes nothing.
    a.SetBit(c.bits | 7);  // a stray bit past the count in the last byte is cleared by SetAll
    a.SetAll();
    EXPECT_EQ(BytesOf(a), c.expected) << c.bits;
    EXPECT_EQ(a.CountSet(), c.bits);
  }
}

// Bit i lives in byte i / 8 under mask 1 << (i % 8): bit 9 is 0x02 in byte 1 and bit 23 is 0x80 in
// byte 2.
TEST(TQlbBitArray, BitsAreLeastSignificantFirst) {
  TQlbBitArray a(24);
  a.SetBit(0);
  a.SetBit(9);
  a.SetBit(23);
  EXPECT_EQ(BytesOf(a), (Bytes{0x01, 0x02, 0x80}));
  a.ClearBit(9);
  EXPECT_EQ(BytesOf(a), (Bytes{0x01, 0x00, 0x80}));
}

TEST(TQlbBitArray, RangeIsCheckedByBytesNotByBitCount) {
  TQlbBitArray a(13);
  a.SetBit(15);  // past the count but inside byte 1
  EXPECT_TRUE(a.GetBit(15));
  EXPECT_EQ(BytesOf(a), (Bytes{0x00, 0x80}));
  EXPECT_EQ(a.CountSet(), 1);  // counted: CountSet looks at all bytes

  // Outside the bytes, and negative numbers, read false and write nothing.
  for (int32_t i : {16, 17, 1000, -1, -8, -100}) {
    a.SetBit(i);
    EXPECT_FALSE(a.GetBit(i)) << i;
  }
  EXPECT_EQ(BytesOf(a), (Bytes{0x00, 0x80}));
  a.ClearAll();
  EXPECT_EQ(BytesOf(a), (Bytes{0x00, 0x00}));
}

// Destination bytes beyond the source keep their value for every operation. Intersect therefore
// does not treat a short source as padded with zeros: {0x3C, 0xFF, 0xFF} with {0x0F} gives {0x0C,
// 0xFF, 0xFF}. Subtract clears the source's bits, so 0x07 less 0x05 is 0x02. A longer source
// neither grows the destination nor writes past it.
TEST(TQlbBitArray, SetOperationsWorkOverTheCommonBytes) {
  enum Op { kUnion, kIntersect, kSubtract, kCopy };
  struct Case {
    const char* name;
    Op op;
    Bytes destination;
    Bytes source;
    Bytes expected;
  };
  const Case cases[] = {
      {"union, shorter source", kUnion, {0x0F, 0x00, 0xAA}, {0xF0}, {0xFF, 0x00, 0xAA}},
      {"intersect, shorter source", kIntersect, {0x3C, 0xFF, 0xFF}, {0x0F}, {0x0C, 0xFF, 0xFF}},
      {"subtract, shorter source", kSubtract, {0xFF, 0xFF, 0xFF}, {0x81}, {0x7E, 0xFF, 0xFF}},
      {"copy, shorter source", kCopy, {0x11, 0x22, 0x33}, {0x44}, {0x44, 0x22, 0x33}},
      {"union, longer source", kUnion, {0x01}, {0x02, 0xFF, 0xFF}, {0x03}},
      {"intersect, longer source", kIntersect, {0x07}, {0x05, 0x00, 0x00}, {0x05}},
      {"subtract, longer source", kSubtract, {0x07}, {0x05, 0xFF, 0xFF}, {0x02}},
      {"copy, longer source", kCopy, {0x07}, {0x05, 0xFF, 0xFF}, {0x05}},
  };
  for (const Case& c : cases) {
    TQlbBitArray destination(static_cast<int32_t>(c.destination.size() * 8));
    TQlbBitArray source(static_cast<int32_t>(c.source.size() * 8));
    Fill(destination, c.destination);
    Fill(source, c.source);
    switch (c.op) {
      case kUnion:
        destination.Union(source);
        break;
      case kIntersect:
        destination.Intersect(source);
        break;
      case kSubtract:
        destination.Subtract(source);
        break;
      case kCopy:
        destination.CopyBits(source);
        break;
    }
    EXPECT_EQ(BytesOf(destination), c.expected) << c.name;
    // The source has to come out unchanged, whichever operation ran.
    EXPECT_EQ(BytesOf(source), c.source) << c.name;
  }
}

TEST(TQlbBitArray, CreateOnBufferWorksOnTheCallersBytes) {
  std::array<uint8_t, 4> buffer{0x00, 0x00, 0x00, 0x5A};
  {
    // The first argument is the highest bit index, not a count: 12 gives 13 bits in 2 bytes, and
    // -1 below gives an empty view.
    TQlbBitArray view = TQlbBitArray::CreateOnBuffer(12, buffer);
    EXPECT_TRUE(view.ExternalBuffer());
    EXPECT_EQ(view.BitCount(), 13);
    EXPECT_EQ(view.ByteCount(), 2);
    // Bits 0 and 15 become 0x01 in byte 0 and 0x80 in byte 1. Bit 16 would fall in the caller's
    // third byte, which must stay 0x00 although the buffer has room for it.
    view.SetBit(0);
    view.SetBit(15);
    view.SetBit(16);  // beyond the view's bytes
    EXPECT_EQ(view.Bytes(), buffer.data());
  }
  // The buffer outlives the view and holds what was written through it.
  EXPECT_EQ(buffer, (std::array<uint8_t, 4>{0x01, 0x80, 0x00, 0x5A}));

  TQlbBitArray none = TQlbBitArray::CreateOnBuffer(-1, buffer);
  EXPECT_EQ(none.BitCount(), 0);
  EXPECT_EQ(none.ByteCount(), 0);
  none.SetAll();
  // Still the value left by the first view; a SetAll that touched the buffer would have changed it
  // to 0xFF.
  EXPECT_EQ(buffer[0], 0x01);
}

TEST(TQlbBitArray, MoveLeavesTheSourceEmpty) {
  TQlbBitArray a(10);
  a.SetBit(3);
  TQlbBitArray b(std::move(a));
  EXPECT_TRUE(b.GetBit(3));
  EXPECT_EQ(a.ByteCount(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.GetBit(3));    // NOLINT(bugprone-use-after-move)
}

// The slot is the number modulo 16 with a result from 0 to 15 even for negatives, unlike the C++ %
// operator: -1 and -17 both mean 15, and -2 means 14, the same as 30. The numbers are 64-bit, so 1
// << 40 must reduce to 0 without being cut down first.
TEST(TQlbBitArray, SaveSlotsAreNumberedModulo16) {
  struct Case {
    int64_t save;
    int64_t load;
  };
  const Case cases[] = {{17, 1}, {16, 0}, {0, 32}, {-1, 15}, {-17, 15}, {int64_t{1} << 40, 0},
                        {30, -2}};
  // Each case writes a different pattern because several cases reuse a slot; a copy left by an
  // earlier case would otherwise let a failed save pass.
  uint8_t pattern = 1;
  for (const Case& c : cases) {
    TQlbBitArray a(16);
    a.Bytes()[0] = pattern;
    a.Bytes()[1] = static_cast<uint8_t>(~pattern);
    a.SaveToSlot(c.save);
    a.ClearAll();  // the slot holds a copy, not the array
    a.LoadFromSlot(c.load);
    EXPECT_EQ(BytesOf(a), (Bytes{pattern, static_cast<uint8_t>(~pattern)}))
        << c.save << " " << c.load;
    ++pattern;
  }
}

TEST(TQlbBitArray, LoadFromSlotCopiesTheCommonBytesOnly) {
  TQlbBitArray wide(24);
  Fill(wide, {0x12, 0x34, 0x56});
  wide.SaveToSlot(3);
  wide.SaveToSlot(3);  // replaces (and frees) the previous copy

  // The load goes into other arrays than the one that saved, so a slot belongs to no single array.
  // The shorter of copy and array sets the length: one byte here, three of five below, with 0xEE
  // and 0xDD left alone.
  TQlbBitArray narrow(8);
  narrow.LoadFromSlot(3);
  EXPECT_EQ(BytesOf(narrow), (Bytes{0x12}));

  TQlbBitArray wider(40);
  Fill(wider, {0xFF, 0xFF, 0xFF, 0xEE, 0xDD});
  wider.LoadFromSlot(3);
  EXPECT_EQ(BytesOf(wider), (Bytes{0x12, 0x34, 0x56, 0xEE, 0xDD}));
}

TEST(TQlbBitArray, LoadFromAnEmptySlotLeavesTheArrayUnchanged) {
  // Slots keep their contents between tests in the same process, so a save under any number equal
  // to 7 modulo 16, such as 23 or -9, would break this test.
  TQlbBitArray a(16);  // no test saves into slot 7
  Fill(a, {0xA5, 0x5A});
  a.LoadFromSlot(7);
  EXPECT_EQ(BytesOf(a), (Bytes{0xA5, 0x5A}));
}

// ---- TQlbBookmarkList ------------------------------------------------------

TEST(TQlbBookmarkList, DeleteLeavesHolesAndDropsTrailingOnes) {
  TQlbBookmarkList list = ListOf({5, 7, 9});
  list.Delete(1);
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{5, 0, 9}));
  EXPECT_EQ(list.Used(), 3);
  EXPECT_EQ(list.LiveCount(), 2);
  // LiveIndexOf counts live entries only: 9 sits at index 2, but just one live entry comes before
  // it.
  EXPECT_EQ(list.LiveIndexOf(9), 1);

  list.Delete(1);  // already a hole
  list.Delete(3);  // outside
  list.Delete(-1);
  EXPECT_EQ(list.LiveCount(), 2);

  // Deleting the last entry of {5, 0, 9} also drops the hole before it, so Used() falls from 3 to
  // 1 in one call.
  list.Delete(2);
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{5}));
  EXPECT_EQ(list.LiveCount(), 1);
  list.Delete(0);
  EXPECT_EQ(list.Used(), 0);
  EXPECT_EQ(list.LiveCount(), 0);
}

TEST(TQlbBookmarkList, LookupsAndNavigationSkipHoles) {
  TQlbBookmarkList list = ListOf({4, 8, 15, 16, 23});
  list.Delete(0);
  list.Delete(2);  // entries: hole, 8, hole, 16, 23
  EXPECT_EQ(list.FirstIndex(), 1);
  EXPECT_EQ(list.LastIndex(), 4);

  struct Case {
    const char* what;
    int32_t got;
    int32_t expected;
  };
  // Navigation may start on a hole but not outside the used range, where it gives -1. Passing -1
  // to NextIndex therefore does not start a walk; FirstIndex does. LiveIndexOf(0) is -1 because a
  // hole is not an id that can be found.
  const Case cases[] = {
      {"NextIndex(1)", list.NextIndex(1), 3},
      {"NextIndex(0) from a hole", list.NextIndex(0), 1},
      {"NextIndex(4)", list.NextIndex(4), -1},
      {"NextIndex(-1)", list.NextIndex(-1), -1},
      {"NextIndex(5)", list.NextIndex(5), -1},
      {"PriorIndex(3)", list.PriorIndex(3), 1},
      {"PriorIndex(1)", list.PriorIndex(1), -1},
      {"PriorIndex(2) from a hole", list.PriorIndex(2), 1},
      {"PriorIndex(5)", list.PriorIndex(5), -1},
      {"IndexOf(16)", list.IndexOf(16), 3},
      {"IndexOf(4)", list.IndexOf(4), -1},
      {"LiveIndexOf(8)", list.LiveIndexOf(8), 0},
      {"LiveIndexOf(23)", list.LiveIndexOf(23), 2},
      {"LiveIndexOf(15)", list.LiveIndexOf(15), -1},
      {"LiveIndexOf(0)", list.LiveIndexOf(0), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  TQlbBookmarkList empty(0);
  EXPECT_EQ(empty.FirstIndex(), -1);
  EXPECT_EQ(empty.LastIndex(), -1);
  EXPECT_EQ(empty.NextIndex(0), -1);
  EXPECT_EQ(empty.IndexOf(1), -1);
}

// A nonzero constructor argument does not set the capacity: 5000 still gives 1024. With 0 nothing
// is allocated until the first insertion. Growth has to carry the existing entries over, hence the
// reads at both ends.
TEST(TQlbBookmarkList, CapacityStartsAt1024ThenDoubles) {
  TQlbBookmarkList list(5000);
  EXPECT_EQ(list.Capacity(), 1024);
  for (int32_t id = 1; id <= 1024; ++id) EXPECT_EQ(list.Add(id), id - 1);
  EXPECT_EQ(list.Capacity(), 1024);
  list.Add(1025);
  EXPECT_EQ(list.Capacity(), 2048);
  EXPECT_EQ(list.GetItem(0), 1);
  EXPECT_EQ(list.GetItem(1024), 1025);

  list.SetCapacity(100);  // not above: nothing
  EXPECT_EQ(list.Capacity(), 2048);
  list.SetCapacity(3000);
  EXPECT_EQ(list.Capacity(), 3000);
  EXPECT_EQ(list.GetItem(1024), 1025);

  TQlbBookmarkList lazy(0);
  EXPECT_EQ(lazy.Capacity(), 0);
  lazy.Insert(0, 9);
  EXPECT_EQ(lazy.Capacity(), 1024);

  list.Clear();  // storage stays
  EXPECT_EQ(list.Used(), 0);
  EXPECT_EQ(list.LiveCount(), 0);
  EXPECT_EQ(list.Capacity(), 3000);
}

TEST(TQlbBookmarkList, InsertShiftsEntriesUpAndGrowsWhenFull) {
  TQlbBookmarkList list = ListOf({10, 20});
  list.Delete(0);  // hole, 20
  // Traced from {0, 20}: {5, 0, 20}, then {5, 0, 20, 30} since an index equal to Used() appends,
  // then {5, 0, 15, 20, 30}. The hole shifts like any other entry and is not reused.
  list.Insert(0, 5);
  list.Insert(3, 30);
  list.Insert(2, 15);
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{5, 0, 15, 20, 30}));
  EXPECT_EQ(list.LiveCount(), 4);

  TQlbBookmarkList full(1);
  // Fills the list exactly to its capacity with 2 to 1025, so inserting 1 in front must grow and
  // shift together. Afterwards entry i has to be i + 1 throughout.
  for (int32_t id = 1; id <= 1024; ++id) full.Add(id + 1);
  full.Insert(0, 1);
  EXPECT_EQ(full.Capacity(), 2048);
  EXPECT_EQ(full.Used(), 1025);
  for (int32_t i = 0; i < full.Used(); ++i) ASSERT_EQ(full.GetItem(i), i + 1);
}

TEST(TQlbBookmarkList, RemoveAndToggle) {
  TQlbBookmarkList list = ListOf({3, 6, 3});
  list.Remove(3);  // the first 3 only
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{0, 6, 3}));
  list.Remove(42);
  EXPECT_EQ(list.LiveCount(), 2);

  list.Toggle(6);  // present: removed
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{0, 0, 3}));
  list.Toggle(8);  // absent: added
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{0, 0, 3, 8}));
  list.Toggle(8);
  // Removing the last live id leaves only holes, and all of them are trailing, so the list becomes
  // empty.
  list.Toggle(3);
  EXPECT_EQ(list.Used(), 0);
  EXPECT_EQ(list.LiveCount(), 0);
}

// Writing through SetItem has to adjust the live count by what was there before: hole to id adds
// one, id to id changes nothing, and id to 0 takes one away and trims the end like Delete.
TEST(TQlbBookmarkList, SetItemKeepsTheLiveCountAndTheTrailingRule) {
  TQlbBookmarkList list = ListOf({1, 2, 3});
  list.Delete(1);
  list.SetItem(1, 7);  // fills a hole
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{1, 7, 3}));
  EXPECT_EQ(list.LiveCount(), 3);
  list.SetItem(0, 9);  // replaces an id
  EXPECT_EQ(list.LiveCount(), 3);
  list.SetItem(2, 0);  // a trailing hole is dropped
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{9, 7}));
  EXPECT_EQ(list.LiveCount(), 2);
}

TEST(TQlbBookmarkList, PackRemovesHolesKeepingTheOrder) {
  TQlbBookmarkList list = ListOf({9, 1, 8, 2, 7});
  list.Delete(1);
  list.Delete(3);
  list.Pack();
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{9, 8, 7}));
  EXPECT_EQ(list.LiveCount(), 3);
  list.Pack();  // no holes: unchanged
  EXPECT_EQ(Entries(list), (std::vector<int32_t>{9, 8, 7}));
}

// The source {4, 0, 6} arrives as {4, 6} and the target's old ids are gone. Self-assignment has to
// read the ids before clearing them, and it packs the list as a side effect.
TEST(TQlbBookmarkList, AssignCopiesTheIdsWithoutHoles) {
  TQlbBookmarkList source = ListOf({4, 5, 6});
  source.Delete(1);
  TQlbBookmarkList target = ListOf({100, 200});
  target.Assign(source);
  EXPECT_EQ(Entries(target), (std::vector<int32_t>{4, 6}));
  EXPECT_EQ(target.LiveCount(), 2);

  source.Assign(source);  // onto itself: keeps its ids
  EXPECT_EQ(Entries(source), (std::vector<int32_t>{4, 6}));
}

// Bit i becomes id i + 1, which keeps bit 0 apart from the 0 that marks a hole. The order comes
// from scanning the bits, not from the order they were set, and the list's previous ids are
// replaced.
TEST(TQlbBookmarkList, AssignBitsGivesRecordNumbersInAscendingOrder) {
  struct Case {
    int32_t bits;
    std::vector<int32_t> set;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {8, {0, 4}, {1, 5}},
      {13, {12, 15}, {13, 16}},  // bit 15 lies past the count but in the last byte
      {24, {23, 0, 8, 7}, {1, 8, 9, 24}},
      {16, {}, {}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    TQlbBitArray bits(c.bits);
    for (int32_t i : c.set) bits.SetBit(i);
    TQlbBookmarkList list = ListOf({77, 78});
    list.AssignBits(bits);
    EXPECT_EQ(Entries(list), c.ids) << c.bits;
    EXPECT_EQ(list.LiveCount(), static_cast<int32_t>(c.ids.size()));
  }
}

TEST(TQlbBookmarkList, SortIsAscendingWithHolesFirst) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<int32_t> holes;
  };
  // No case deletes the last entry, so no hole is trimmed and the number of holes stays equal to
  // the size of the list given here. The FirstIndex check below depends on that.
  const Case cases[] = {
      {"sorted", {1, 2, 3, 4, 5, 6}, {1, 3}},
      {"reversed", {6, 5, 4, 3, 2, 1}, {0, 4}},
      {"duplicates", {3, 1, 3, 2, 1, 3}, {2}},
      {"all equal", {7, 7, 7, 7}, {1, 2}},
      {"one", {42}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    TQlbBookmarkList list(0);
    for (int32_t id : c.ids) list.Add(id);
    for (int32_t index : c.holes) list.Delete(index);
    // Taken after the deletions, so it includes the zeros. Ids are positive, which puts the holes
    // in front: {1, 0, 3, 0, 5, 6} sorts to {0, 0, 1, 3, 5, 6}.
    std::vector<int32_t> expected = Entries(list);
    std::sort(expected.begin(), expected.end());
    const int32_t live = list.LiveCount();
    list.Sort();
    EXPECT_EQ(Entries(list), expected) << c.name;
    EXPECT_EQ(list.LiveCount(), live) << c.name;
    // An empty list is left out because its FirstIndex is -1, not the hole count of 0.
    if (list.Used() > 0) {
      EXPECT_EQ(list.FirstIndex(), static_cast<int32_t>(c.holes.size())) << c.name;
    }
  }
}

TEST(TQlbBookmarkList, SortHandlesLongOrderedAndReversedInput) {
  // Long already-ordered selections are the common case; they must neither
  // go quadratic nor recurse once per entry.
  constexpr int32_t kCount = 200000;
  for (bool reversed : {false, true}) {
    TQlbBookmarkList list(0);
    for (int32_t i = 1; i <= kCount; ++i) list.Add(reversed ? kCount + 1 - i : i);
    // One hole in the middle has to travel to the front even when the rest is already in order.
    // The ids are distinct, so the check below can demand strictly ascending values.
    list.Delete(kCount / 2);
    list.Sort();
    EXPECT_EQ(list.GetItem(0), 0);
    for (int32_t i = 1; i < list.Used(); ++i) ASSERT_LT(list.GetItem(i - 1), list.GetItem(i));
  }
}

// Every change of the entries counts, so a caller can keep what it derived
// from a list until the list changes; no two lists share a serial.
TEST(TQlbBookmarkList, EveryChangeCountsAndSerialsAreNeverShared) {
  TQlbBookmarkList list = ListOf({3, 5, 7});
  // The order matters: each step must really alter the list the previous ones left. Remove(7)
  // needs 7 still present, the two Toggle(5) calls remove and then add, Pack finds holes in {4, 0,
  // 0, 0, 9, 5}, and Sort gets the unsorted {4, 9, 5}.
  const std::function<void(TQlbBookmarkList&)> changes[] = {
      [](TQlbBookmarkList& l) { l.Add(9); },         [](TQlbBookmarkList& l) { l.Insert(0, 1); },
      [](TQlbBookmarkList& l) { l.Delete(1); },      [](TQlbBookmarkList& l) { l.Remove(7); },
      [](TQlbBookmarkList& l) { l.Toggle(5); },      [](TQlbBookmarkList& l) { l.Toggle(5); },
      [](TQlbBookmarkList& l) { l.SetItem(0, 4); },  [](TQlbBookmarkList& l) { l.Pack(); },
      [](TQlbBookmarkList& l) { l.Sort(); },         [](TQlbBookmarkList& l) { l.Assign(ListOf({2})); },
      [](TQlbBookmarkList& l) { l.Clear(); },
  };
  for (const auto& change : changes) {
    const uint64_t before = list.Changes();
    change(list);
    EXPECT_GT(list.Changes(), before);
  }
  // Reading changes nothing.
  list.Add(6);
  const uint64_t afterAdd = list.Changes();
  EXPECT_EQ(list.IndexOf(6), 0);
  EXPECT_EQ(list.NextIndex(list.FirstIndex()), -1);
  EXPECT_EQ(list.Changes(), afterAdd);

  TQlbBookmarkList other(0);
  EXPECT_NE(other.Serial(), list.Serial());
  // After a move neither side may still carry the source's old serial, by construction or by
  // assignment. Otherwise results kept under that serial could be matched to a list whose contents
  // have moved in or out.
  const uint64_t serial = list.Serial();
  TQlbBookmarkList moved(std::move(list));
  EXPECT_NE(moved.Serial(), serial);
  EXPECT_NE(list.Serial(), serial);  // NOLINT(bugprone-use-after-move): a moved-from list is empty and usable
  const uint64_t movedSerial = moved.Serial();
  other = std::move(moved);
  EXPECT_NE(other.Serial(), movedSerial);
  EXPECT_NE(moved.Serial(), movedSerial);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace qlb
