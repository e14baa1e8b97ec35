// The accessor's walks over an engine table in physical, index and bookmark
// order, with ranges and filters, checked against a plain model of the rows;
// positioning by record and sequence number, counting, key search, the
// choice of an index for a condition, and the walk during an insert.
#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "AccessorTestSupport.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/vrMemory.h"
#include "tables/QlbDbContext.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Field numbers start at 1 and follow the column order given in SetUp; AddIndex and Modify take
// these numbers.
enum : int32_t { kName = 1, kNum, kGrp };
// With 40 rows the 13 names, 23 numbers and 4 groups all repeat, so every index has ties. Several
// tests use literal record numbers up to 40 and would need new values if this changed.
constexpr int32_t kRows = 40;
// As the record number in a high key this sorts after every real record with the same key value.
constexpr int32_t kUpper = 0x7FFFFFFF;

// The model's copy of one table row. Expected results come from these copies, not from the table,
// so a change made through the session does not show up here.
struct Row {
  std::string Name;
  int32_t Num;
  int32_t Grp;
};

// Rows with repeated names, numbers and groups, so that equal keys occur.
Row MakeRow(int32_t i) {
  // Record 1 gives K07, 14 and 1; record 14 has the name K07 again, because 14 * 7 = 98 leaves 7
  // modulo 13. The leading zero keeps text order equal to number order, which the name ranges rely
  // on.
  const int32_t k = (i * 7) % 13;
  return {std::string("K") + (k < 10 ? "0" : "") + std::to_string(k), (i * 37) % 23, i % 4};
}

// Each test runs on a fixture of its own, so orders, filters, bookmarks and modified records do
// not carry over from one test to the next.
class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = session_.AddTable("Rows", {{"Name", kColumnString, 10}, {"Num", kColumnLongInt}, {"Grp", kColumnLongInt}});
    ASSERT_GT(slot_, 0);
    for (int32_t i = 1; i <= kRows; ++i) {
      rows_.push_back(MakeRow(i));
      // The returned record number must be i, because the whole model assumes that record n is
      // stored in rows_[n - 1].
      ASSERT_EQ(session_.Append(slot_, {rows_.back().Name, std::to_string(rows_.back().Num),
                                        std::to_string(rows_.back().Grp)}),
                i);
    }
    byGrp_ = session_.AddIndex(slot_, "ByGrp", {{kGrp}});
    byName_ = session_.AddIndex(slot_, "ByName", {{kName}});
    byNumDown_ = session_.AddIndex(slot_, "ByNumDown", {{kNum, true}});
    accessor_ = std::make_unique<TQlbAccessor>(session_.Session(), "Test", static_cast<uint16_t>(slot_));
  }

  // Record numbers in the model's order for an index (ties by number).
  std::vector<int32_t> ModelOrder(int16_t index) const {
    std::vector<int32_t> order(kRows);
    // Starting from ascending record numbers matters: the stable sort below keeps this order among
    // equal keys, and that is how ties end up ordered by number.
    for (int32_t i = 0; i < kRows; ++i) order[static_cast<size_t>(i)] = i + 1;
    auto row = [this](int32_t n) -> const Row& { return rows_[static_cast<size_t>(n - 1)]; };
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      if (index == byGrp_) return row(a).Grp < row(b).Grp;
      if (index == byName_) return row(a).Name < row(b).Name;
      // Any index other than the first two is treated as the descending number index. Ties still
      // ascend by record: records 1 and 24 both have number 14, and 1 comes first.
      return row(a).Num > row(b).Num;
    });
    return order;
  }

  // A walk from First with Next; every SequenceNo on the way is checked (in
  // physical order the position is the record number).
  std::vector<int32_t> Forward(TQlbAccessor& a) {
    std::vector<int32_t> seen;
    TQlbResult r = a.First();
    // The size limit ends a walk that would go round forever. It stops after 41 records with r
    // still 0, and the check for -19 below then reports it.
    for (; r == 0 && seen.size() <= kRows; r = a.Next()) {
      seen.push_back(a.RecordNo());
      const int32_t position = a.Order() == kPhysicalOrder ? a.RecordNo() : static_cast<int32_t>(seen.size());
      EXPECT_EQ(a.SequenceNo(), position) << "at record " << a.RecordNo();
    }
    EXPECT_EQ(r, -19);
    return seen;
  }
  // A walk from Last with Prior, in walking order.
  std::vector<int32_t> Backward(TQlbAccessor& a, int32_t count) {
    // The count must be the number of records this walk will visit, since expected positions are
    // counted down from it: with 3 records they are 3, 2, 1. Physical order ignores it.
    std::vector<int32_t> seen;
    TQlbResult r = a.Last();
    for (; r == 0 && seen.size() <= kRows; r = a.Prior()) {
      seen.push_back(a.RecordNo());
      const int32_t position =
          a.Order() == kPhysicalOrder ? a.RecordNo() : count - static_cast<int32_t>(seen.size()) + 1;
      EXPECT_EQ(a.SequenceNo(), position) << "at record " << a.RecordNo();
    }
    EXPECT_EQ(r, -19);
    return seen;
  }
  // Takes its argument by value, so the caller's list keeps its order.
  static std::vector<int32_t> Reversed(std::vector<int32_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
  }
  // The model's records in an order that pass a test.
  std::vector<int32_t> Only(const std::vector<int32_t>& order, const std::function<bool(const Row&)>& keep) const {
    // Filtering an already ordered list keeps the order, so the result can be compared directly
    // with a walk under a range or a filter.
    std::vector<int32_t> kept;
    for (int32_t n : order) {
      if (keep(rows_[static_cast<size_t>(n - 1)])) kept.push_back(n);
    }
    return kept;
  }
  static std::vector<int32_t> Numbers() {
    std::vector<int32_t> v(kRows);
    for (int32_t i = 0; i < kRows; ++i) v[static_cast<size_t>(i)] = i + 1;
    return v;
  }
  // A key of an index from a text, with a record number.
  std::vector<uint8_t> Key(int16_t index, const std::u16string& text, int32_t recordNo) {
    TQlbTable& table = session_.Table(slot_);
    // The buffer is sized from the index itself, since key lengths differ between indexes. The
    // record number passed in becomes part of the key and decides where it falls among equal
    // values.
    std::vector<uint8_t> key(static_cast<size_t>(table.GetIndexFile(index)->KeySize()));
    EXPECT_EQ(table.KeyFromText(index, u',', text, key.data(), recordNo), 0);
    return key;
  }
  std::shared_ptr<FunctionFilter> EvenNumbers() {
    // The filter looks up the model row, not the table, so it works only while the current record
    // number is between 1 and 40. It captures the fixture and must not be called after the fixture
    // is gone.
    return std::make_shared<FunctionFilter>([this](TQlbAccessor& a) {
      return rows_[static_cast<size_t>(a.RecordNo() - 1)].Num % 2 == 0 ? 1 : 0;
    });
  }

  // The session is declared before the accessor made from it, so the accessor is destroyed first.
  AccessorSession session_;
  int16_t slot_ = 0;
  int16_t byGrp_ = -1;
  int16_t byName_ = -1;
  int16_t byNumDown_ = -1;
  // Record n is at position n - 1.
  std::vector<Row> rows_;
  std::unique_ptr<TQlbAccessor> accessor_;
};

