/*
 * Exercises three containers by running short scripts of calls and comparing contents, counts and
 * cursor positions with hand-worked results. The array and the linked list store items as raw
 * bytes of a size fixed at construction, so most tests feed them TRec values and read those back
 * through Keys or Walk. Walk moves the list's own cursor, so a test checks Position and the
 * current key before it walks. The recency list links nodes that the test itself owns, and its
 * helper reads the chain from both ends.
 */
#include "foundation/vrContainers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlb {
namespace {

// A 12-byte record, copied by value as raw bytes.
struct TRec {
  int32_t Key;
  int32_t Seq;
  int32_t Extra;
};
// Three int32_t fields leave no padding, so a memcmp over whole records compares nothing but field
// bytes.
static_assert(sizeof(TRec) == 12);

// Extra is derived from the other two fields, so a record stitched together from two others shows
// up: Rec(2, 22) carries 2022.
TRec Rec(int32_t key, int32_t seq = 0) { return TRec{key, seq, key * 1000 + seq}; }

// The array must have been built with an item size of sizeof(TRec), because GetItem fills the
// local r with one whole item.
std::vector<int32_t> Keys(const TDynArray& a) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < a.Count(); ++i) {
    TRec r;
    a.GetItem(i, &r);
    out.push_back(r.Key);
  }
  return out;
}

// ---- TDynArray -------------------------------------------------------------

TEST(TDynArray, AddKeepsCallOrderAndCopiesBytes) {
  TDynArray a(1, sizeof(TRec));
  const TRec recs[] = {Rec(1, 11), Rec(2, 22), Rec(3, 33)};
  for (const TRec& r : recs) a.Add(&r);
  EXPECT_EQ(a.Count(), 3);
  // Starting from 1, the second add raises the capacity to 2 and the third to 4, which leaves one
  // slot free.
  EXPECT_EQ(a.Capacity(), 4);
  std::array<uint8_t, 12> out{};
  a.GetItem(1, out.data());
  EXPECT_EQ(std::memcmp(out.data(), &recs[1], sizeof(TRec)), 0);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{1, 2, 3}));
}

TEST(TDynArray, CapacityDoublesWhenFull) {
  struct Case {
    int32_t initial;
    int32_t adds;
    int32_t capacity;
  };
  // Growth happens only when an add finds no free slot, and it doubles from the initial value.
  // From 1, nine adds go through 2, 4, 8 and 16; from 3, the fourth add gives 6; 1000 adds into
  // 1000 slots grow nothing, while one more gives 2000.
  const Case cases[] = {{1, 1, 1},  {1, 2, 2}, {1, 3, 4},          {1, 5, 8},
                        {1, 9, 16}, {3, 4, 6}, {1000, 1000, 1000}, {1000, 1001, 2000}};
  for (const Case& c : cases) {
    TDynArray a(c.initial, 4);
    for (int32_t i = 0; i < c.adds; ++i) a.Add(&i);
    EXPECT_EQ(a.Capacity(), c.capacity) << c.initial << " + " << c.adds;
    // Reading every item back shows that the contents survive each growth, not just the last one.
    for (int32_t i = 0; i < c.adds; ++i) ASSERT_EQ(*static_cast<const int32_t*>(a.ItemPtr(i)), i);
  }
}

TEST(TDynArray, InsertAndDeleteMoveTheLaterItems) {
  TDynArray a(2, sizeof(TRec));
  for (int32_t k : {2, 4}) {
    TRec r = Rec(k);
    a.Add(&r);
  }
  // The expected keys are the state after the step, and each step builds on the one before.
  // Deletes ignore key, so their rows hold 0 there.
  struct Step {
    bool insert;
    int32_t index;
    int32_t key;
    std::vector<int32_t> expected;
  };
  // The inserts cover the front, the middle and index 4 when the count is 4, which is an append.
  // The array starts full at 2 items, so the first insert also has to grow it. The deletes then
  // take the front, a middle item and the last one.
  const Step steps[] = {
      {true, 0, 1, {1, 2, 4}},     {true, 2, 3, {1, 2, 3, 4}}, {true, 4, 5, {1, 2, 3, 4, 5}},
      {false, 0, 0, {2, 3, 4, 5}}, {false, 1, 0, {2, 4, 5}},   {false, 2, 0, {2, 4}},
  };
  for (const Step& s : steps) {
    if (s.insert) {
      TRec r = Rec(s.key);
      a.Insert(s.index, &r);
    } else {
      a.Delete(s.index);
    }
    EXPECT_EQ(Keys(a), s.expected);
  }
}

