// Code stored in a table (calculated columns, defaults) of a database the
// session does not trust, for both kinds of database and both languages: it
// computes from its own record only. An enciphered table Vault is open and
// positioned; another table's stored code that would read it, its memo, its
// counter, or write to its record is refused with 34, and no word of the
// vault reaches any file. Trusted code still reads it (and the search finds
// the word then, which shows it looks where the words would go). Stored code
// also runs within a budget of steps and of text per evaluation.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlainTextSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

constexpr const char* kTitleWord = "zqvaultword";
constexpr const char* kBodyWord = "zqmemoword";
// The vault's Id, and what numeric cases add to what they read: nine digits
// that stand in a file only when a value of the vault got there.
constexpr const char* kNumberWord = "918273645";
constexpr int32_t kVaultId = 918273645;
constexpr int32_t kNumberBase = 918270000;
constexpr const char* kPwnedWord = "zqpwned";
constexpr uint32_t kNullable = kColumnFlagNullable | kColumnFlagNullByte;

class StoredCodeReachTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  StoredCodeReachTest() { OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), GetParam())); }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  std::string Error() { return Services().GetErrorText(); }

  // Vault (Rijndael, level 5): 1 Id, 2 Title, 3 Body (Memo); one record with
  // the words, the default accessor on it.
  void MakeVault() {
    const std::vector<TableColumn> columns = {
        {"Id", kColumnLongInt}, {"Title", kColumnString, 30}, {"Body", kColumnMemo}};
    ASSERT_EQ(Session().CreateTable(u"Vault", u"*", kProtectRijndael, u"Vault password", 5, 1000,
                                    ColumnInfos(columns), nullptr, nullptr, nullptr, false, nullptr),
              0)
        << Error();
    vault_ = Session().OpenTableByName(u"Vault", u"Vault password", 15, false, false);
    ASSERT_GT(vault_, 0) << Error();
    TQlbAccessor& vault = Vault();
    ASSERT_EQ(vault.InitRecord(true), 0);
    ASSERT_EQ(vault.SetFieldAsString(1, AnsiToWide(std::to_string(kVaultId)), false), 0);
    ASSERT_EQ(vault.SetFieldAsString(2, AnsiToWide(kTitleWord), false), 0);
    ASSERT_EQ(vault.SetFieldAsString(3, AnsiToWide(std::string(kBodyWord) + " of the vault"), false), 0);
    ASSERT_EQ(vault.AppendRecord(), 0) << Error();
    ASSERT_EQ(vault.First(), 0) << Error();
  }
  TQlbAccessor& Vault() { return *Session().DefaultAccessor(vault_); }
  std::string VaultTitle() {
    std::string title;
    Vault().GetFieldAsString(2, title);
    return title;
  }

  // Sheet (plain, level 5): 1 Nr, 2 Result (String 60) computed by the text
  // when `calculated`, else the text is its default. Made while the session
  // trusts stored code, as the database's author did.
  TQlbResult MakeSheet(std::u16string_view name, const std::u16string& text, bool calculated) {
    std::vector<TQlbColumnInfo> infos = ColumnInfos(
        {{"Nr", kColumnLongInt, 0, kNullable},
         {"Result", kColumnString, 60, kNullable | (calculated ? uint32_t{kColumnFlagCalculated} : 0u)}});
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

  // A new record of the table: the result of the insert (which computes the
  // defaults) or of the post.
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

  int32_t Records(int16_t slot) { return Session().DefaultAccessor(slot)->RecordCount(); }

  // Where a word of the vault stands once every table is written out (the
  // assignment's word stands in its table's own text, and is looked for in
  // the vault's record instead).
  std::string WordFile() {
    EXPECT_EQ(Session().CloseDatabase(), 0) << Error();
    for (const char* word : {kTitleWord, kBodyWord, kNumberWord}) {
      const std::string found = FileHolding(dir_.Path(), word);
      if (!found.empty()) return found;
    }
    return "";
  }

  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  TempDir dir_;
  RegisteredSession session_;
  int16_t vault_ = 0;
};

// The texts that reach the vault; "%slot%" stands for its slot number.
std::vector<std::u16string> ReachingTexts() {
  const std::u16string base = AnsiToWide(std::to_string(kNumberBase));
  return {
      // The engine language.
      u"@Vault.Title",
      u"@Title",
      u"@MemoStr(Vault.Body, 30)",
      u"@Calc(Vault.Title)",
      u"@Upper(Vault.Title)",
      u"@Str(FSum(Vault.Id, 1))",
      u"@Str(MemoLen(Vault.Body) + " + base + u")",
      u"@Str(CurrentRecordId(%slot%) + " + base + u")",
      u"@Vault.Title := '" + AnsiToWide(kPwnedWord) + u"'",
      // SQL.
      u"Vault.Title",
      u"Title",
      u"UPPER(Vault.Title)",
      u"Vault.Body",
      u"Str(CurrentRecordId(Vault) + " + base + u")",
  };
}