// ---------------------------------------------------------------------------
// Walks.

TEST_F(NavigationTest, EveryOrderWalksLikeTheModelBothWays) {
  TQlbAccessor& a = *accessor_;
  // No order has been set yet, so the first two walks also show that a new accessor starts in
  // physical order.
  EXPECT_EQ(Forward(a), Numbers());
  EXPECT_EQ(Backward(a, kRows), Reversed(Numbers()));
  for (int16_t index : {byGrp_, byName_, byNumDown_}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(index)), 0);
    EXPECT_EQ(a.Order(), kIndexOrder);
    EXPECT_EQ(a.KeySize(), session_.Table(slot_).GetIndexFile(index)->KeySize());
    EXPECT_EQ(Forward(a), ModelOrder(index));
    EXPECT_EQ(Backward(a, kRows), Reversed(ModelOrder(index)));
    EXPECT_EQ(a.RecordCount(), kRows);
  }
}

TEST_F(NavigationTest, StepsPastEitherEndLeaveThePosition) {
  TQlbAccessor& a = *accessor_;
  // Here 255 stands for physical order. It is written as int16_t so that the list has a single
  // element type.
  for (int16_t index : {int16_t{255}, byName_}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(a.SetOrder(index == 255 ? kPhysicalOrder : kIndexOrder, static_cast<uint8_t>(index)), 0);
    const std::vector<int32_t> order = index == 255 ? Numbers() : ModelOrder(index);
    ASSERT_EQ(a.Last(), 0);
    EXPECT_EQ(a.Next(), -19);
    EXPECT_EQ(a.RecordNo(), order.back());
    // This step shows that the failed Next did not move off the end: had it done so, Prior would
    // land on the last record instead of the one before it.
    EXPECT_EQ(a.Prior(), 0);
    EXPECT_EQ(a.RecordNo(), order[order.size() - 2]);
    ASSERT_EQ(a.First(), 0);
    EXPECT_EQ(a.Prior(), -19);
    EXPECT_EQ(a.RecordNo(), order.front());
    EXPECT_EQ(a.SequenceNo(), 1);
    // From the cleared position a step forward is First, a step back Last.
    a.ClearPosition();
    EXPECT_EQ(a.Next(), 0);
    EXPECT_EQ(a.RecordNo(), order.front());
    a.ClearPosition();
    EXPECT_EQ(a.Prior(), 0);
    EXPECT_EQ(a.RecordNo(), order.back());
  }
}

// Uses a second table and an accessor of its own, because the fixture's table is already filled.
// RecordNo gives -1 when there is no current record.
TEST_F(NavigationTest, EmptyRelationHasNoFirstOrLast) {
  const int16_t empty = session_.AddTable("Empty", {{"Name", kColumnString, 10}});
  TQlbAccessor a(session_.Session(), "Test", static_cast<uint16_t>(empty));
  EXPECT_EQ(a.First(), -19);
  EXPECT_EQ(a.Last(), -19);
  EXPECT_EQ(a.Next(), -19);
  EXPECT_EQ(a.RecordNo(), -1);
  EXPECT_EQ(a.RecordCount(), 0);
  EXPECT_FALSE(a.HasRecord());
}

