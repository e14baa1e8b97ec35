/*
 * Exercises the path from raw text to a word tree: entities and tags are resolved, the text is cut
 * into words, and a word gets an id, a record count and its occurrences. The last argument of
 * ScanText tells whether the text ends there, so one record's text can arrive in pieces. The
 * scanner carries its excluded words, occurrence memory and an unfinished word from call to call,
 * while the tree is handed in by the caller.
 */
#include "tables/QlbFulltextScanner.h"

#include <fstream>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"

namespace qlb {
namespace {

TEST(HtmlEntityTest, DecodesNamesToWindows1252) {
  struct Case {
    std::string_view Name;
    uint8_t Code;
  };
  // Some accented letters fall back to their base letter (euml to e, yacute to y) and the unknown
  // ligature gives 0. Unknown names, an empty number and a hexadecimal one give a question mark.
  // #8364, the euro sign, lands on its Windows-1252 code 0x80.
  const Case cases[] = {
      {"Auml", 0xC4}, {"ouml", 0xF6}, {"#233", 0xE9},  {"aring", 0xE5}, {"Oslash", 0xD8}, {"cslash", 0xA2},
      {"ntilde", 0xF1}, {"AElig", 0xC6}, {"aelig", 0xE6}, {"szlig", 0xDF}, {"xxlig", 0},    {"eacute", 0xE9},
      {"Ugrave", 0xD9}, {"icirc", 0xEE}, {"euml", 'e'},   {"yacute", 'y'}, {"quot", '"'},   {"AMP", '&'},
      {"lt", '<'},      {"gt", '>'},     {"copy", 169},   {"reg", 174},    {"trade", 153},  {"nbsp", ' '},
      {"#8364", 0x80},  {"#x41", '?'},   {"#", '?'},      {"foo", '?'},    {"", '?'},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHtmlEntity(c.Name), c.Code) << c.Name;
}

TEST(HtmlEntityTest, StripHtmlRemovesMarkupAndKnownEntities) {
  struct Case {
    std::string Text;
    std::string Expected;
  };
  // An ampersand that starts no known entity stays as typed, and an unclosed tag swallows the rest
  // of the text.
  const Case cases[] = {
      {"a<b>c</b>&amp;d", "ac&d"},
      {"x &unknown; y", "x &unknown; y"},
      {"fish & chips", "fish & chips"},
      {"AT&T", "AT&T"},
      {"M&uuml;ller", "M\xFCller"},
      {"open <tag", "open "},
      {"&", "&"},
  };
  for (const Case& c : cases) {
    std::string text = c.Text;
    StripHtml(text);
    EXPECT_EQ(text, c.Expected) << c.Text;
  }
}

using Tree = TFullTextScanner::TWordTree;

std::vector<std::u16string> WordsOf(const Tree& tree) {
  std::vector<std::u16string> words;
  for (const auto& [word, entry] : tree) words.push_back(word);
  return words;
}

TEST(FulltextScannerTest, SplitsHtmlIntoWords) {
  struct Case {
    std::u16string Text;
    std::vector<std::u16string> Expected;  // in the tree's order
  };
  // Brackets that come from entities are plain characters and open no tag, so b survives as a word
  // in the second case, while a real tag separates a from c.
  const Case cases[] = {
      {u"M&uuml;ller", {u"M\u00FCller"}},
      {u"&lt;b&gt;", {u"b"}},
      {u"a<b class=x>c", {u"a", u"c"}},
      {u"&#233;t&#233;", {u"\u00E9t\u00E9"}},
      {u"Tom &amp; Jerry", {u"Jerry", u"Tom"}},
  };
  for (const Case& c : cases) {
    TFullTextScanner scanner(TFullTextScanner::TWordClass::kLetters);
    scanner.Mode = TFullTextScanner::kModeHtml;
    Tree tree;
    scanner.ScanText(tree, c.Text, 1, 1, true);
    EXPECT_EQ(WordsOf(tree), c.Expected);
  }
}

TEST(FulltextScannerTest, WordClassesAndExtraCharacters) {
  TFullTextScanner letters(TFullTextScanner::TWordClass::kLetters);
  Tree tree;
  letters.ScanText(tree, u"item_42 ok", 1, 1, true);
  EXPECT_EQ(WordsOf(tree), (std::vector<std::u16string>{u"item", u"ok"}));
  // Underscore and digits now count as word characters, so the same text yields item_42 whole.
  letters.ExtraWordChars = u"_0123456789";
  tree.clear();
  letters.ScanText(tree, u"item_42 ok", 1, 1, true);
  EXPECT_EQ(WordsOf(tree), (std::vector<std::u16string>{u"item_42", u"ok"}));

  TFullTextScanner identifiers(TFullTextScanner::TWordClass::kIdentifier);
  tree.clear();
  identifiers.ScanText(tree, u"e-mail x@y", 1, 1, true);
  EXPECT_EQ(WordsOf(tree), (std::vector<std::u16string>{u"e-mail", u"x@y"}));
}

TEST(FulltextScannerTest, CountsAWordOncePerRecordAndCutsLongWords) {
  TFullTextScanner scanner(TFullTextScanner::TWordClass::kLetters);
  Tree tree;
  // Three spellings in one record count once, as the tree ignores case. The second record raises
  // Count to 2 and adds an occurrence whose RecordId is the fourth argument, 12.
  scanner.ScanText(tree, u"apple Apple APPLE", 1, 11, true);
  scanner.ScanText(tree, u"apple", 2, 12, true);
  ASSERT_EQ(tree.size(), 1u);
  const TFullTextScanner::TWordEntry& apple = tree.begin()->second;
  EXPECT_EQ(apple.Id, 1u);
  EXPECT_EQ(apple.Count, 2);
  ASSERT_EQ(apple.Occurrences.size(), 2u);
  EXPECT_EQ(apple.Occurrences[1].RecordId, 12u);
  EXPECT_EQ(scanner.OccurrenceMemory, 32);
  EXPECT_TRUE(scanner.DictionaryChanged);

  tree.clear();
  scanner.ScanText(tree, std::u16string(300, u'w'), 3, 13, true);
  EXPECT_EQ(tree.begin()->first.size(), TFullTextScanner::kMaxWordLength);
}

TEST(FulltextScannerTest, AWordRunsOnIntoTheNextPiece) {
  TFullTextScanner scanner(TFullTextScanner::TWordClass::kLetters);
  Tree tree;
  // Passing false leaves the word open at the end of the piece, so that straw and berry join.
  scanner.ScanText(tree, u"straw", 1, 1, false);
  scanner.ScanText(tree, u"berry jam", 1, 1, true);
  EXPECT_EQ(WordsOf(tree), (std::vector<std::u16string>{u"jam", u"strawberry"}));
}

TEST(FulltextScannerTest, FrequentWordsLoseTheirOccurrences) {
  TFullTextScanner scanner(TFullTextScanner::TWordClass::kLetters);
  scanner.MaxFrequency = 2;
  Tree tree;
  // Four records take the word past the limit of 2: its occurrences are dropped, but its entry and
  // count stay in the tree.
  for (uint32_t record = 1; record <= 4; ++record) scanner.ScanText(tree, u"common", record, record, true);
  scanner.ScanText(tree, u"rare", 5, 5, true);
  EXPECT_TRUE(tree.at(u"common").Occurrences.empty());
  EXPECT_GE(tree.at(u"common").Count, scanner.MaxFrequency);
  EXPECT_EQ(tree.at(u"rare").Occurrences.size(), 1u);
}

TEST(FulltextScannerTest, StopExcludedAndUnknownWordsStayOut) {
  TQlbStopWords stop{u"the"};
  TFullTextScanner scanner(TFullTextScanner::TWordClass::kLetters);
  scanner.StopWords = &stop;
  Tree tree;
  // Words are excluded by scanning them into the scanner's own tree, before the text that should
  // miss them.
  scanner.ScanText(scanner.ExcludedWords(), u"secret", 1, 1, true);
  scanner.ScanText(tree, u"The secret plan", 1, 1, true);
  EXPECT_EQ(WordsOf(tree), std::vector<std::u16string>{u"plan"});
  EXPECT_EQ(tree.at(u"plan").Id, 1u);  // excluded words take no id

  scanner.Mode = TFullTextScanner::kModeKnownWordsOnly;
  // In this mode the tree acts as the dictionary: a word entered beforehand keeps its id 40 and
  // collects occurrences, while novel is not added.
  scanner.AddDictionaryWord(tree, u"known", 40, 0);
  scanner.ScanText(tree, u"known novel", 2, 2, true);
  EXPECT_EQ(tree.count(u"novel"), 0u);
  EXPECT_EQ(tree.at(u"known").Id, 40u);
  EXPECT_EQ(tree.at(u"known").Occurrences.size(), 1u);
}

TEST(FulltextScannerTest, StopWordsFromAFile) {
  testing::TempDir dir;
  const std::string name = dir.Path() + "/stop.txt";
  {
    std::ofstream out(name, std::ios::binary);
    // The blank line gives no entry, both kinds of line end are accepted, and the bytes E9 and E0
    // become accented letters.
    out << "the\r\nund\r\n\r\nd\xE9j\xE0\n";
  }
  TQlbStopWords words;
  LoadStopWords(name, words);
  EXPECT_EQ(words.size(), 3u);
  EXPECT_EQ(words.count(u"THE"), 1u);
  EXPECT_EQ(words.count(u"d\u00E9j\u00E0"), 1u);
  // A missing file also drops the three words loaded before.
  LoadStopWords(dir.Path() + "/missing.txt", words);
  EXPECT_TRUE(words.empty());
}

}  // namespace
}  // namespace qlb
