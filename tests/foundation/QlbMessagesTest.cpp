/*
 * Pins down the numbered table of engine messages: which numbers have a text, the exact wording of
 * some, how a detail replaces the placeholder, and how entries are replaced or freed. The tests
 * share this table and some of them change it, so the fixture frees and reloads it after each one.
 * A number without a text gives an empty string, not an error.
 */
#include "foundation/QlbMessages.h"

#include <gtest/gtest.h>

#include <set>

namespace qlb {
namespace {

// Leaves the table as the engine starts with it, whatever a test did to it.
class QlbMessagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may set a text under a number that normally has none, such as 15, so the table is
    // emptied before the standard texts are loaded again.
    FreeEngineMessages();
    LoadEngineMessages();
  }
};

TEST_F(QlbMessagesTest, TableHas173TextsAndTheRightHoles) {
  // These 14 holes and the 173 texts together make up the 187 numbers of the table.
  const std::set<int> absent = {15, 17, 21, 24, 27, 39, 40, 62, 63, 96, 100, 131, 148, 163};
  int present = 0;
  for (int n = 1; n <= kEngineMessageCount; ++n) {
    EXPECT_EQ(HasEngineMessage(n), absent.count(n) == 0) << n;
    if (HasEngineMessage(n)) {
      ++present;
      EXPECT_FALSE(EngineMessage(n).empty()) << n;
    } else {
      EXPECT_EQ(EngineMessage(n), "") << n;
    }
  }
  EXPECT_EQ(present, 173);
}

TEST_F(QlbMessagesTest, TextsAreKeptCharacterForCharacter) {
  struct Case { int number; const char* text; };
  // Wording is compared exactly as stored, unusual spellings included, so changing one of these
  // texts in the table needs the same change here.
  const Case cases[] = {
      {1, "Cannot open file \"%s\""},
      {14, "\"%s\" is not a data field"},
      {19, "Record not found"},
      {20, "Module \"%s\" not found. (If this is a call to ExcecMacro, please replace it with a direct call, "
           "since ExecMacro is not recommended. Read the online-help on ExecMacro)"},
      {54, "'=' missing"},
      {75, "Expressions and statements must must not exceed 255 characters"},
      {103, "Table \"%s\" is still in use by this or another another application"},
      {123, "Exception: %s"},
      {135, "%s"},
      {176, "\"%s\" is not a valid index name. Index names must be valid Quillbase identifiers and must not "
            "start with \"sys\" or \"tmpIdx\""},
      {181, "The record ist not in edit mode (call NewRec or ModfiyRec)"},
      {186, "The password is invalid (too short, too long or misses the numeric code part for classic "
            "encryption)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineMessage(c.number), c.text) << c.number;
}

TEST_F(QlbMessagesTest, FormattingPutsTheDetailInPlaceOfThePlaceholder) {
  struct Case { int number; const char* detail; const char* expected; };
  // A text without a placeholder ignores the detail, as 19 does. Number 15 is a hole, while 0, 188
  // and -1 lie outside the range 1 to 187; all four give an empty string.
  const Case cases[] = {
      {1, "orders.dat", "Cannot open file \"orders.dat\""},
      {19, "anything", "Record not found"},
      {135, "free text, whole", "free text, whole"},
      {123, "", "Exception: "},
      // The detail is text, never a format: its own "%s" and "%d" stay.
      {7, "100%s %d %n", "The search-condition is invalid: 100%s %d %n"},
      {15, "x", ""},
      {0, "x", ""},
      {188, "x", ""},
      {-1, "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatEngineMessage(c.number, c.detail), c.expected) << c.number;
}

TEST_F(QlbMessagesTest, WideFormattingKeepsCharactersOutsideTheAnsiPage) {
  // U+0416 is a Cyrillic letter that a Western code page cannot hold, so it would be lost if the
  // detail passed through narrow text on its way.
  EXPECT_EQ(FormatEngineMessageW(88, u"\u0416\u00e9"), u"Table \"\u0416\u00e9\" not found");
  EXPECT_EQ(FormatEngineMessageW(19, u"x"), u"Record not found");
  EXPECT_EQ(FormatEngineMessageW(15, u"x"), u"");
}

TEST_F(QlbMessagesTest, SetEngineMessageReplacesAndCutsAt255) {
  // Number 15 starts without a text, so this also shows that setting one fills a hole.
  SetEngineMessage(15, std::string(300, 'x'));
  EXPECT_EQ(EngineMessage(15), std::string(255, 'x'));
  SetEngineMessage(19, "Kein Satz: %s");
  EXPECT_EQ(FormatEngineMessage(19, "7"), "Kein Satz: 7");
  // 0 and 188 lie just outside either end of the table; such writes are dropped without an
  // exception.
  SetEngineMessage(0, "ignored");
  SetEngineMessage(188, "ignored");
  EXPECT_EQ(EngineMessage(0), "");
  EXPECT_EQ(EngineMessage(188), "");
}

TEST_F(QlbMessagesTest, FreeEngineMessagesLeavesEveryEntryAbsent) {
  FreeEngineMessages();
  for (int n = 1; n <= kEngineMessageCount; ++n) {
    EXPECT_FALSE(HasEngineMessage(n)) << n;
    EXPECT_EQ(FormatEngineMessage(n, "d"), "") << n;
  }
  // Loading must work again after a free, since the fixture depends on that same order after each
  // test.
  LoadEngineMessages();
  EXPECT_EQ(EngineMessage(19), "Record not found");
}

}  // namespace
}  // namespace qlb