TEST_F(NavigationTest, MoveByStepsAndStopsAtTheEnd) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byGrp_)), 0);
  const std::vector<int32_t> order = ModelOrder(byGrp_);
  ASSERT_EQ(a.First(), 0);
  // From index 0 ten steps lead to order[10], and four back to order[6]. The move by 100 runs out
  // after 33 steps and stays on the last record, although it returns -19.
  EXPECT_EQ(a.MoveBy(10), 0);
  EXPECT_EQ(a.RecordNo(), order[10]);
  EXPECT_EQ(a.MoveBy(-4), 0);
  EXPECT_EQ(a.RecordNo(), order[6]);
  EXPECT_EQ(a.MoveBy(100), -19);
  EXPECT_EQ(a.RecordNo(), order.back());
  EXPECT_EQ(a.MoveBy(0), 0);
  a.ClearPosition();
  // A move by zero steps reports whether there is a current record: 0 with one, -19 without.
  EXPECT_EQ(a.MoveBy(0), -19);
}

// ---------------------------------------------------------------------------
// Positioning.

TEST_F(NavigationTest, GotoRecordAndSequenceNumbersAgreeWithTheModel) {
  TQlbAccessor& a = *accessor_;
  EXPECT_EQ(a.GotoRecord(kRows + 1), -19);
  // Of the negative numbers tried here only -1 is accepted, as the request for no record; see the
  // end of this test.
  EXPECT_EQ(a.GotoRecord(-2), -19);
  EXPECT_EQ(a.GotoRecord(0), -19);  // no insert in progress
  for (int16_t index : {int16_t{255}, byGrp_, byName_, byNumDown_}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(a.SetOrder(index == 255 ? kPhysicalOrder : kIndexOrder, static_cast<uint8_t>(index)), 0);
    const std::vector<int32_t> order = index == 255 ? Numbers() : ModelOrder(index);
    for (int32_t n : {1, 7, 23, 40, 16}) {
      ASSERT_EQ(a.GotoRecord(n), 0);
      // The distance from the start of the model's order is zero-based, sequence numbers start at
      // 1.
      const auto at = std::find(order.begin(), order.end(), n) - order.begin();
      EXPECT_EQ(a.SequenceNo(), at + 1) << "record " << n;
      EXPECT_EQ(a.RecordNo(), n);
      // In index order the key buffer carries the number of the current record; in physical order
      // that part reads 0.
      EXPECT_EQ(KeyRecord(a.KeyBuffer()), index == 255 ? 0 : n);
    }
    // From the first, the last and the current position, whichever is nearest.
    for (int32_t n : {1, 2, 39, 40, 20, 21, 19, 5, 33, 34, 12}) {
      // GotoSequenceNo returns the record number it reached, not a result code, so it is compared
      // with the model's entry.
      EXPECT_EQ(a.GotoSequenceNo(n), order[static_cast<size_t>(n - 1)]) << "position " << n;
      EXPECT_EQ(a.SequenceNo(), n);
      EXPECT_TRUE(a.HasRecord());
    }
  }
  // Going to -1 succeeds and clears the position.
  EXPECT_EQ(a.GotoRecord(-1), 0);
  EXPECT_EQ(a.RecordNo(), -1);
  EXPECT_FALSE(a.HasRecord());
}

// Numbers outside the count are clamped in index order. Bookmark order differs: there a number
// past the count gives -19.
TEST_F(NavigationTest, SequenceNoPastTheCountGoesToTheLastAndBelowOneToTheFirst) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  const std::vector<int32_t> order = ModelOrder(byName_);
  EXPECT_EQ(a.GotoSequenceNo(kRows), order.back());
  EXPECT_EQ(a.GotoSequenceNo(kRows + 5), order.back());
  EXPECT_EQ(a.GotoSequenceNo(1), order.front());
  EXPECT_EQ(a.GotoSequenceNo(-3), order.front());
}

// ---------------------------------------------------------------------------
// Ranges.

TEST_F(NavigationTest, RangeOfOneKeyValueVisitsExactlyItsRecords) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byGrp_)), 0);
  // The two keys have the same group but record numbers 1 and the largest possible one, so between
  // them they enclose every record of group 2, that is 2, 6, 10 up to 38.
  const std::vector<uint8_t> low = Key(byGrp_, u"2", 1);
  const std::vector<uint8_t> high = Key(byGrp_, u"2", kUpper);
  a.SetRange(static_cast<uint8_t>(byGrp_), low.data(), high.data());
  EXPECT_TRUE(a.HasLowBound() && a.HasHighBound());
  const std::vector<int32_t> expected = Only(ModelOrder(byGrp_), [](const Row& r) { return r.Grp == 2; });
  EXPECT_EQ(Forward(a), expected);
  EXPECT_EQ(Backward(a, static_cast<int32_t>(expected.size())), Reversed(expected));
  EXPECT_EQ(a.RecordCount(), static_cast<int32_t>(expected.size()));
  // A record of another group is outside the order.
  ASSERT_EQ(a.GotoRecord(1), 0);
  // GotoRecord does not refuse a record outside the range; HasRecord is what tells whether the
  // current record belongs to the order.
  EXPECT_FALSE(a.HasRecord());
  ASSERT_EQ(a.GotoRecord(2), 0);
  EXPECT_TRUE(a.HasRecord());
  a.ClearRange();
  EXPECT_FALSE(a.HasLowBound() || a.HasHighBound());
  EXPECT_EQ(a.RecordCount(), kRows);
}