TEST(TDynArray, DeleteOfTheLastIndexOnlyLowersTheCount) {
  TDynArray a(4, sizeof(TRec));
  for (int32_t k : {7, 8, 9}) {
    TRec r = Rec(k);
    a.Add(&r);
  }
  a.Delete(2);
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Capacity(), 4);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{7, 8}));
  // The slot's old bytes are still there when it is taken again.
  EXPECT_EQ(a.AddSlot(), 2);
  EXPECT_EQ(static_cast<const TRec*>(a.ItemPtr(2))->Key, 9);
}

TEST(TDynArray, InsertAcceptsAnItemOfTheSameArray) {
  // Once with room to spare, once when the insertion must grow the storage.
  for (int32_t initial : {8, 3}) {
    TDynArray a(initial, sizeof(TRec));
    for (int32_t k : {10, 20, 30}) {
      TRec r = Rec(k);
      a.Add(&r);
    }
    a.Insert(0, a.ItemPtr(2));  // the item itself moves up during the insert
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{30, 10, 20, 30})) << initial;
    a.Add(a.ItemPtr(1));
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{30, 10, 20, 30, 10})) << initial;
    // Source and destination are the same bytes here, and the item must come out unchanged.
    a.SetItem(0, a.ItemPtr(0));
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{30, 10, 20, 30, 10})) << initial;
  }
}

TEST(TDynArray, AddSlotGrowsAndHandsOutTheNextIndex) {
  TDynArray a(1, sizeof(TRec));
  for (int32_t i = 0; i < 5; ++i) {
    // Take the slot first and ask for its pointer afterwards: AddSlot may grow the storage, so a
    // pointer fetched earlier need not point into the array any more. Five slots from a capacity
    // of 1 end at 8.
    const int32_t slot = a.AddSlot();
    EXPECT_EQ(slot, i);
    *static_cast<TRec*>(a.ItemPtr(slot)) = Rec(i * 3);
  }
  EXPECT_EQ(a.Capacity(), 8);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{0, 3, 6, 9, 12}));
  TRec r = Rec(99);
  a.SetItem(4, &r);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{0, 3, 6, 9, 99}));
}

TEST(TDynArray, SetCapacityMayShrinkToTheCount) {
  TDynArray a(16, sizeof(TRec));
  for (int32_t k : {1, 2, 3}) {
    TRec r = Rec(k);
    a.Add(&r);
  }
  // Shrinking to exactly the count drops no item but leaves no free slot, so the next add doubles
  // 3 to 6.
  a.SetCapacity(3);
  EXPECT_EQ(a.Capacity(), 3);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{1, 2, 3}));
  TRec r = Rec(4);
  a.Add(&r);
  EXPECT_EQ(a.Capacity(), 6);

  a.Clear();  // storage stays
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Capacity(), 6);

  // Doubling 0 would stay at 0, so growth from nothing needs its own case, and the first add must
  // give a capacity of 1.
  a.SetCapacity(0);  // an empty array shrunk to nothing still grows
  a.Add(&r);
  EXPECT_EQ(a.Capacity(), 1);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{4}));
}

// ---- TDoubleLinkedList -----------------------------------------------------

int32_t CurrentKey(const TDoubleLinkedList& list) {
  const void* p = list.GetCurrent();
  return p == nullptr ? -1 : static_cast<const TRec*>(p)->Key;
}

// Walks the list forward and backward, checking the links agree; returns the
// records in order and leaves the cursor past the end.
std::vector<TRec> Walk(TDoubleLinkedList& list) {
  std::vector<TRec> forward;
  list.First();
  // Both loops can stop on a null current record because the past-the-end position sits after the
  // tail and also before the head. Calling Last in between brings the cursor back to the tail; on
  // an empty list it stays null and both loops are skipped.
  while (list.GetCurrent() != nullptr) {
    forward.push_back(*static_cast<const TRec*>(list.GetCurrent()));
    list.Next();
  }
  EXPECT_EQ(static_cast<int32_t>(forward.size()), list.Count());
  std::vector<TRec> backward;
  list.Last();
  while (list.GetCurrent() != nullptr) {
    backward.push_back(*static_cast<const TRec*>(list.GetCurrent()));
    list.Prior();
  }
  EXPECT_EQ(backward.size(), forward.size());
  // Bounding the index by both sizes keeps the reads in range when the two walks disagree, since
  // the EXPECT above reports that but carries on.
  for (size_t i = 0; i < forward.size() && i < backward.size(); ++i) {
    EXPECT_EQ(forward[i].Key, backward[backward.size() - 1 - i].Key);
    EXPECT_EQ(forward[i].Seq, backward[backward.size() - 1 - i].Seq);
  }
  return forward;
}

