// Searches in code stored in a table of a database the session does not
// trust: a part that almost matches at every place of a long text costs the
// text, not the text times the part, and what a search does is charged
// against the evaluation's budget as it goes, so a search alone can spend
// it; a wall time limit backs both budgets up. Both kinds of database, both
// languages.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

constexpr uint32_t kNullable = kColumnFlagNullable | kColumnFlagNullByte;

struct SearchCase {
  const char* Name;
  std::u16string Text;
  const char* Result;
  // Whether the search has to read the text: a mask whose end is not an
  // any-run is first checked at the text's end.
  bool ReadsTheText;
};

// A million letters searched for four thousand of them and a "b" (five
// hundred, one of any letter and a "b" for a mask with one-character places,
// whose search costs the text times the mask's 64-letter words): every place
// almost matches. The SQL texts read the record (Nr is 1), so they are not
// computed once when the table opens.
std::vector<SearchCase> SearchCases() {
  return {
      {"Pos", u"@Str(Pos(NTimes('a', 4000) + 'b', NTimes('a', 1000000)))", "0", true},
      {"Exchange", u"@Str(Length(Exchange(NTimes('a', 1000000), NTimes('a', 4000) + 'b', NTimes('c', 4002))))",
       "1000000", true},
      {"Scan", u"@Str(Scan(NTimes('a', 4000), NTimes('a', 1000000)))", "996001", true},
      {"Like", u"CASE WHEN NTimes('a', 999999 + Nr) LIKE ('%' || NTimes('a', 4000) || 'b') THEN 'yes' ELSE 'no' END",
       "no", false},
      {"LikeInside",
       u"CASE WHEN NTimes('a', 999999 + Nr) LIKE ('%' || NTimes('a', 4000) || 'b%') THEN 'yes' ELSE 'no' END", "no",
       true},
      {"LikeOneChar",
       u"CASE WHEN NTimes('a', 999999 + Nr) LIKE ('%' || NTimes('a', 500) || '_b%') THEN 'yes' ELSE 'no' END",
       "no", true},
  };
}

class StoredCodeSearchTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  StoredCodeSearchTest() { OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), GetParam())); }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  std::string Error() { return Services().GetErrorText(); }

  // Sheet: 1 Nr, 2 Result computed by the text.
  TQlbResult MakeSheet(std::u16string_view name, const std::u16string& text) {
    std::vector<TQlbColumnInfo> infos =
        ColumnInfos({{"Nr", kColumnLongInt, 0, kNullable},
                     {"Result", kColumnString, 60, kNullable | uint32_t{kColumnFlagCalculated}}});
    const std::string ansi = WideToAnsi(text);
    std::snprintf(infos[1].CalculationText, sizeof infos[1].CalculationText, "%s", ansi.c_str());
    return Session().CreateTable(name, u"*", kProtectNone, u"", 5, 1000, infos, nullptr, nullptr, nullptr, true,
                                 nullptr);
  }

  int16_t Open(std::u16string_view name) {
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }

  TQlbResult Post(int16_t slot, int32_t no) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    if (const TQlbResult inserted = accessor.Insert(); inserted < 0) {
      accessor.Cancel();
      return inserted;
    }
    EXPECT_EQ(accessor.SetFieldAsAnsiString(1, std::to_string(no), false), 0);
    const TQlbResult posted = accessor.Post();
    if (posted < 0) accessor.Cancel();
    return posted;
  }

  std::string LastResult(int16_t slot) {
    std::string result;
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    EXPECT_EQ(accessor.Last(), 0) << Error();
    accessor.GetFieldAsString(2, result);
    return result;
  }

  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  TempDir dir_;
  RegisteredSession session_;
};

