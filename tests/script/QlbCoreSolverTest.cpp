// The interpreter's core on a real local session: source texts compiled by
// the session's coder and run by its solver.
#include <gtest/gtest.h>

#include "script/SolverTestSupport.h"

namespace qlb {
namespace {

using testing::SolverSession;

class CoreSolverTest : public ::testing::Test, public SolverSession {
 protected:
  using SolverSession::Run;
};

TEST_F(CoreSolverTest, SessionsOpenedWithTheScriptModuleRunCodeThroughTheirSolver) {
  const testing::TRunOutcome outcome = Run(u"2 + 3");
  ASSERT_EQ(outcome.Error, 0) << WideToAnsi(outcome.Detail);
  EXPECT_EQ(outcome.Value.Tag, etInteger);
  EXPECT_EQ(outcome.Value.PayloadInt64(), 5);
}

}  // namespace
}  // namespace qlb