std::vector<int32_t> WalkKeys(TDoubleLinkedList& list) {
  std::vector<int32_t> keys;
  for (const TRec& r : Walk(list)) keys.push_back(r.Key);
  return keys;
}

// Inserts at the cursor. Since the cursor stays on the same node, or past the end, several keys
// land in the order given. The list has to keep its own copy of the bytes, because r is gone after
// each pass.
void InsertKeys(TDoubleLinkedList& list, std::initializer_list<int32_t> keys) {
  for (int32_t k : keys) {
    TRec r = Rec(k);
    list.Insert(&r);
  }
}

TEST(TDoubleLinkedList, InsertAppendsPastTheEndAndGoesBeforeTheCurrentNode) {
  TDoubleLinkedList list(sizeof(TRec));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Position(), 0);
  InsertKeys(list, {1, 2, 3});
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Position(), 3);  // past the end
  EXPECT_EQ(list.GetCurrent(), nullptr);

  list.First();
  // Inserting before the current node keeps that node current, so its position goes up by one:
  // record 1 moves from 0 to 1. The same happens below when 9 goes in front of record 2, from 2 to
  // 3.
  InsertKeys(list, {0});
  EXPECT_EQ(list.Position(), 1);
  EXPECT_EQ(CurrentKey(list), 1);  // position 1 still names the old first record
  list.SetPosition(2);
  InsertKeys(list, {9});  // before record 2
  EXPECT_EQ(list.Position(), 3);
  EXPECT_EQ(CurrentKey(list), 2);
  EXPECT_EQ(WalkKeys(list), (std::vector<int32_t>{0, 1, 9, 2, 3}));
}

TEST(TDoubleLinkedList, CursorWrapsThroughPastTheEnd) {
  TDoubleLinkedList list(sizeof(TRec));
  InsertKeys(list, {10, 20, 30});
  struct Step {
    const char* move;
    int32_t position;
    int32_t key;
  };
  // Three records give four cursor positions, 0 to 3, where 3 has no record. Next from 3 goes to 0
  // and Prior from 0 goes to 3, so a full circle in either direction takes four moves.
  const Step steps[] = {
      {"Last", 2, 30},  {"Next", 3, -1},  {"Next", 0, 10},  {"Prior", 3, -1}, {"Prior", 2, 30},
      {"Prior", 1, 20}, {"Prior", 0, 10}, {"Prior", 3, -1}, {"First", 0, 10}, {"Next", 1, 20},
  };
  for (const Step& s : steps) {
    const std::string move = s.move;
    if (move == "First") list.First();
    if (move == "Last") list.Last();
    if (move == "Next") list.Next();
    if (move == "Prior") list.Prior();
    EXPECT_EQ(list.Position(), s.position) << s.move;
    EXPECT_EQ(CurrentKey(list), s.key) << s.move;
  }

  // With no records, position 0 is both the start and past the end, so each move must leave the
  // cursor there.
  TDoubleLinkedList empty(4);
  for (auto move : {&TDoubleLinkedList::First, &TDoubleLinkedList::Last, &TDoubleLinkedList::Next,
                    &TDoubleLinkedList::Prior}) {
    (empty.*move)();
    EXPECT_EQ(empty.Position(), 0);
    EXPECT_EQ(empty.GetCurrent(), nullptr);
  }
}

TEST(TDoubleLinkedList, SetPositionReachesEveryPositionFromEveryStart) {
  TDoubleLinkedList list(sizeof(TRec));
  InsertKeys(list, {0, 1, 2, 3, 4, 5, 6});
  // Keys equal their positions, so the current key shows whether the cursor really moved or only
  // its number changed. Positions 0 to 7 give 64 start and target pairs, including a move to the
  // same place and moves to and from past the end.
  for (int32_t start = 0; start <= list.Count(); ++start) {
    for (int32_t p = 0; p <= list.Count(); ++p) {
      list.SetPosition(start);
      list.SetPosition(p);
      EXPECT_EQ(list.Position(), p);
      EXPECT_EQ(CurrentKey(list), p == list.Count() ? -1 : p) << start << " -> " << p;
    }
  }
}