// The table's check run and each post search the whole text within the
// default budgets, and find what a search finds.
TEST_P(StoredCodeSearchTest, ASearchThatAlmostMatchesEverywhereStaysWithinTheBudgets) {
  Services().SetTrustStoredCode(false);
  for (const SearchCase& c : SearchCases()) {
    SCOPED_TRACE(c.Name);
    const std::u16string name = u"Sheet" + AnsiToWide(c.Name);
    ASSERT_EQ(MakeSheet(name, c.Text), 0) << Error();
    const int16_t slot = Open(name);
    ASSERT_GT(slot, 0);
    for (int32_t post = 0; post < 2; ++post) ASSERT_EQ(Post(slot, 1), 0) << Error();
    EXPECT_EQ(LastResult(slot), c.Result);
  }
}

// The places a search tries count as steps: a budget smaller than one pass
// over the million letters stops each search, and the session goes on.
TEST_P(StoredCodeSearchTest, TheSearchesWorkIsChargedAgainstTheStepBudget) {
  TQlbServices& services = Services();
  services.SetTrustStoredCode(true);
  std::vector<SearchCase> cases = SearchCases();
  std::erase_if(cases, [](const SearchCase& c) { return !c.ReadsTheText; });
  std::vector<int16_t> slots;
  for (const SearchCase& c : cases) {
    const std::u16string name = u"Sheet" + AnsiToWide(c.Name);
    ASSERT_EQ(MakeSheet(name, c.Text), 0) << Error();
    slots.push_back(Open(name));
  }
  services.SetTrustStoredCode(false);
  const int64_t steps = 1'000'000 / TStoredCodeBudget::kSearchPositionsPerStep / 2;
  services.SetStoredCodeSteps(steps);
  for (size_t n = 0; n < slots.size(); ++n) {
    SCOPED_TRACE(cases[n].Name);
    EXPECT_EQ(Post(slots[n], 1), -kMsgStoredCodeBudget) << Error();
    EXPECT_NE(Error().find(std::to_string(steps) + " steps"), std::string::npos) << Error();
  }
  services.SetStoredCodeSteps(TQlbServices::kDefaultStoredCodeSteps);
  for (size_t n = 0; n < slots.size(); ++n) {
    SCOPED_TRACE(cases[n].Name);
    EXPECT_EQ(Post(slots[n], 1), 0) << Error();
    EXPECT_EQ(LastResult(slots[n]), cases[n].Result);
  }
}

// Work no budget counts ends at the wall time limit. The texts here take
// far longer than the millisecond allowed.
TEST_P(StoredCodeSearchTest, AnEvaluationEndsAtItsTimeLimit) {
  TQlbServices& services = Services();
  EXPECT_EQ(services.StoredCodeMilliseconds(), TQlbServices::kDefaultStoredCodeMilliseconds);
  services.SetTrustStoredCode(true);
  const std::u16string texts[] = {
      u"@Str(Scan('ab', NTimes('a', 3000000)))",
      u"CASE WHEN NTimes('a', 3000000) LIKE '%b%' THEN 'yes' ELSE 'no' END",
  };
  std::vector<int16_t> slots;
  int n = 0;
  for (const std::u16string& text : texts) {
    const std::u16string name = u"Slow" + AnsiToWide(std::to_string(++n));
    ASSERT_EQ(MakeSheet(name, text), 0) << Error();
    slots.push_back(Open(name));
  }
  services.SetTrustStoredCode(false);
  services.SetStoredCodeSteps(int64_t{1} << 50);
  services.SetStoredCodeMilliseconds(1);
  for (const int16_t slot : slots) {
    EXPECT_EQ(Post(slot, 1), -kMsgStoredCodeBudget) << Error();
    EXPECT_NE(Error().find("1 milliseconds"), std::string::npos) << Error();
  }
  services.SetStoredCodeMilliseconds(0);
  for (const int16_t slot : slots) {
    EXPECT_EQ(Post(slot, 2), 0) << Error();
    EXPECT_EQ(Session().DefaultAccessor(slot)->RecordCount(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, StoredCodeSearchTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