TEST_F(NavigationTest, RangeFromTextsOnTheNameIndex) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a.SetRangeText(static_cast<uint8_t>(byName_), u"K03", u',', u"K07"), 0);
  const std::vector<int32_t> expected =
      Only(ModelOrder(byName_), [](const Row& r) { return r.Name >= "K03" && r.Name <= "K07"; });
  // Guards against a test that passes because both lists are empty.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Forward(a), expected);
  EXPECT_EQ(Backward(a, static_cast<int32_t>(expected.size())), Reversed(expected));
  // Only the low bound: everything from K10 on.
  a.ClearRange();
  ASSERT_EQ(a.SetRangeText(static_cast<uint8_t>(byName_), u"K10", u',', u""), 0);
  EXPECT_FALSE(a.HasHighBound());
  const std::vector<int32_t> tail = Only(ModelOrder(byName_), [](const Row& r) { return r.Name >= "K10"; });
  EXPECT_EQ(Forward(a), tail);
  // Sequence numbers count from the start of the range, so position 2 is the second record from
  // K10 on, not the second of the whole index.
  EXPECT_EQ(a.GotoSequenceNo(2), tail[1]);
  // A range that holds nothing.
  a.ClearRange();
  // The names end at K12, so both bounds lie beyond every key.
  ASSERT_EQ(a.SetRangeText(static_cast<uint8_t>(byName_), u"K50", u',', u"K60"), 0);
  EXPECT_EQ(a.First(), -19);
  EXPECT_EQ(a.Last(), -19);
  EXPECT_EQ(a.RecordCount(), 0);
}

TEST_F(NavigationTest, PhysicalRangeLimitsTheRecordNumbers) {
  TQlbAccessor& a = *accessor_;
  // Physical bounds are record numbers (4-byte keys).
  auto bound = [](int32_t n) {
    std::array<uint8_t, 4> key{};
    TvrMemory::PutUInt32(key.data(), 0, static_cast<uint32_t>(n));
    return key;
  };
  a.SetRange(255, bound(5).data(), bound(9).data());
  EXPECT_EQ(Forward(a), (std::vector<int32_t>{5, 6, 7, 8, 9}));
  ASSERT_EQ(a.Last(), 0);
  EXPECT_EQ(a.RecordNo(), 9);
  EXPECT_EQ(a.SequenceNo(), 9);  // the position in physical order is the number
  // Record 12 exists but lies outside 5 to 9, so the move succeeds and HasRecord is false.
  ASSERT_EQ(a.GotoRecord(12), 0);
  EXPECT_FALSE(a.HasRecord());
  // A high bound beyond the records ends at the last record.
  const std::array<uint8_t, 4> far = bound(1000);
  a.SetRange(255, nullptr, far.data());
  ASSERT_EQ(a.Last(), 0);
  EXPECT_EQ(a.RecordNo(), kRows);
  // A low bound beyond the records starts nothing.
  a.SetRange(255, far.data(), nullptr);
  EXPECT_EQ(a.First(), -19);
  // As text.
  a.ClearRange();
  // In physical order the text is read as a record number.
  ASSERT_EQ(a.SetRangeText(255, u"38", u',', u""), 0);
  EXPECT_EQ(Forward(a), (std::vector<int32_t>{38, 39, 40}));
}

// ---------------------------------------------------------------------------
// Filters.

TEST_F(NavigationTest, FilterSkipsRejectedRecordsInEveryOrder) {
  TQlbAccessor& a = *accessor_;
  // The filter stays in place through the SetOrder calls below, so it is set only once.
  a.ExchangeFilter(EvenNumbers());
  auto even = [](const Row& r) { return r.Num % 2 == 0; };
  EXPECT_EQ(Forward(a), Only(Numbers(), even));  // SequenceNo is the record number here
  for (int16_t index : {byGrp_, byName_, byNumDown_}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(index)), 0);
    const std::vector<int32_t> expected = Only(ModelOrder(index), even);
    EXPECT_EQ(Forward(a), expected);
    // In index order the positions count accepted records only, which is why the size of the
    // filtered list is the right count.
    EXPECT_EQ(Backward(a, static_cast<int32_t>(expected.size())), Reversed(expected));
  }
}

TEST_F(NavigationTest, FilterThatRejectsTheFirstRecordsStartsAtTheFirstAccepted) {
  TQlbAccessor& a = *accessor_;
  a.ExchangeFilter(std::make_shared<FunctionFilter>([](TQlbAccessor& x) { return x.RecordNo() >= 5 ? 1 : 0; }));
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.RecordNo(), 5);
  ASSERT_EQ(a.Last(), 0);
  EXPECT_EQ(a.RecordNo(), kRows);
  ASSERT_EQ(a.GotoRecord(6), 0);
  // From 6 this reaches 5, the first accepted record. The next Prior passes 4, 3, 2 and 1, all
  // rejected, so unlike a step past the end without a filter it does change the position.
  EXPECT_EQ(a.Prior(), 0);
  EXPECT_EQ(a.Prior(), -19);
  EXPECT_EQ(a.RecordNo(), 1);  // the walk ends on the last record it reached
}

