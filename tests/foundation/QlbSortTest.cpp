/*
 * Tests a sorter for byte records of varying length. Add copies each record to the end of a chain,
 * Sort reorders the chain with a caller's compare function, and Next copies out the record under
 * the cursor and moves on. SaveState puts the records, cursor, compare datum and end flag aside so
 * that the same sorter can run a nested sort, and RestoreState brings them back. The two calls
 * must be paired, which the tests confirm by finding the sorter's stack empty afterwards.
 */
#include "foundation/QlbSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

// Records are "<key byte><payload...>"; only the key byte is compared.
bool KeyBefore(void* context, const void* a, const void* b, uint8_t* flag, uint32_t datum) {
  // A context, when given, is an int that counts the calls.
  if (context != nullptr) ++*static_cast<int*>(context);
  const auto ka = *static_cast<const uint8_t*>(a);
  const auto kb = *static_cast<const uint8_t*>(b);
  // Only equal keys write the flag, so a caller that wants to detect ties must set it to non-zero
  // beforehand.
  if (ka == kb) *flag = 0;
  // The datum flips the order, so tests can see it reach the function.
  return datum == 0 ? ka < kb : ka > kb;
}

void AddText(TQlbSorter& s, const std::string& r) {
  s.Add(r.data(), static_cast<int32_t>(r.size()));
}

// Reads from the cursor, not from the first record, and leaves the sorter at its end. Next is not
// told how much room there is, so the buffer has the largest record size.
std::vector<std::string> ReadAll(TQlbSorter& s) {
  std::vector<std::string> out;
  char buf[TQlbSorter::kMaxRecordSize];
  while (!s.Eof()) {
    const int32_t n = s.Next(buf);
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

// Eof tells that no record is left, while EndFlag tells that a Next has already run out. Such a
// Next returns 0 and leaves the buffer untouched.
TEST(TQlbSorter, EmptySorterIsAtEndAndNextSetsTheEndFlag) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  s.Sort(KeyBefore, nullptr);
  EXPECT_TRUE(s.Eof());
  EXPECT_FALSE(s.EndFlag());
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(s.Next(buf), 0);
  EXPECT_TRUE(s.EndFlag());
  EXPECT_EQ(buf[0], 'x');
}

TEST(TQlbSorter, OneRecordStaysTheOnlyRecord) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "k-only");
  s.Sort(KeyBefore, nullptr);
  EXPECT_EQ(ReadAll(s), std::vector<std::string>{"k-only"});
}

// The first Add puts the cursor on its record and later ones leave it there, so unsorted records
// read back in adding order.
TEST(TQlbSorter, FirstAddedRecordIsReadableBeforeSorting) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "b2");
  AddText(s, "a1");
  EXPECT_EQ(ReadAll(s), (std::vector<std::string>{"b2", "a1"}));
}

TEST(TQlbSorter, RecordsComeBackWithTheirOwnSizes) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "c-long-record");
  AddText(s, "a");
  // 1 + 300 = 301 bytes, more than a length kept in a single byte could express.
  AddText(s, std::string("b") + std::string(300, 'x'));
  AddText(s, "d12");
  s.Sort(KeyBefore, nullptr);
  const auto got = ReadAll(s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1].size(), 301u);
  EXPECT_EQ(got[2], "c-long-record");
  EXPECT_EQ(got[3], "d12");
}

TEST(TQlbSorter, EqualRecordsFollowTheDealAndMergeOrder) {
  // Dealt alternately: [1, 3] and [2]; ties favour the first chain, so the
  // order of equal records is 1, 3, 2 (fixed, though not the adding order).
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "A1");
  AddText(s, "A2");
  AddText(s, "A3");
  int calls = 0;
  // The context pointer must travel through Sort to KeyBefore for the count to rise; the exact
  // number of calls is left open.
  s.Sort(KeyBefore, &calls);
  EXPECT_EQ(ReadAll(s), (std::vector<std::string>{"A1", "A3", "A2"}));
  EXPECT_GT(calls, 0);
}

TEST(TQlbSorter, DatumReachesTheCompareFunction) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  for (const char* r : {"b", "c", "a"}) AddText(s, r);
  // Must be set before Sort. With 1, KeyBefore tests ka > kb, so the keys come out descending: c,
  // b, a.
  s.SetCompareData(1);
  s.Sort(KeyBefore, nullptr);
  EXPECT_EQ(ReadAll(s), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(TQlbSorter, RandomRecordsSortLikeTheLibrarySort) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  // The fixed seed gives the same records on each run.
  std::mt19937 rng(7);
  std::vector<std::string> records;
  for (int i = 0; i < 5000; ++i) {
    std::string r(1 + rng() % 40, '\0');
    for (char& c : r) c = static_cast<char>('a' + rng() % 26);
    records.push_back(r);
    AddText(s, r);
  }
  s.Sort(KeyBefore, nullptr);
  auto got = ReadAll(s);
  ASSERT_EQ(got.size(), records.size());
  // KeyBefore sees only the first byte, so only that order is promised. Sorting both sides in full
  // afterwards shows that no record was lost, doubled or altered.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [](const std::string& a, const std::string& b) { return a[0] < b[0]; }));
  std::sort(got.begin(), got.end());
  std::sort(records.begin(), records.end());
  EXPECT_EQ(got, records);
}

TEST(TQlbSorter, AddAfterSortAppendsAtTheEnd) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "b");
  AddText(s, "a");
  s.Sort(KeyBefore, nullptr);
  // "0" has a lower byte value than "a", yet it comes last: Add appends and does not insert in
  // order.
  AddText(s, "0");
  EXPECT_EQ(ReadAll(s), (std::vector<std::string>{"a", "b", "0"}));
}

