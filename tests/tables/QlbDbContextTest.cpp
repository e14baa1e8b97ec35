#include "tables/QlbDbContext.h"

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"

namespace qlb {
namespace {

using testing::FakeAccessor;
using testing::FakeTableFile;
using testing::TempDir;

// A session of the registry with a directory database holding three tables
// a, b and c (slots 1..3), each with its default accessor in the context.
class DbContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<TQlbSession> owned = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(owned);
    ASSERT_GT(number_, 0);
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    testing::InstallDoubles(*session_);
    for (const char* name : {"a", "b", "c"}) {
      FakeTableFile file;
      file.Columns = {std::string(name) + "Key:4", "Shared:1"};
      file.Rows = {{"1", "x"}, {"2", "y"}, {"3", "z"}};
      ASSERT_TRUE(testing::WriteOsFile(dir_.Path() + "/" + name + ".dat", file.Text()));
    }
    session_->SetDatabasePath(dir_.Path());
    ASSERT_EQ(session_->OpenDatabase(), 0);
    for (const char16_t* name : {u"a", u"b", u"c"}) {
      ASSERT_GT(session_->OpenTableByName(name, u"", 15, true, false), 0);
    }
  }
  void TearDown() override { SessionList().Remove(number_); }

  FakeAccessor* Accessor(TQlbDbContext& context, int32_t slot) {
    return dynamic_cast<FakeAccessor*>(context.AccessorOfSlot(slot));
  }
  std::unique_ptr<FakeAccessor> NewAccessor(int32_t slot) {
    return std::make_unique<FakeAccessor>(*session_, "Test", static_cast<uint16_t>(slot));
  }

  TempDir dir_;
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
};

TEST_F(DbContextTest, FirstAccessorBecomesCurrentAndOrderFollowsAdding) {
  TQlbDbContext context(session_, false);
  EXPECT_EQ(context.CurrentAccessor(), nullptr);
  context.AddAccessor(NewAccessor(3));
  context.AddAccessor(NewAccessor(1));
  context.AddAccessor(NewAccessor(2));
  EXPECT_EQ(context.CurrentSlot(), 3);
  EXPECT_EQ(context.Count(), 3u);
  EXPECT_EQ(context.AccessorAt(0)->GetSlot(), 3);
  EXPECT_EQ(context.AccessorAt(2)->GetSlot(), 2);
  EXPECT_EQ(context.AccessorAt(3), nullptr);
  EXPECT_EQ(context.OrderOfSlot(1), 1);
  EXPECT_EQ(context.OrderOfSlot(9), 3);
  TQlbRelationSet set;
  context.GetRelationSet(set);
  EXPECT_TRUE(RelationSetContains(set, 1) && RelationSetContains(set, 2) && RelationSetContains(set, 3));
  EXPECT_FALSE(RelationSetContains(set, 4));
}

TEST_F(DbContextTest, RemovingAMiddleSlotKeepsTheOthersInOrder) {
  TQlbDbContext context(session_, false);
  for (int32_t slot : {1, 2, 3}) context.AddAccessor(NewAccessor(slot));
  context.SetCurrentSlot(2);
  context.RemoveSlot(2);
  EXPECT_EQ(context.Count(), 2u);
  EXPECT_EQ(context.VisibleOrder()[0], 1);
  EXPECT_EQ(context.VisibleOrder()[1], 3);
  EXPECT_EQ(context.VisibleOrder()[2], 0);
  EXPECT_EQ(context.AccessorOfSlot(2), nullptr);
  EXPECT_EQ(context.CurrentSlot(), 2);  // not changed
  EXPECT_EQ(context.CurrentAccessor(), nullptr);
  EXPECT_EQ(session_->Relation(2)->GetObserverCount(), 1);  // the removed accessor is gone
}

TEST_F(DbContextTest, SessionContextHoldsTheDefaultAccessors) {
  TQlbDbContext& context = session_->Context();
  EXPECT_TRUE(context.IsSessionContext());
  EXPECT_EQ(context.Count(), 3u);
  EXPECT_EQ(context.CurrentSlot(), 1);
  ASSERT_NE(session_->DefaultAccessor(2), nullptr);
  EXPECT_EQ(session_->DefaultAccessor(2), context.AccessorOfSlot(2));
  EXPECT_EQ(session_->CloseRelation(2, true, true), 0);
  EXPECT_EQ(context.Count(), 2u);
  EXPECT_EQ(context.OrderOfSlot(3), 1);
}