TEST_F(NavigationTest, FilterAndRangeTogether) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a.SetRangeText(static_cast<uint8_t>(byName_), u"K02", u',', u"K09"), 0);
  a.ExchangeFilter(EvenNumbers());
  const std::vector<int32_t> expected = Only(ModelOrder(byName_), [](const Row& r) {
    return r.Num % 2 == 0 && r.Name >= "K02" && r.Name <= "K09";
  });
  // Makes sure that the range and the filter together leave enough records for the walks to mean
  // something.
  ASSERT_GT(expected.size(), 2u);
  EXPECT_EQ(Forward(a), expected);
  EXPECT_EQ(Backward(a, static_cast<int32_t>(expected.size())), Reversed(expected));
  EXPECT_EQ(a.RecordCount(), static_cast<int32_t>(expected.size()));
}

TEST_F(NavigationTest, OrderOnAMissingIndexIsRefused) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  // Only three indexes were added, so 40 does not exist. The refusal must leave the earlier order
  // and index number as they were.
  EXPECT_EQ(a.SetOrder(kIndexOrder, 40), -6);
  EXPECT_EQ(a.Order(), kIndexOrder);
  EXPECT_EQ(a.IndexNo(), byName_);
  // Mode 0, or index 255, is physical order.
  ASSERT_EQ(a.SetOrder(kPhysicalOrder, static_cast<uint8_t>(byName_)), 0);
  EXPECT_EQ(a.Order(), kPhysicalOrder);
  ASSERT_EQ(a.SetOrder(kIndexOrder, 255), 0);
  EXPECT_EQ(a.Order(), kPhysicalOrder);
}

TEST_F(NavigationTest, RecordCountWithAFilterCountsAcceptedAndKeepsThePosition) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a.GotoRecord(17), 0);
  // The key is copied before counting, because KeyBuffer points into the accessor and the count
  // has to visit records to ask the filter.
  const std::vector<uint8_t> key(a.KeyBuffer(), a.KeyBuffer() + a.KeySize());
  auto filter = EvenNumbers();
  a.ExchangeFilter(filter);
  // The depth is compared after the count, so anything the count pushes on the stack has to be
  // popped again.
  const size_t depth = session_.Services().Stack().Depth();
  EXPECT_EQ(a.RecordCount(), static_cast<int32_t>(Only(Numbers(), [](const Row& r) { return r.Num % 2 == 0; }).size()));
  // Shows that the count really asked the filter and did not just take the table's total.
  EXPECT_GT(filter->Calls, 0);
  EXPECT_EQ(a.RecordNo(), 17);
  EXPECT_EQ(std::vector<uint8_t>(a.KeyBuffer(), a.KeyBuffer() + a.KeySize()), key);
  EXPECT_EQ(session_.Services().Stack().Depth(), depth);
  // Exchanging hands back the filter that was set before, so a caller can put it back later.
  EXPECT_EQ(a.ExchangeFilter(nullptr), filter);
}

TEST_F(NavigationTest, FilterThatRejectsEverythingEndsTheWalk) {
  TQlbAccessor& a = *accessor_;
  // The result is not a plain truth value: 0x80 is nonzero and still rejects the record.
  a.ExchangeFilter(std::make_shared<FunctionFilter>([](TQlbAccessor&) { return 0x80; }));  // masked to 0
  EXPECT_EQ(a.First(), -19);
  EXPECT_EQ(a.Last(), -19);
  EXPECT_EQ(a.RecordCount(), 0);
}

TEST_F(NavigationTest, FilterErrorEndsTheWalkWithItsCode) {
  TQlbAccessor& a = *accessor_;
  a.ExchangeFilter(std::make_shared<FunctionFilter>([](TQlbAccessor& x) -> int32_t {
    // Records 1 and 2 pass, so the second Next meets the error. It comes back as the negated code,
    // -44, instead of leaving Next as an exception.
    if (x.RecordNo() == 3) RaiseEngineError(44, u"bad");
    return 1;
  }));
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.Next(), 0);
  EXPECT_EQ(a.Next(), -44);
}

// ---------------------------------------------------------------------------
// Bookmarks.