std::u16string WithSlot(std::u16string text, int16_t slot) {
  const size_t at = text.find(u"%slot%");
  if (at != std::u16string::npos) text.replace(at, 6, AnsiToWide(std::to_string(slot)));
  return text;
}

TEST_P(StoredCodeReachTest, UntrustedStoredCodeNeverReachesAnotherTable) {
  MakeVault();
  std::vector<int16_t> sheets;
  int n = 0;
  Services().SetTrustStoredCode(true);
  for (const std::u16string& reaching : ReachingTexts()) {
    for (const bool calculated : {true, false}) {
      const std::u16string name = u"Sheet" + AnsiToWide(std::to_string(++n));
      const std::u16string text = WithSlot(reaching, vault_);
      SCOPED_TRACE(WideToAnsi(text) + (calculated ? " calculated" : " default"));
      ASSERT_EQ(MakeSheet(name, text, calculated), 0) << Error();
    }
  }
  Services().SetTrustStoredCode(false);
  n = 0;
  for (const std::u16string& reaching : ReachingTexts()) {
    for (const bool calculated : {true, false}) {
      const std::u16string name = u"Sheet" + AnsiToWide(std::to_string(++n));
      SCOPED_TRACE(WideToAnsi(WithSlot(reaching, vault_)) + (calculated ? " calculated" : " default"));
      const int16_t slot = Open(name);
      ASSERT_GT(slot, 0);
      ASSERT_EQ(Vault().First(), 0);
      EXPECT_EQ(Post(slot, n), -kMsgOperationNotPermitted) << Error();
      EXPECT_EQ(Records(slot), 0);
      EXPECT_EQ(VaultTitle(), kTitleWord);
    }
  }
  EXPECT_EQ(WordFile(), "");
}

// Code compiled while the session trusted it and run after the trust is
// withdrawn: the interpreter refuses what the compiler let through.
TEST_P(StoredCodeReachTest, TrustWithdrawnAfterTheCompileRefusesTheRun) {
  MakeVault();
  int n = 0;
  for (const std::u16string& reaching : ReachingTexts()) {
    const std::u16string text = WithSlot(reaching, vault_);
    SCOPED_TRACE(WideToAnsi(text));
    const std::u16string name = u"Sheet" + AnsiToWide(std::to_string(++n));
    Services().SetTrustStoredCode(true);
    ASSERT_EQ(MakeSheet(name, text, true), 0) << Error();
    const int16_t slot = Open(name);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(Post(slot, 1), 0) << Error();
    Services().SetTrustStoredCode(false);
    ASSERT_EQ(Vault().First(), 0);
    EXPECT_EQ(Post(slot, 2), -kMsgOperationNotPermitted) << Error();
    EXPECT_EQ(Records(slot), 1);
    EXPECT_EQ(VaultTitle(), kTitleWord);
  }
}

// The control: trusted code reads the vault, its value is stored, and the
// search finds the word where it went.
TEST_P(StoredCodeReachTest, TrustedStoredCodeStillReadsOtherTables) {
  MakeVault();
  Services().SetTrustStoredCode(true);
  ASSERT_EQ(MakeSheet(u"Sheet", u"@Vault.Title", true), 0) << Error();
  ASSERT_EQ(MakeSheet(u"Other", u"UPPER(Vault.Title)", true), 0) << Error();
  for (const char16_t* name : {u"Sheet", u"Other"}) {
    const int16_t slot = Open(name);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(Post(slot, 1), 0) << Error();
    std::string result;
    ASSERT_EQ(Session().DefaultAccessor(slot)->First(), 0);
    Session().DefaultAccessor(slot)->GetFieldAsString(2, result);
    std::string lower = result;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower, kTitleWord);
  }
  EXPECT_NE(WordFile(), "");
}