TEST(TDoubleLinkedList, DeleteCurrentMakesTheNextNodeCurrent) {
  TDoubleLinkedList list(sizeof(TRec));
  InsertKeys(list, {1, 2, 3, 4});
  list.SetPosition(1);
  // Removing key 2 keeps the position number at 1 while key 3 slides into it.
  list.DeleteCurrent();
  EXPECT_EQ(list.Position(), 1);
  EXPECT_EQ(CurrentKey(list), 3);
  EXPECT_EQ(list.Count(), 3);

  list.Last();
  list.DeleteCurrent();  // the tail: the cursor ends past the end
  EXPECT_EQ(list.GetCurrent(), nullptr);
  EXPECT_EQ(list.Position(), list.Count());
  InsertKeys(list, {5});  // appends after the new tail
  EXPECT_EQ(WalkKeys(list), (std::vector<int32_t>{1, 3, 5}));

  list.First();
  list.DeleteCurrent();
  EXPECT_EQ(CurrentKey(list), 3);
  list.DeleteCurrent();
  list.DeleteCurrent();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Count(), 0);
  // Deleting with no current node must do nothing; the insert that follows shows the list still
  // links correctly from empty.
  list.DeleteCurrent();  // nothing to delete
  InsertKeys(list, {8});
  EXPECT_EQ(WalkKeys(list), (std::vector<int32_t>{8}));
}

TEST(TDoubleLinkedList, ClearEmptiesAndTheListIsReusable) {
  TDoubleLinkedList list(sizeof(TRec));
  InsertKeys(list, {1, 2, 3});
  // Puts the cursor on a record inside the list, so Clear has to reset it and not leave it on a
  // freed node.
  list.SetPosition(1);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Position(), 0);
  EXPECT_EQ(list.GetCurrent(), nullptr);
  InsertKeys(list, {4, 5});
  EXPECT_EQ(WalkKeys(list), (std::vector<int32_t>{4, 5}));
}

// True means first belongs after second. Equal keys give false, so ties ask for no swap, which a
// stable sort depends on. The context must point to an int, as each call counts itself there.
bool KeyAfter(void* context, const void* first, const void* second) {
  ++*static_cast<int*>(context);
  return static_cast<const TRec*>(first)->Key > static_cast<const TRec*>(second)->Key;
}

TEST(TDoubleLinkedList, SortIsStable) {
  TDoubleLinkedList list(sizeof(TRec));
  // 2a, 1a, 2b, 1b
  for (TRec r : {Rec(2, 1), Rec(1, 1), Rec(2, 2), Rec(1, 2)}) list.Insert(&r);
  int calls = 0;
  list.Sort(KeyAfter, &calls);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(list.Position(), 0);
  EXPECT_EQ(CurrentKey(list), 1);
  std::vector<std::pair<int32_t, int32_t>> got;
  for (const TRec& r : Walk(list)) got.emplace_back(r.Key, r.Seq);
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
}

TEST(TDoubleLinkedList, SortMatchesAStableSortOnRandomInput) {
  std::mt19937 random(20240611);
  for (int32_t count : {0, 1, 2, 3, 7, 64, 1000, 4099}) {
    // The narrow key range forces many ties: 4099 records share at most 514 keys, from 0 to 513.
    // Seq records the insertion order, so comparing it below tests stability as well as key order.
    std::uniform_int_distribution<int32_t> key(0, count / 8 + 1);
    std::vector<TRec> records;
    TDoubleLinkedList list(sizeof(TRec));
    for (int32_t seq = 0; seq < count; ++seq) {
      records.push_back(Rec(key(random), seq));
      list.Insert(&records.back());
    }
    // Moves the cursor away from the start for counts of 2 and up, so finding it at 0 afterwards
    // shows that Sort put it there.
    list.SetPosition(count / 2);
    int calls = 0;
    list.Sort(KeyAfter, &calls);
    std::stable_sort(records.begin(), records.end(),
                     [](const TRec& a, const TRec& b) { return a.Key < b.Key; });
    EXPECT_EQ(list.Position(), 0);
    const std::vector<TRec> got = Walk(list);
    ASSERT_EQ(got.size(), records.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].Key, records[i].Key) << count << " at " << i;
      ASSERT_EQ(got[i].Seq, records[i].Seq) << count << " at " << i;
      ASSERT_EQ(got[i].Extra, records[i].Extra);
    }
  }
}