TEST_F(NavigationTest, BookmarkOrderFollowsTheListAndSkipsHoles) {
  TQlbAccessor& a = *accessor_;
  // The numbers are added out of order on purpose, so that a walk in list order differs from one
  // in record order.
  for (int32_t n : {7, 3, 12, 5}) a.Bookmarks().Add(n);
  a.Bookmarks().Delete(1);  // 7, hole, 12, 5
  ASSERT_EQ(a.GotoRecord(20), 0);
  ASSERT_EQ(a.SetOrder(kBookmarkOrder, 255), 0);
  // Not bookmarked: the first bookmarked record becomes current.
  EXPECT_EQ(a.RecordNo(), 7);
  EXPECT_EQ(a.Order(), kBookmarkOrder);
  EXPECT_EQ(Forward(a), (std::vector<int32_t>{7, 12, 5}));
  EXPECT_EQ(Backward(a, 3), (std::vector<int32_t>{5, 12, 7}));
  EXPECT_EQ(a.RecordCount(), 3);
  // The hole takes no sequence number: 12 is third in the list but second in the order.
  EXPECT_EQ(a.GotoSequenceNo(2), 12);
  EXPECT_EQ(a.GotoSequenceNo(4), -19);
  // Index 254 asks for bookmark order too; a bookmarked record stays.
  ASSERT_EQ(a.SetOrder(kPhysicalOrder, 255), 0);
  ASSERT_EQ(a.GotoRecord(5), 0);
  ASSERT_EQ(a.SetOrder(kPhysicalOrder, TQlbAccessor::kBookmarkIndex), 0);
  EXPECT_EQ(a.RecordNo(), 5);
  // Records 7, 12 and 5 count as 1, 2 and 3.
  EXPECT_EQ(a.SequenceNo(), 3);
  ASSERT_EQ(a.GotoRecord(1), 0);
  EXPECT_FALSE(a.HasRecord());
  // A record without a bookmark can be current, but its position is reported as -2.
  EXPECT_EQ(a.SequenceNo(), -2);
  // A filter counts too.
  a.ExchangeFilter(EvenNumbers());
  // The numbers of records 7, 12 and 5 are 6, 7 and 1, so only record 7 is accepted and the count
  // is 1.
  const auto even = Only({7, 12, 5}, [](const Row& r) { return r.Num % 2 == 0; });
  EXPECT_EQ(a.RecordCount(), static_cast<int32_t>(even.size()));
}

TEST_F(NavigationTest, SortedBookmarksWalkInRecordOrder) {
  TQlbAccessor& a = *accessor_;
  for (int32_t n : {30, 4, 17, 9}) a.Bookmarks().Add(n);
  // Changing to bookmark order makes the first bookmarked record, 30, current; the check after the
  // sort depends on that.
  ASSERT_EQ(a.SetOrder(kBookmarkOrder, 255), 0);
  EXPECT_EQ(a.SortBookmarks(""), 0);
  EXPECT_EQ(a.SequenceNo(), 4);  // record 30, recomputed after the sort
  EXPECT_EQ(Forward(a), (std::vector<int32_t>{4, 9, 17, 30}));
  // Emptied bookmarks leave no position.
  a.ClearBookmarks();
  // The accessor is still in bookmark order, so with an empty list First finds nothing although
  // the table has rows.
  EXPECT_EQ(a.RecordNo(), -1);
  EXPECT_EQ(a.First(), -19);
}

// ---------------------------------------------------------------------------
// Key search.

TEST_F(NavigationTest, FindKeyTextFindsTheFirstRecordAtOrAfterTheKey) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  const std::vector<int32_t> order = ModelOrder(byName_);
  // The result of the search is dereferenced without a check, so the name must not be greater than
  // K12, the highest in the model.
  auto firstWith = [&](const std::string& name) {
    return *std::find_if(order.begin(), order.end(),
                         [&](int32_t n) { return rows_[static_cast<size_t>(n - 1)].Name >= name; });
  };
  // ExactAfter is compared only when a record is expected; for the cases with 0 its value has no
  // effect.
  struct Case {
    std::u16string Text;
    bool Exact;
    int32_t Expected;  // 0: none
    bool ExactAfter;
  };
  const Case cases[] = {
      {u"K05", true, firstWith("K05"), true},
      {u"K05", false, firstWith("K05"), true},
      {u"K055", false, firstWith("K06"), false},  // between keys: the next one, not equal
      {u"K055", true, 0, true},                   // exact: nothing equals
      {u"K99", false, 0, false},                  // beyond every key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()) + (c.Exact ? " exact" : ""));
    // Starts from record 33, whose name is K10 and which no case expects to find, so a search that
    // fails can be seen to leave the position alone.
    ASSERT_EQ(a.GotoRecord(33), 0);
    // Record number 0 sorts before every real record with the same name, so the search meets the
    // first of them.
    const std::vector<uint8_t> key = Key(byName_, c.Text, 0);
    // The flag works both ways: on entry it asks for an equal key, on return it tells whether the
    // key found is equal.
    bool exact = c.Exact;
    EXPECT_EQ(a.FindKeyText(static_cast<uint8_t>(byName_), key.data(), exact), c.Expected);
    EXPECT_EQ(a.RecordNo(), c.Expected != 0 ? c.Expected : 33);
    if (c.Expected != 0) { EXPECT_EQ(exact, c.ExactAfter); }
  }
  // Keys outside the range are passed over.
  ASSERT_EQ(a.SetRangeText(static_cast<uint8_t>(byName_), u"K08", u',', u"K12"), 0);
  // K01 exists but lies below the range, so the search has to answer with the first record of K08
  // and report it as not equal.
  const std::vector<uint8_t> key = Key(byName_, u"K01", 0);
  bool exact = false;
  EXPECT_EQ(a.FindKeyText(static_cast<uint8_t>(byName_), key.data(), exact), firstWith("K08"));
  EXPECT_FALSE(exact);
}

// ---------------------------------------------------------------------------
// A key that is no longer in the index.

