/*
 * Tests how a session number and a slot number are packed into one 16-bit relation handle, and how
 * a relation list stores relations under such handles. MakeRelationHandle builds a handle,
 * SessionOfHandle and SlotOfHandle take it apart, and TRelationList and OpenRelationOfHandle look
 * it up. Values of zero or below are not handles, and negative ones carry an error code.
 * FakeRelation takes the place of a table, so a lookup can be checked with the relation open or
 * closed.
 */
#include "tables/QlbRelList.h"

#include <gtest/gtest.h>

#include "foundation/QlbErrors.h"
#include "tables/RelationTestSupport.h"

namespace qlb {
namespace {

// A relation that says whether it is open as told, never registered in a
// session slot.
class FakeRelation : public testing::MemoryRelation {
 public:
  FakeRelation() : MemoryRelation(nullptr, "Fake", 4, {}) {}
  bool IsOpen() override { return open; }
  bool open = true;
};

TEST(RelationHandle, CombinesSessionAndSlot) {
  struct Case {
    int32_t session, slot;
    TQlbRelationHandle handle;
  };
  // A handle is (session - 1) * 256 + slot: session 3 with slot 254 gives 2 * 256 + 254 = 766. A
  // slot of zero or below comes back as it is, so an error code in place of a slot survives the
  // call: -95 stays -95.
  const Case cases[] = {{1, 5, 5},     {2, 1, 257},       {3, 254, 766},       {4, 0, 0},
                        {4, -95, -95}, {100, 64, 25408},  {100, 254, 25598},   {1, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(MakeRelationHandle(c.session, c.slot), c.handle) << c.session << "/" << c.slot;
  }
}

TEST(RelationHandle, SessionAndSlotOutsideTheirRangesGiveNoHandle) {
  EXPECT_EQ(MakeRelationHandle(0, 5), 0);
  EXPECT_EQ(MakeRelationHandle(-3, 5), 0);
  EXPECT_EQ(MakeRelationHandle(101, 1), 0);
  EXPECT_EQ(MakeRelationHandle(129, 1), 0);  // would wrap to a negative 16-bit value
  EXPECT_EQ(MakeRelationHandle(1000, 7), 0);
  // Slots end at 254, so 255 is refused although the sum would still lie below 257, the first
  // handle of session 2.
  EXPECT_EQ(MakeRelationHandle(1, 255), 0);
  EXPECT_EQ(MakeRelationHandle(2, 300), 0);  // would spill into session 3
  EXPECT_EQ(MakeRelationHandle(1, -40000), INT16_MIN);  // stays an error, never a handle
}

TEST(RelationHandle, SplitsIntoSessionAndSlot) {
  EXPECT_EQ(SessionOfHandle(257), 2);
  EXPECT_EQ(SlotOfHandle(257), 1);
  EXPECT_EQ(SessionOfHandle(5), 1);
  EXPECT_EQ(SlotOfHandle(5), 5);
  EXPECT_EQ(SessionOfHandle(25408), 100);
  EXPECT_EQ(SlotOfHandle(25408), 64);
  EXPECT_EQ(SessionOfHandle(-95), 0);
  EXPECT_EQ(SlotOfHandle(-95), 0);
  EXPECT_EQ(SessionOfHandle(0), 0);
  for (int32_t session : {1, 2, 57, 100}) {
    for (int32_t slot : {1, 100, 254}) {
      const TQlbRelationHandle h = MakeRelationHandle(session, slot);
      EXPECT_EQ(SessionOfHandle(h), session);
      EXPECT_EQ(SlotOfHandle(h), slot);
    }
  }
}

TEST(TRelationList, StoresAndClearsRelationsByHandle) {
  TRelationList list;
  FakeRelation relation;
  EXPECT_EQ(list.GetRelation(257), nullptr);
  list.SetRelation(257, &relation);
  EXPECT_EQ(list.GetRelation(257), &relation);
  EXPECT_EQ(list.GetRelationOf(2, 1), &relation);
  EXPECT_NE(OpenRelationOfHandle(list, 257), nullptr);
  EXPECT_NE(OpenRelationOfHandle(list, MakeRelationHandle(2, 1)), nullptr);
  list.Clear(257);
  EXPECT_EQ(list.GetRelation(257), nullptr);
  EXPECT_EQ(OpenRelationOfHandle(list, 257), nullptr);
}

TEST(TRelationList, ClosedRelationIsNotValid) {
  TRelationList list;
  FakeRelation relation;
  relation.open = false;
  list.SetRelation(5, &relation);
  // GetRelation returns what is stored, open or not. OpenRelationOfHandle also asks IsOpen and
  // gives null for a closed relation, which stays in the list.
  EXPECT_EQ(list.GetRelation(5), &relation);
  EXPECT_EQ(OpenRelationOfHandle(list, 5), nullptr);
}

TEST(TRelationList, LastHandleOfSession100Slot64IsTheLimit) {
  TRelationList list;
  FakeRelation relation;
  list.SetRelation(25408, &relation);
  EXPECT_NE(OpenRelationOfHandle(list, 25408), nullptr);
  EXPECT_NE(OpenRelationOfHandle(list, MakeRelationHandle(100, 64)), nullptr);
  EXPECT_EQ(OpenRelationOfHandle(list, 25409), nullptr);
}

// Handles beyond the list (sessions above 100, slots 65..254 of session 100,
// wrapped or negative values) never reach memory outside it.
TEST(TRelationList, HandlesOutsideTheListCannotBeFilledOrRead) {
  TRelationList list;
  FakeRelation relation;
  // 25409 is one past the last handle, 25600 would be slot 0 of session 101, 256 is slot 0 of
  // session 2, and 255 is past the last slot of session 1. Storing under them raises error 94,
  // while a lookup just gives null.
  const TQlbRelationHandle outside[] = {25409, 25598, 25600, 32767, 0, -1, -95, INT16_MIN, 256, 255};
  for (TQlbRelationHandle h : outside) {
    try {
      list.SetRelation(h, &relation);
      ADD_FAILURE() << "stored under " << h;
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, 94);
    }
    EXPECT_EQ(list.GetRelation(h), nullptr) << h;
    EXPECT_EQ(OpenRelationOfHandle(list, h), nullptr) << h;
    list.Clear(h);  // harmless
  }
  for (int32_t slot : {65, 100, 254}) {
    EXPECT_THROW(list.SetRelation(MakeRelationHandle(100, slot), &relation), EQlbEngine);
    EXPECT_EQ(list.GetRelationOf(100, slot), nullptr);
    EXPECT_EQ(OpenRelationOfHandle(list, MakeRelationHandle(100, slot)), nullptr);
  }
  for (int32_t session : {101, 129, 200, 1000}) {
    EXPECT_EQ(list.GetRelationOf(session, 1), nullptr);
    EXPECT_EQ(OpenRelationOfHandle(list, MakeRelationHandle(session, 1)), nullptr);
  }
  EXPECT_EQ(list.GetRelationOf(4, -95), nullptr);
}

TEST(TRelationList, ProcessListIsOneInstance) {
  EXPECT_EQ(&RelationList(), &RelationList());
  // The process list is shared by the tests of one run, so a test that fills slot 1 of session 1
  // must clear it again for this line to hold.
  EXPECT_EQ(RelationList().GetRelation(1), nullptr);
}

}  // namespace
}  // namespace qlb