// Its own record stays within reach of untrusted code, in both languages.
TEST_P(StoredCodeReachTest, UntrustedStoredCodeComputesFromItsOwnRecord) {
  MakeVault();
  Services().SetTrustStoredCode(false);
  ASSERT_EQ(MakeSheet(u"Sheet", u"@Str(Nr * 2) + 'x'", true), 0) << Error();
  ASSERT_EQ(MakeSheet(u"Other", u"Str(Nr * 3)", true), 0) << Error();
  const int16_t sheet = Open(u"Sheet");
  const int16_t other = Open(u"Other");
  ASSERT_EQ(Post(sheet, 21), 0) << Error();
  ASSERT_EQ(Post(other, 5), 0) << Error();
  std::string result;
  ASSERT_EQ(Session().DefaultAccessor(sheet)->First(), 0);
  Session().DefaultAccessor(sheet)->GetFieldAsString(2, result);
  EXPECT_EQ(result, "42x");
  ASSERT_EQ(Session().DefaultAccessor(other)->First(), 0);
  Session().DefaultAccessor(other)->GetFieldAsString(2, result);
  EXPECT_EQ(result, "15");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, StoredCodeReachTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

// ---------------------------------------------------------------------------
// Budgets.

class StoredCodeBudgetTest : public StoredCodeReachTest {
 protected:
  // Makes the table and posts a record to it: the first failure's result.
  TQlbResult MakeAndPost(std::u16string_view name, const std::u16string& text) {
    if (const TQlbResult made = MakeSheet(name, text, true); made != 0) return made;
    const int16_t slot = Open(name);
    if (slot <= 0) return slot;
    return Post(slot, 1);
  }
};

TEST_P(StoredCodeBudgetTest, TextBeyondTheBudgetStopsTheEvaluationAndTheHostGoesOn) {
  Services().SetTrustStoredCode(false);
  const std::u16string texts[] = {
      u"@Str(Length(NTimes('x', 100000000)))",
      u"@Str(Length(Exchange(NTimes('a', 30000), 'a', NTimes('b', 30000))))",
      u"Str(Length(Exchange(NTimes('a', 30000), 'a', NTimes('b', 30000))))",
      u"Str(Length(NTimes('x', 100000000)))",
      u"@Str(Length(FillStr('', 'x', 2000000000)))",
  };
  int n = 0;
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(WideToAnsi(text));
    EXPECT_EQ(MakeAndPost(u"Big" + AnsiToWide(std::to_string(++n)), text), -kMsgStoredCodeBudget) << Error();
    EXPECT_NE(Error().find("budget"), std::string::npos) << Error();
  }
  // The session goes on.
  EXPECT_EQ(MakeAndPost(u"Small", u"@Str(Length(NTimes('x', 1000)))"), 0) << Error();
}

TEST_P(StoredCodeBudgetTest, TheBudgetsAreTheSessionsSettings) {
  TQlbServices& services = Services();
  EXPECT_EQ(services.StoredCodeSteps(), TQlbServices::kDefaultStoredCodeSteps);
  EXPECT_EQ(services.StoredCodeBytes(), TQlbServices::kDefaultStoredCodeBytes);
  services.SetTrustStoredCode(false);
  ASSERT_EQ(MakeSheet(u"Text", u"@Str(Length(NTimes('x', 1000000)))", true), 0) << Error();
  ASSERT_EQ(MakeSheet(u"Steps", u"@Str(Nr + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8)", true), 0) << Error();
  const int16_t text = Open(u"Text");
  const int16_t steps = Open(u"Steps");
  ASSERT_EQ(Post(text, 1), 0) << Error();
  ASSERT_EQ(Post(steps, 1), 0) << Error();

  services.SetStoredCodeBytes(1'000'000);
  EXPECT_EQ(Post(text, 2), -kMsgStoredCodeBudget) << Error();
  services.SetStoredCodeSteps(5);
  EXPECT_EQ(Post(steps, 2), -kMsgStoredCodeBudget) << Error();
  EXPECT_NE(Error().find("5 steps"), std::string::npos) << Error();

  // Trusted code has no budget.
  services.SetTrustStoredCode(true);
  EXPECT_EQ(Post(text, 3), 0) << Error();
  EXPECT_EQ(Post(steps, 3), 0) << Error();
  services.SetTrustStoredCode(false);
  services.SetStoredCodeBytes(TQlbServices::kDefaultStoredCodeBytes);
  services.SetStoredCodeSteps(TQlbServices::kDefaultStoredCodeSteps);
  EXPECT_EQ(Post(text, 4), 0) << Error();
  EXPECT_EQ(Post(steps, 4), 0) << Error();
  EXPECT_EQ(Records(text), 3);
  EXPECT_EQ(Records(steps), 3);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, StoredCodeBudgetTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