TEST_F(NavigationTest, StepsGoOnFromARewrittenRecordsOldKey) {
  TQlbAccessor& a = *accessor_;
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  const std::vector<int32_t> order = ModelOrder(byName_);
  const int32_t at = 15;
  const int32_t current = order[at];
  // Here `at` is zero-based, so the sequence number is one more.
  ASSERT_EQ(a.GotoSequenceNo(at + 1), current);
  // Another writer gives the record a new name: its old key leaves the index.
  session_.Modify(slot_, current, kName, "A00");
  // The name A00 sorts before all others, so a step from the new key would land near the start of
  // the index. The expected neighbour is reached only by going on from the old key.
  EXPECT_EQ(a.Next(), 0);
  EXPECT_EQ(a.RecordNo(), order[at + 1]);
  // And backward from a stale key.
  ASSERT_EQ(a.GotoRecord(order[30]), 0);
  // Z99 sorts after every name, so a step back from the new key would end at the last record
  // instead of order[29].
  session_.Modify(slot_, order[30], kName, "Z99");
  EXPECT_EQ(a.Prior(), 0);
  EXPECT_EQ(a.RecordNo(), order[29]);
}

// ---------------------------------------------------------------------------
// Choice of an index for a condition.

// An interpreter whose condition sets the range of the accessor of the
// current slot on index 2 only and ranks it; it records what it was asked.
class RankingSolver : public TQlbSolver {
 public:
  // Keeps a reference to the session, which must therefore outlive the solver.
  explicit RankingSolver(TQlbLocalSession& session) : session_(session) {}
  void RecordError(int16_t, std::string_view) override {}
  void SetRankMode(bool on) override { Modes.push_back(on); }
  void ClearRankCount() override { rank_ = 0; }
  int16_t GetRankCount() override { return rank_; }
  // The return value is the same for every index; the ranking happens through the range set on the
  // accessor and through rank_, which is read back with GetRankCount.
  int16_t CheckCondition(uint16_t slot, std::string& code, uint8_t) override {
    Codes.emplace_back(code);
    // The accessor is taken from the context, so the caller must have made its slot current before
    // the condition is checked.
    TQlbAccessor* accessor = session_.Context().CurrentAccessor();
    EXPECT_EQ(session_.Context().CurrentSlot(), slot);
    if (accessor != nullptr && accessor->IndexNo() == RankedIndex) {
      // A low bound whose record number is 1: the whole index from its start.
      std::vector<uint8_t> low(static_cast<size_t>(accessor->KeySize()));
      TvrMemory::PutUInt32(low.data(), 0, 1);
      accessor->SetRange(accessor->IndexNo(), low.data(), nullptr);
      // CheckCondition only ever raises the rank, so it has to be cleared between indexes or the
      // next one would seem to rank as well.
      rank_ = 3;
    }
    return 1;
  }
  // Both tests that use the solver replace this value: one with the index that should win, the
  // other with a number that no index has.
  uint8_t RankedIndex = 2;
  std::vector<bool> Modes;
  std::vector<std::string> Codes;

 private:
  TQlbLocalSession& session_;
  uint8_t rank_ = 0;
};

TEST_F(NavigationTest, ChooseIndexForConditionKeepsTheBestRankedIndexWithItsRange) {
  // The solver works on the context's current accessor, so these tests take the slot's default
  // accessor and not the fixture's own one.
  TQlbAccessor& a = *session_.Session().DefaultAccessor(slot_);
  auto solver = std::make_unique<RankingSolver>(session_.Session());
  // The reference is taken before the solver is moved away. Moving the pointer does not move the
  // object, so the test can still read what was recorded.
  RankingSolver& ranking = *solver;
  ranking.RankedIndex = static_cast<uint8_t>(byNumDown_);
  session_.Services().SetSolver(std::move(solver));
  ASSERT_EQ(a.ChooseIndexForCondition("code"), 0);
  EXPECT_EQ(a.Order(), kIndexOrder);
  EXPECT_EQ(a.IndexNo(), byNumDown_);
  EXPECT_TRUE(a.HasLowBound());
  // Every index tried once, the best one once more.
  EXPECT_EQ(ranking.Codes.size(), 4u);
  // Rank mode is switched on once for the trials and off once afterwards, not for each index.
  EXPECT_EQ(ranking.Modes, (std::vector<bool>{true, false}));
  // With a range set nothing is tried.
  ranking.Codes.clear();
  EXPECT_EQ(a.ChooseIndexForCondition("code"), 0);
  // An empty list shows that the condition was not evaluated at all, so the range already found is
  // kept.
  EXPECT_TRUE(ranking.Codes.empty());
}

TEST_F(NavigationTest, ChooseIndexForConditionWithoutASuitableIndexRestoresTheOrder) {
  TQlbAccessor& a = *session_.Session().DefaultAccessor(slot_);
  auto solver = std::make_unique<RankingSolver>(session_.Session());
  solver->RankedIndex = 200;  // no index ranks
  session_.Services().SetSolver(std::move(solver));
  // A position is set first, because the trials change the order and the record must be current
  // again when no index is chosen.
  ASSERT_EQ(a.GotoRecord(11), 0);
  ASSERT_EQ(a.ChooseIndexForCondition("code"), 0);
  EXPECT_EQ(a.Order(), kPhysicalOrder);
  EXPECT_EQ(a.IndexNo(), 255);
  EXPECT_EQ(a.RecordNo(), 11);
  // On an index other than 0 only that index is a candidate.
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a.ChooseIndexForCondition("code"), 0);
  EXPECT_EQ(a.IndexNo(), byName_);
  EXPECT_FALSE(a.HasLowBound());
}