TEST_F(DbContextTest, SavedPositionsComeBackAfterAScan) {
  TQlbDbContext& context = session_->Context();
  Accessor(context, 1)->Row = 0;
  Accessor(context, 2)->Row = 2;
  Accessor(context, 3)->Row = -1;
  context.SetCurrentSlot(2);
  TQlbStack& stack = session_->Services()->Stack();
  context.SavePositions(stack);
  // A scan moves everything.
  for (int32_t slot : {1, 2, 3}) Accessor(context, slot)->Row = 1;
  TQlbDbContext::TOrder order{};
  order[0] = 3;
  order[1] = 2;
  order[2] = 1;
  context.SetOrder(order);
  context.SetCurrentSlot(3);
  context.RestorePositions(stack);
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_EQ(Accessor(context, 1)->Row, 0);
  EXPECT_EQ(Accessor(context, 2)->Row, 2);
  EXPECT_EQ(Accessor(context, 3)->Row, -1);
  EXPECT_EQ(context.CurrentSlot(), 2);
  EXPECT_EQ(context.VisibleOrder()[0], 1);
  EXPECT_EQ(context.VisibleOrder()[2], 3);
}

TEST_F(DbContextTest, ContextForOneAccessorOwnsIt) {
  const int observers = session_->Relation(1)->GetObserverCount();
  {
    auto context = TQlbDbContext::CreateForAccessor(session_, NewAccessor(1));
    EXPECT_FALSE(context->IsSessionContext());
    EXPECT_EQ(context->Count(), 1u);
    EXPECT_EQ(context->CurrentSlot(), 1);
    EXPECT_EQ(session_->Relation(1)->GetObserverCount(), observers + 1);
  }
  EXPECT_EQ(session_->Relation(1)->GetObserverCount(), observers);
}

TEST_F(DbContextTest, FindsQualifiedAndBareColumnsOfItsRelations) {
  TQlbDbContext context(session_, false);
  context.AddAccessor(NewAccessor(2));
  context.AddAccessor(NewAccessor(3));
  int16_t column = 0;
  int16_t slot = 0;
  EXPECT_TRUE(context.FindColumn("Shared", false, column, slot));
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(column, 2);
  EXPECT_TRUE(context.FindColumn("c.cKey", false, column, slot));
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(column, 1);
  // Slot 1 is open in the session but not part of this context.
  EXPECT_FALSE(context.FindColumn("aKey", false, column, slot));
  EXPECT_FALSE(context.FindColumn("a.aKey", false, column, slot));
  // Through links: a column of the context derived from a.aKey stands in.
  EXPECT_FALSE(context.FindColumn("aKey", true, column, slot));
  EXPECT_EQ(slot, 1);  // the session-wide match
  session_->Relation(3)->GetColumnDef(2).OriginSlot = 1;
  session_->Relation(3)->GetColumnDef(2).OriginColumn = 1;
  EXPECT_TRUE(context.FindColumn("aKey", true, column, slot));
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(column, 2);
}

// A condition whose verdict is whether the accessor of its slot reads the
// given image.
class ImageCondition : public TQlbContextCondition {
 public:
  using TQlbContextCondition::TQlbContextCondition;
  const uint8_t* Expected = nullptr;
  int16_t CompiledFor = 0;
  bool IsSql() override { return false; }
  std::unique_ptr<TQlbCondition> Clone() override { return nullptr; }
  void Unprepare() override {}
  void Compile(TQlbDbContext& context) override { CompiledFor = context.CurrentSlot(); }
  bool EvaluateIn(TQlbDbContext& context) override {
    auto* accessor = dynamic_cast<FakeAccessor*>(context.AccessorOfSlot(PreparedSlot));
    return accessor != nullptr && accessor->Buffer == Expected;
  }
};

TEST_F(DbContextTest, ConditionTestedForAnImageSeesItAndTheAccessorGetsItsBufferBack) {
  ImageCondition condition(session_->Services(), u"x");
  session_->Context().SetCurrentSlot(1);
  condition.Prepare(2);
  EXPECT_EQ(condition.CompiledFor, 2);
  EXPECT_EQ(condition.PreparedSlot, 2);
  EXPECT_EQ(session_->Context().CurrentSlot(), 1);

  FakeAccessor* accessor = Accessor(session_->Context(), 2);
  uint8_t* own = accessor->Buffer;
  uint8_t image[8] = {};
  condition.Expected = image;
  EXPECT_TRUE(condition.TestFor(2, image));
  EXPECT_EQ(accessor->Buffer, own);
  EXPECT_FALSE(condition.Test());
  condition.Expected = own;
  EXPECT_TRUE(condition.Test());
}

TEST(DbContextWithoutSessionTest, CalculationWithoutContextFailsWithAnEngineError) {
  TQlbServices services(99, TQlbEngine::Default());
  ImageCondition condition(&services, u"x");
  EXPECT_THROW(condition.Prepare(1), EQlbEngine);
}

}  // namespace
}  // namespace qlb
