// The table and record functions of the engine language on a real local
// session: compiled source texts run by the session's solver, their results
// and the tables' state afterwards.
#include <gtest/gtest.h>

#include <string>

#include "script/RecordTestSupport.h"
#include "script/ScriptTestSupport.h"

namespace qlb {
namespace {

using testing::TRunOutcome;

class SolverTablesTest : public ::testing::Test, public testing::RecordSession {
 protected:
  using SolverSession::Run;

  // Runs the source with full evaluation.
  TRunOutcome Eval(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
};

TEST_F(SolverTablesTest, TheSessionHoldsStockWithItsIndexesAndAnEmptyShelf) {
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByName"), ByNameIndex());
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByQty"), ByQtyIndex());
  EXPECT_EQ(StoredText(StockSlot(), 4, kStockName), u"Fig");
  EXPECT_EQ(StoredText(StockSlot(), 2, kId), u"2");
  EXPECT_EQ(Shelf().Relation().GetRecordCount(), 0);
}

}  // namespace
}  // namespace qlb