TEST(TQlbSorter, SaveStateAndRestoreStateBracketANestedSort) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "c");
  AddText(s, "a");
  AddText(s, "b");
  s.SetCompareData(0);
  s.Sort(KeyBefore, nullptr);
  char buf[8];
  s.Next(buf);  // cursor now on "b"

  // From here the sorter is empty and ready for records of its own, while "b" and "c" are still
  // unread in the saved state.
  s.SaveState();
  EXPECT_TRUE(s.Eof());
  EXPECT_FALSE(s.EndFlag());
  s.SetCompareData(1);
  for (const char* r : {"x", "z", "y"}) AddText(s, r);
  s.Sort(KeyBefore, nullptr);
  EXPECT_EQ(ReadAll(s), (std::vector<std::string>{"z", "y", "x"}));
  // One read too many sets the nested end flag, so that RestoreState has something to undo.
  s.Next(buf);
  EXPECT_TRUE(s.EndFlag());

  s.RestoreState();
  // The datum was 1 in the nested sort and is back to 0. Reading resumes at "b", because "a" was
  // consumed before the save.
  EXPECT_EQ(s.CompareData(), 0u);
  EXPECT_FALSE(s.EndFlag());
  EXPECT_EQ(ReadAll(s), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(stack.IsEmpty());
}

// Here the flag is set before the save, so RestoreState must bring back the saved value and not
// simply clear it.
TEST(TQlbSorter, SaveStateKeepsTheEndFlag) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  char buf[4];
  s.Next(buf);
  ASSERT_TRUE(s.EndFlag());
  s.SaveState();
  s.RestoreState();
  EXPECT_TRUE(s.EndFlag());
}

TEST(TQlbSorter, ClearEmptiesTheSorter) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  AddText(s, "a");
  char buf[4];
  // The first Next takes "a" and the second runs past the end, so Clear has both a spent cursor
  // and a set flag to reset.
  s.Next(buf);
  s.Next(buf);
  s.Clear();
  EXPECT_TRUE(s.Eof());
  EXPECT_FALSE(s.EndFlag());
  AddText(s, "z");
  EXPECT_EQ(ReadAll(s), std::vector<std::string>{"z"});
}

// Records of mixed sizes, the largest among them, fill many blocks of the
// sorter's memory; a nested sort between the adds must neither free nor
// overwrite the saved records.
TEST(TQlbSorter, RecordsOfEverySizeComeBackWholeAroundANestedSort) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  std::mt19937 rng(11);
  // Random bytes include zeros, so a record survives only if it is handled by length and not as a
  // C string.
  const auto record = [&](size_t size) {
    std::string r(size, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    return r;
  };
  // Sizes on and around 8 and 16, then large ones up to the limit. 300 rounds over 12 sizes add
  // each of them 25 times.
  const size_t sizes[] = {1, 2, 7, 8, 9, 15, 16, 17, 4000, 4096, 32766, TQlbSorter::kMaxRecordSize};
  std::vector<std::string> outer;
  for (int round = 0; round < 300; ++round) {
    outer.push_back(record(sizes[static_cast<size_t>(round) % std::size(sizes)]));
    AddText(s, outer.back());
  }
  s.SaveState();
  std::vector<std::string> inner;
  for (int i = 0; i < 2000; ++i) {
    inner.push_back(record(1 + rng() % 64));
    AddText(s, inner.back());
  }
  s.Sort(KeyBefore, nullptr);
  std::vector<std::string> innerGot = ReadAll(s);
  s.RestoreState();
  // A largest record added after the restore must join the saved chain without damaging it.
  const std::string last = record(TQlbSorter::kMaxRecordSize);
  outer.push_back(last);
  AddText(s, last);

  // The outer records were never sorted, so they must match in adding order. The inner ones are
  // compared as sorted sets, since records with equal keys have no promised adding order.
  EXPECT_EQ(ReadAll(s), outer);
  std::sort(innerGot.begin(), innerGot.end());
  std::sort(inner.begin(), inner.end());
  EXPECT_EQ(innerGot, inner);
  EXPECT_TRUE(stack.IsEmpty());
}

#if defined(__SANITIZE_ADDRESS__)
// A compare that reads past its record is caught, as it was when each record
// had an allocation of its own.
bool ReadsOnePastTheRecord(void*, const void* a, const void*, uint8_t*, uint32_t) {
  // The records have three bytes, so index 3 is the first byte past the end. The volatile access
  // keeps the compiler from dropping the read.
  return static_cast<const volatile uint8_t*>(a)[3] != 0;
}

// Two records are added because a single one would need no compare. The sort runs in a child
// process, so its abort does not end the test run.
TEST(TQlbSorterDeathTest, ACompareReadingPastARecordIsReported) {
  EXPECT_DEATH(
      {
        TQlbStack stack;
        TQlbSorter s(&stack);
        AddText(s, "abc");
        AddText(s, "def");
        s.Sort(ReadsOnePastTheRecord, nullptr);
      },
      "use-after-poison|heap-buffer-overflow");
}
#endif

TEST(TQlbSorter, OversizedRecordIsRefused) {
  TQlbStack stack;
  TQlbSorter s(&stack);
  // One byte over the limit is refused, and the limit itself is accepted. The second Add uses the
  // same sorter, which shows that a refusal leaves it usable.
  std::vector<char> big(TQlbSorter::kMaxRecordSize + 1, 'a');
  EXPECT_THROW(s.Add(big.data(), static_cast<int32_t>(big.size())), EvrPreconditionFailed);
  EXPECT_NO_THROW(s.Add(big.data(), TQlbSorter::kMaxRecordSize));
}

}  // namespace
}  // namespace qlb
