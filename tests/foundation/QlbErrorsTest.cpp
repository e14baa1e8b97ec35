/*
 * Checks how an engine error carries its code and description into the message text, and that a
 * precondition raises only on a false condition. FAIL() follows each raising call, so one that
 * returns normally fails the test instead of passing unnoticed.
 */
#include "foundation/QlbErrors.h"

#include <gtest/gtest.h>

namespace qlb {
namespace {

TEST(EQlbEngine, MessageShowsCodeAndDescription) {
  const EQlbEngine empty(19, u"");
  EXPECT_STREQ(empty.what(), "Code = 19, Description = ");
  EXPECT_EQ(empty.ErrorCode, 19);

  try {
    RaiseEngineError(1, u"Kunden.dat");
    FAIL() << "no exception";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_EQ(e.Description, u"Kunden.dat");
    EXPECT_EQ(e.Message(), "Code = 1, Description = Kunden.dat");
  }
}

TEST(Precondition, RaisesOnlyWhenFalse) {
  EXPECT_NO_THROW(Precondition(true, "never"));
  try {
    Precondition(false, "Invalid time stamp in CompareTimeStamps");
    FAIL() << "no exception";
  } catch (const EvrPreconditionFailed& e) {
    EXPECT_EQ(e.Message(), "Invalid time stamp in CompareTimeStamps");
  }
}

}  // namespace
}  // namespace qlb