TEST(TDoubleLinkedList, SortKeepsEveryRecordWhenTheCompareThrows) {
  TDoubleLinkedList list(sizeof(TRec));
  for (int32_t i = 0; i < 100; ++i) {
    // 37 shares no factor with 100, so the keys are 0 to 99 once each in scattered order: 0, 37,
    // 74, 11 and so on. Seq identifies each record.
    TRec r = Rec((i * 37) % 100, i);
    list.Insert(&r);
  }
  int calls = 0;
  auto throwing = [](void* context, const void* first, const void* second) {
    if (++*static_cast<int*>(context) == 150) throw std::runtime_error("compare failed");
    return static_cast<const TRec*>(first)->Key > static_cast<const TRec*>(second)->Key;
  };
  EXPECT_THROW(list.Sort(throwing, &calls), std::runtime_error);
  EXPECT_EQ(list.Count(), 100);
  EXPECT_EQ(list.Position(), 0);
  std::vector<int32_t> seqs;
  for (const TRec& r : Walk(list)) seqs.push_back(r.Seq);
  // After a failed compare the order is left open, so the sequence numbers are sorted first and
  // checked only for being complete. Walk has already compared the links in both directions.
  std::sort(seqs.begin(), seqs.end());
  for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(seqs[static_cast<size_t>(i)], i);
}

TEST(TDoubleLinkedList, LongListsSortAndFreeWithoutDeepRecursion) {
  constexpr int32_t kCount = 400000;
  TDoubleLinkedList list(sizeof(int32_t));
  // Counting down stores the values in descending order, so the sort has to reverse the whole
  // list. One level of recursion per node would mean 400,000 stack frames.
  for (int32_t i = kCount; i > 0; --i) list.Insert(&i);
  auto after = [](void*, const void* a, const void* b) {
    return *static_cast<const int32_t*>(a) > *static_cast<const int32_t*>(b);
  };
  list.Sort(after, nullptr);
  EXPECT_EQ(*static_cast<const int32_t*>(list.GetCurrent()), 1);
  list.Last();
  EXPECT_EQ(*static_cast<const int32_t*>(list.GetCurrent()), kCount);
  // The destructor frees the 400,000 nodes in a loop.
}

}  // namespace
}  // namespace qlb

namespace {

// The links live inside the node and the list stores only pointers to it, so a node must outlive
// its membership. Both links start as null even when only Name is given.
struct TRecencyNode {
  char Name;
  TRecencyNode* Older = nullptr;
  TRecencyNode* Newer = nullptr;
};

// The names from the oldest to the newest, and back, which must agree.
std::string OldestFirst(const qlb::TvrRecencyList<TRecencyNode>& list) {
  std::string forward, backward;
  for (const TRecencyNode* n = list.Oldest; n != nullptr; n = n->Newer) forward += n->Name;
  // Each name goes in at the front, so this walk from the newest also yields a string that reads
  // oldest first and can be compared directly.
  for (const TRecencyNode* n = list.Newest; n != nullptr; n = n->Older) backward.insert(0, 1, n->Name);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), list.Count);
  return forward;
}

}  // namespace

TEST(RecencyListTest, NodesJoinAtEitherEndAndLeaveFromAnywhere) {
  TRecencyNode a{'a'}, b{'b'}, c{'c'}, d{'d'};
  qlb::TvrRecencyList<TRecencyNode> list;
  list.PushNewest(&a);
  list.PushNewest(&b);
  list.PushNewest(&c);
  list.PushOldest(&d);
  EXPECT_EQ(OldestFirst(list), "dabc");
  list.Unlink(&a);  // inside
  EXPECT_EQ(OldestFirst(list), "dbc");
  list.Unlink(&c);  // the newest
  list.Unlink(&d);  // the oldest
  EXPECT_EQ(OldestFirst(list), "b");
  // Node a had neighbours on both sides when it left, d and b, so null links here show that Unlink
  // clears the node's own pointers as well as joining the neighbours.
  EXPECT_EQ(a.Older, nullptr);
  EXPECT_EQ(a.Newer, nullptr);
  list.Unlink(&b);
  EXPECT_EQ(OldestFirst(list), "");
  EXPECT_EQ(list.Newest, nullptr);
}
