// Two engines in one process, each with a session numbered 1 over a
// database of its own: the default engine's Items has three records, the
// other engine's one. Scripts, SQL and cursors of each session see only
// their own engine's tables.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "exchange/QlbDBase.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::TableColumn;

// The second engine with every layer installed, and its session 1 over a
// directory database whose Items holds the one record Fig.
class SecondEngine {
public:
  SecondEngine() {
    InstallScriptServices(engine_);
    InstallSqlServices(engine_);
    InstallExchangeServices(engine_);
    InstallApiServices(engine_);
    std::unique_ptr<TQlbSession> owned = std::make_unique<TQlbLocalSession>(engine_);
    number_ = engine_.Sessions().Add(owned);
    session_ = FindLocalSession(engine_, number_);
    if (session_ == nullptr) return;
    EXPECT_EQ(session_->Connect(static_cast<uint16_t>(number_)), 0);
    testing::OpenDatabaseAt(
        *session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory));
    EXPECT_GT(testing::LoadTable(
                  *session_, u"Items",
                  {{"Name", kColumnString, 20},
                   {"Qty", kColumnLongInt},
                   {"Price", kColumnFloat, 2},
                   {"Remark", kColumnString, 20, kColumnFlagNullByte | kColumnFlagNullable},
                   {"Extra", kColumnLongInt, 0, kColumnFlagNullByte | kColumnFlagNullable}},
                  {{u"Fig", u"9", u"4"}}),
              0);
  }
  ~SecondEngine() { engine_.Sessions().DisconnectAll(); }
  SecondEngine(const SecondEngine&) = delete;
  SecondEngine& operator=(const SecondEngine&) = delete;

  int32_t Number() const { return number_; }
  TQlbLocalSession* Session() { return session_; }

private:
  testing::TempDir dir_;
  TQlbEngine engine_;
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
};

class TwoEnginesTest : public ::testing::Test, public testing::SolverSession {
protected:
  // Compiles and runs the script for the session's table of the slot.
  static std::string RunScript(TQlbLocalSession& session, int16_t slot,
                               std::u16string_view source) {
    TQlbServices& services = *session.Services();
    std::string code;
    TQlbRelationSet used{};
    const TQlbResult compiled =
        services.Coder()->CompileCondition(0, static_cast<uint16_t>(slot), code, used, source);
    if (compiled != 0) return "compile error " + std::to_string(compiled);
    auto& solver = dynamic_cast<TQlbCoreSolver&>(*services.Solver());
    TQlbVariant value;
    uint16_t level = 0;
    int32_t position = 1;
    const bool wasFull = solver.FullEvaluation;
    solver.FullEvaluation = true;
    const int16_t error = solver.Execute(static_cast<uint16_t>(slot), code, position,
                                         kFullEvaluationMode, value, level, 0);
    solver.FullEvaluation = wasFull;
    if (error != 0) return "error " + std::to_string(error);
    return QlbVarToText(value);
  }

  static std::string CountBySql(TQlbLocalSession& session, const std::string& sql) {
    TQlbStatement statement(&session);
    if (testing::RunStatement(statement, sql) < 0)
      return "error " + session.Services()->GetErrorText();
    const std::vector<std::string> rows = testing::SortedResultRows(statement);
    return rows.empty() ? std::string("no rows") : rows.front();
  }

  // The Names of Items read through a cursor of the session.
  static std::string NamesByCursor(TQlbLocalSession& session, int16_t slot) {
    TQlbCursor cursor(0, "ResultTable", static_cast<uint16_t>(slot), session);
    if (cursor.Open() < 0) return "open: " + session.Services()->GetErrorText();
    std::string names;
    for (int32_t step = cursor.First(); step >= 0; step = cursor.Next()) {
      std::string name;
      cursor.Accessor().GetFieldAsString(kName, name);
      names += (names.empty() ? "" : ",") + name;
    }
    return names;
  }
};

TEST_F(TwoEnginesTest, EachEnginesSessionOneSeesOnlyItsOwnTables) {
  SecondEngine second;
  ASSERT_NE(second.Session(), nullptr);
  ASSERT_EQ(second.Number(), 1);
  ASSERT_EQ(Session().SessionNumber(), 1);
  ASSERT_EQ(FindLocalSession(TQlbEngine::Default(), 1), &Session());
  TQlbLocalSession& other = *second.Session();
  const int16_t otherItems = static_cast<int16_t>(other.RelationNumberByName("Items"));
  ASSERT_GT(otherItems, 0);

  // The second engine first, so that nothing of the default session's runs
  // is left over for it to lean on.
  EXPECT_EQ(RunScript(other, otherItems, u"FileSize(Items)"), "1");
  EXPECT_EQ(RunScript(Session(), ItemsSlot(), u"FileSize(Items)"), "3");
  EXPECT_EQ(RunScript(other, otherItems, u"Items.Name"), "Fig");

  EXPECT_EQ(CountBySql(other, "SELECT COUNT(*) FROM Items"), "1");
  EXPECT_EQ(CountBySql(Session(), "SELECT COUNT(*) FROM Items"), "3");
  EXPECT_EQ(CountBySql(other, "SELECT Name FROM Items WHERE Qty > 0"), "Fig");

  EXPECT_EQ(NamesByCursor(other, otherItems), "Fig");
  EXPECT_EQ(NamesByCursor(Session(), ItemsSlot()), "Apple,Pear,Plum");
}

} // namespace
} // namespace qlb