// Until the script language exists: the interpreter ranks the indexes, as
// the two tests above show with a test interpreter.
TEST_F(NavigationTest, ChooseIndexForConditionWithoutTheLanguageFailsAndKeepsTheOrder) {
  // No solver is set in this test, so the call fails with -135. It must leave neither a changed
  // index nor a bound behind.
  TQlbAccessor& a = *session_.Session().DefaultAccessor(slot_);
  ASSERT_EQ(a.SetOrder(kIndexOrder, static_cast<uint8_t>(byGrp_)), 0);
  EXPECT_EQ(a.ChooseIndexForCondition("code"), -135);
  EXPECT_EQ(a.IndexNo(), byGrp_);
  EXPECT_FALSE(a.HasLowBound());
}

// ---------------------------------------------------------------------------
// A random walk against the model.

TEST_F(NavigationTest, RandomStepsAgreeWithTheModel) {
  TQlbAccessor& a = *accessor_;
  // The fixed seed makes each run take the same steps, so the step and operation in a failure
  // message can be reproduced.
  std::mt19937 random(20240531);
  for (int16_t index : {int16_t{255}, byGrp_, byName_, byNumDown_}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(a.SetOrder(index == 255 ? kPhysicalOrder : kIndexOrder, static_cast<uint8_t>(index)), 0);
    const std::vector<int32_t> order = index == 255 ? Numbers() : ModelOrder(index);
    int32_t position = -1;  // index into order, -1 none
    // The accessor and the model's position are reset together, since each order must start with
    // no current record.
    a.ClearPosition();
    for (int step = 0; step < 150; ++step) {
      const int op = static_cast<int>(random() % 6);
      const int32_t last = kRows - 1;
      TQlbResult r = 0;
      int32_t expected = position;
      switch (op) {
        case 0: r = a.First(), expected = 0; break;
        case 1: r = a.Last(), expected = last; break;
        case 2:
          r = a.Next();
          // With no position Next acts as First. At the end it stays on the last record, hence the
          // limit.
          expected = position < 0 ? 0 : std::min(position + 1, last);
          if (position == last) { EXPECT_EQ(r, -19); }
          break;
        case 3:
          r = a.Prior();
          expected = position < 0 ? last : std::max(position - 1, 0);
          if (position == 0) { EXPECT_EQ(r, -19); }
          break;
        case 4: {
          const int32_t n = static_cast<int32_t>(random() % kRows) + 1;
          EXPECT_EQ(a.GotoSequenceNo(n), order[static_cast<size_t>(n - 1)]);
          expected = n - 1;
          break;
        }
        default: {
          // Gives steps from -5 to 5, zero included; a zero move with no position leaves the
          // expected position at -1.
          const int32_t by = static_cast<int32_t>(random() % 11) - 5;
          r = a.MoveBy(by);
          // From no position the first step is First (forward) or Last.
          if (position >= 0) {
            expected = std::clamp(position + by, 0, last);
          } else if (by != 0) {
            // The first step is used up by reaching an end: 3 steps forward lead to index 2, and 3
            // steps back to 39 - 3 + 1 = 37.
            expected = by > 0 ? std::min(by - 1, last) : std::max(last + by + 1, 0);
          }
          break;
        }
      }
      (void)r;
      position = expected;
      // Stops at the first mismatch, because every later expectation builds on this position.
      ASSERT_EQ(a.RecordNo(), position < 0 ? -1 : order[static_cast<size_t>(position)]) << "step " << step << " op " << op;
      if (position >= 0) { ASSERT_EQ(a.SequenceNo(), position + 1); }
    }
  }
}

// ---------------------------------------------------------------------------
// The walk during an insert (needs the editing operations).

bool StartInsert(TQlbAccessor& a) {
  // Turns both an error result and an engine exception into false, so the test can fail with a
  // plain assertion.
  try {
    return a.Insert() == 0;
  } catch (const EQlbEngine&) {
    return false;
  }
}

TEST_F(NavigationTest, DuringAnInsertTheWalkEndsOnTheNewRecord) {
  TQlbAccessor& a = *accessor_;
  // The insert starts from record 39, not the last one. Prior then going to 40 shows that the new
  // record counts as lying after the end, not at the place where the insert began.
  ASSERT_EQ(a.GotoRecord(kRows - 1), 0);
  ASSERT_TRUE(StartInsert(a));
  // While the insert lasts, record number 0 stands for the new record.
  EXPECT_EQ(a.RecordNo(), 0);
  // Back from the new record: the last record; forward again: the new one.
  EXPECT_EQ(a.Prior(), 0);
  EXPECT_EQ(a.RecordNo(), kRows);
  // The result is -19 as at any end, but here the step does move, from record 40 to the new
  // record.
  EXPECT_EQ(a.Next(), -19);
  EXPECT_EQ(a.RecordNo(), 0);
  EXPECT_EQ(a.Next(), -19);
  EXPECT_EQ(a.RecordNo(), 0);
  EXPECT_EQ(a.GotoRecord(3), 0);
  // Going to record 0 works now, whereas without an insert the same call gives -19.
  EXPECT_EQ(a.GotoRecord(0), 0);
  EXPECT_EQ(a.RecordNo(), 0);
  a.Cancel();
}

}  // namespace
}  // namespace qlb
