// Two sessions of one process with the same table open share its pages in
// the process's cache, while each keeps its own view of the files' headers
// (an index's height, node count and free list, its key count, a memo file's
// free list). Another process writes the table meanwhile. Whatever the
// sessions do in between (one opens the table while the other holds it, lets
// go of it, opens it again), the next writes and a fresh open find every
// record, key and memo: both database kinds.

#include <functional>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

constexpr uint16_t kShared = 15;

TQlbTable& EngineTable(TQlbLocalSession& session, int32_t slot) {
  return *dynamic_cast<TQlbTable*>(session.Relation(slot));
}

// An alteration refused because the first session has the table open: the
// table is closed and opened again in between.
void RefusedAlteration(TQlbLocalSession& session, int16_t slot) {
  TQlbRelation& relation = *session.Relation(slot);
  std::vector<TQlbColumnInfo> columns(static_cast<size_t>(relation.GetColumnCount()));
  for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) relation.GetColumnInfo(n, columns[static_cast<size_t>(n - 1)]);
  EXPECT_EQ(session.AlterTable(slot, PlainAlteration(columns)), -kMsgTableInUse) << session.Services()->GetErrorText();
  session.Services()->ClearError();
}

// How the second session lets go of the table it opened.
struct LetGo {
  const char* Name;
  std::function<void(TQlbLocalSession&, int16_t)> Run;
};

const LetGo kLetGos[] = {
    {"refused_alteration", &RefusedAlteration},
    {"close", [](TQlbLocalSession& s, int16_t slot) { EXPECT_EQ(s.CloseRelation(slot, true, true), 0); }},
    {"flush", [](TQlbLocalSession& s, int16_t slot) { EXPECT_GE(EngineTable(s, slot).Flush(false), 0); }},
    {"close_database", [](TQlbLocalSession& s, int16_t) { EXPECT_EQ(s.CloseDatabase(), 0); }},
};

// A database whose item table holds the first kCount items, and another
// process that appends the next kWritten once told.
class SharedItems {
 protected:
  void Make(DatabaseKind kind) {
    location_ = DatabaseLocation(dir_.Path(), kind);
    ASSERT_NO_FATAL_FAILURE(MakeItemsDatabase(location_, kCount));
  }

  // Forked before this process opens anything, so that it shares nothing of
  // this process's cache.
  Child Writer(Pipe& go) const {
    return Child([&go, location = location_] {
      if (go.Receive() != 'g') return 5;
      TQlbLocalSession session(TQlbEngine::Default());
      if (!OpenChildSession(session, location)) return 1;
      const int16_t slot = session.OpenTableByName(u"Items", u"", kShared, true, false);
      if (slot <= 0) return 2;
      for (int32_t i = kCount + 1; i <= kCount + kWritten; ++i) {
        if (Items(EngineTable(session, slot)).Append(Item(i)) != 0) return 3;
      }
      return session.CloseDatabase() == 0 ? 0 : 4;
    });
  }

  // A fresh session finds the items up to n, each key and memo with them.
  void ExpectItemsUpTo(int32_t n) {
    RegisteredSession fresh;
    OpenDatabaseAt(*fresh, location_);
    const int16_t slot = fresh->OpenTableByName(u"Items", u"", kShared, true, false);
    ASSERT_GT(slot, 0) << fresh->Services()->GetErrorText();
    EXPECT_EQ(Items(EngineTable(*fresh, slot)).ReadAll(), ItemsUpTo(n));
    EXPECT_TRUE(IndexesMatchData(EngineTable(*fresh, slot)));
  }

  static constexpr int32_t kCount = 40;
  static constexpr int32_t kWritten = 900;  // enough to split the index's nodes many times
  ShortLockWaits waits_;
  TempDir dir_;
  std::string location_;
};

class SessionsShareTableTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, int>>, public SharedItems {
 protected:
  void SetUp() override { Make(std::get<0>(GetParam())); }
  const LetGo& Way() const { return kLetGos[std::get<1>(GetParam())]; }
};

class TableOpenedAgainTest : public ::testing::TestWithParam<DatabaseKind>, public SharedItems {
 protected:
  void SetUp() override { Make(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BothKinds, TableOpenedAgainTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

INSTANTIATE_TEST_SUITE_P(
    BothKinds, SessionsShareTableTest,
    ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                       ::testing::Range(0, static_cast<int>(std::size(kLetGos)))),
    [](const ::testing::TestParamInfo<std::tuple<DatabaseKind, int>>& info) {
      return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory_" : "Container_") +
             kLetGos[std::get<1>(info.param)].Name;
    });

TEST_P(SessionsShareTableTest, ASecondSessionLeavesWhatAnotherProcessWroteWhole) {
  // Forked before this process opens anything, so that it shares nothing
  // of this process's cache.
  Pipe go;
  Child writer = Writer(go);

  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  const int16_t firstSlot = first->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(firstSlot, 0) << first->Services()->GetErrorText();
  TQlbTable& table = EngineTable(*first, firstSlot);
  ASSERT_EQ(Items(table).ReadAll(), ItemsUpTo(kCount));
  go.Send('g');
  ASSERT_EQ(writer.Wait(), 0);

  {
    RegisteredSession second;
    OpenDatabaseAt(*second, location_);
    const int16_t slot = second->OpenTableByName(u"Items", u"", kShared, true, false);
    ASSERT_GT(slot, 0) << second->Services()->GetErrorText();
    Way().Run(*second, slot);
  }

  // The first session goes on from what the other process wrote.
  ASSERT_EQ(Items(table).Append(Item(kCount + kWritten + 1)), 0) << first->Services()->GetErrorText();
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(kCount + kWritten + 1));
  EXPECT_TRUE(IndexesMatchData(table));
  ASSERT_EQ(first->CloseDatabase(), 0);
  ExpectItemsUpTo(kCount + kWritten + 1);
}

// The first session opens the table again while the second holds it: the
// cache the second kept alive is older than what the other process wrote.
TEST_P(TableOpenedAgainTest, WhileAnotherSessionHoldsItIsReadAnew) {
  Pipe go;
  Child writer = Writer(go);
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  int16_t firstSlot = first->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(firstSlot, 0) << first->Services()->GetErrorText();
  ASSERT_EQ(Items(EngineTable(*first, firstSlot)).ReadAll(), ItemsUpTo(kCount));
  RegisteredSession second;
  OpenDatabaseAt(*second, location_);
  const int16_t secondSlot = second->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(secondSlot, 0) << second->Services()->GetErrorText();
  ASSERT_EQ(first->CloseRelation(firstSlot, true, true), 0);

  go.Send('g');
  ASSERT_EQ(writer.Wait(), 0);

  firstSlot = first->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(firstSlot, 0) << first->Services()->GetErrorText();
  TQlbTable& table = EngineTable(*first, firstSlot);
  ASSERT_EQ(Items(table).Append(Item(kCount + kWritten + 1)), 0) << first->Services()->GetErrorText();
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(kCount + kWritten + 1));
  ASSERT_EQ(first->CloseDatabase(), 0);
  ASSERT_EQ(second->CloseDatabase(), 0);
  ExpectItemsUpTo(kCount + kWritten + 1);
}

}  // namespace
}  // namespace qlb
