/*
 * Pins down the catalogue of built-in script names: its sort order, its lookups, its usage classes
 * and the texts built from its records. A record's identity is its category and number, and
 * several names can share one identity, of which a main name carries the usage and parameters. The
 * usual path runs from a name through FindBuiltinByName to the identity, from there through
 * FindBuiltinIndex to a record number, and then to usage, parameter counts or signature. Record
 * numbers run from 1 to kBuiltinCount, while the list from BuiltinCatalogue() is indexed from 0.
 * The tests share no state and can run in any order.
 */
#include "script/QlbResWords.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "foundation/QlbConvert.h"

namespace qlb {
namespace {

TEST(ResWordsTest, NamesAreStrictlyAscendingUnderTheFoldingComparison) {
  const auto catalogue = BuiltinCatalogue();
  ASSERT_EQ(catalogue.size(), static_cast<size_t>(kBuiltinCount));
  for (size_t i = 1; i < catalogue.size(); ++i) {
    // Strictly below zero also rules out two records whose names the comparison treats as equal,
    // such as two spellings that differ only in letter case.
    EXPECT_LT(CompareShortFolded(catalogue[i - 1].Name, catalogue[i].Name), 0)
        << catalogue[i - 1].Name << " before " << catalogue[i].Name;
  }
  for (const TQlbResWord& word : catalogue) {
    EXPECT_FALSE(word.Name.empty());
    EXPECT_LE(word.Name.size(), kBuiltinNameMax) << word.Name;
  }
}

TEST(ResWordsTest, EveryRecordIsFoundByItsNameWithItsIdentity) {
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    // No record has category 99, so a lookup that reports success without writing the category
    // fails the comparison below.
    uint8_t category = 99;
    uint8_t number = 99;
    ASSERT_TRUE(FindBuiltinByName(word.Name, category, number)) << word.Name;
    EXPECT_EQ(category, word.Category) << word.Name;
    EXPECT_EQ(number, word.Number) << word.Name;
  }
}

TEST(ResWordsTest, CountsPerCategoryAndNameGroup) {
  std::map<int, int> byCategory;
  std::map<int, int> byGroup;
  std::map<int, int> byUsage;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    ++byCategory[word.Category];
    ++byGroup[word.NameGroup];
    ++byUsage[word.UsageClass];
  }
  // The counts of each of the three maps add up to 294 records, so adding or removing a record
  // changes one count in each map. Whole maps are compared, so a record in a category that is not
  // listed here fails as well.
  const std::map<int, int> categories{{0, 54},  {200, 25}, {201, 31}, {202, 17}, {203, 72},
                                      {204, 9}, {206, 5},  {207, 66}, {209, 2},  {227, 13}};
  EXPECT_EQ(byCategory, categories);
  EXPECT_EQ(byGroup, (std::map<int, int>{{kNameGroupSecond, 30}, {kNameGroupMain, 264}}));
  // Effect functions moved from class 1 to class 3; the print layout words
  // and the aggregates are class 0.
  EXPECT_EQ(byUsage, (std::map<int, int>{{0, 59}, {1, 89}, {2, 16}, {3, 130}}));
}

// Names that share an identity must resolve to one main name: 201, 3 is found by more than one
// name, but GetBuiltinName answers "Upper".
TEST(ResWordsTest, EachNumberHasOneMainNameAndItIsTheFirstListed) {
  const struct {
    uint8_t Category;
    uint8_t Number;
    std::string_view MainName;
  } cases[] = {
      {201, 5, "Length"},           {201, 3, "Upper"},   {0, 133, "Greater"},
      {0, 136, "similar"},          {0, 218, "Exists"},  {0, 217, "Link"},
      {0, 213, "Choice"},           {0, 222, "LinkSum"}, {200, 13, "Millisecond"},
      {203, 25, "RecNo"},           {207, 26, "Calc"},   {207, 27, "NTimes"},
      {207, 35, "LeftStr"},         {227, 10, "Avg"},    {0, 134, "Has"},
      {203, 72, "CurrentRecordId"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBuiltinName(c.Category, c.Number), c.MainName);
  }
  EXPECT_EQ(GetBuiltinName(202, 26), ""); // a number without a catalogue name
  EXPECT_EQ(GetBuiltinName(99, 1), "");

  // The main names are counted in a pass of their own because a second name can sort before its
  // main name, so one pass could meet it while the count is still 0.
  std::map<std::pair<int, int>, int> mains;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.NameGroup == kNameGroupMain) ++mains[{word.Category, word.Number}];
  }
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    const std::pair<int, int> identity{word.Category, word.Number};
    EXPECT_GE(mains[identity], 1) << word.Name;
    // A second name carries no usage, parameters or result of its own. Code that arrives by such a
    // name has to go through category and number to the main record to read them.
    if (word.NameGroup == kNameGroupSecond) {
      EXPECT_EQ(word.UsageClass, kUsageOther) << word.Name;
      EXPECT_TRUE(word.ParameterText.empty() && word.ResultType.empty()) << word.Name;
    }
  }
}

TEST(ResWordsTest, NamesAreFoundInBothLanguagesAndAnyLetterCase) {
  // The names are single-byte text in which E4 and C4 are the small and capital form of one
  // letter, while DF stays the same in both spellings. Some literals are split after DF because a
  // hex escape takes in every hex digit that follows, and the next letter, E, is one.
  const struct {
    std::string_view Name;
    uint8_t Category;
    uint8_t Number;
  } cases[] = {
      {"Length", 201, 5},
      {"L\xE4nge", 201, 5},
      {"L\xC4NGE", 201, 5},
      {"l\xE4nge", 201, 5},
      {"Gr\xF6\xDF"
       "er",
       0, 133},
      {"GR\xD6\xDF"
       "ER",
       0, 133},
      {"Gro\xDF", 201, 3},
      {"upper", 201, 3},
      {"\xC4hnlich", 0, 136},
      {"\xE4hnlich", 0, 136},
      {"Enth\xE4lt", 0, 134},
      {"CURRENTRECORDID", 203, 72},
      {"not_equal", 0, 131},
      {"millisekunde", 200, 13},
      {"Mean", 227, 10},
      {"EsGibt", 0, 218},
      {"sub", 0, 218},
      {"NewGuid", 207, 90},
  };
  for (const auto& c : cases) {
    uint8_t category = 0;
    uint8_t number = 0;
    ASSERT_TRUE(FindBuiltinByName(c.Name, category, number)) << c.Name;
    EXPECT_EQ(category, c.Category) << c.Name;
    EXPECT_EQ(number, c.Number) << c.Name;
  }
  // "Lengt" is one letter short of "Length" and "Lengthy" one letter longer, so a lookup that
  // accepts a prefix in either direction fails here.
  for (const std::string_view name :
       {"", "Lengt", "Lengthy", "CurrentRecordIdX", "Nichts", "zzz"}) {
    uint8_t category = 0;
    uint8_t number = 0;
    EXPECT_FALSE(FindBuiltinByName(name, category, number)) << name;
  }
  // Longer than any name: never found, even cut to 255 characters.
  uint8_t category = 0;
  uint8_t number = 0;
  EXPECT_FALSE(FindBuiltinByName(std::string(300, 'A'), category, number));
}

TEST(ResWordsTest, IndexLookupsAndParameterCounts) {
  const int32_t length = FindBuiltinIndex(201, 5);
  // Valid record numbers start at 1, and a pair without a record gives -1, as 202, 26 shows below.
  ASSERT_GE(length, 1);
  // "L\xE4nge" sorts first, but the main name's record is the one that holds
  // the usage and parameters SQL reads.
  EXPECT_EQ(GetBuiltinRecord(length).Name, "Length");
  EXPECT_EQ(GetBuiltinUsage(length), kUsageFunction);
  // For an identity with several names, FindBuiltinIndex and GetBuiltinName have to settle on the
  // same record.
  for (const auto& [category, number] :
       {std::pair<uint8_t, uint8_t>{201, 3}, {201, 46}, {200, 2}, {200, 3}, {207, 36}, {0, 218}}) {
    EXPECT_EQ(GetBuiltinRecord(FindBuiltinIndex(category, number)).Name,
              GetBuiltinName(category, number));
  }
  EXPECT_EQ(FindBuiltinIndex(202, 26), -1);

  // Listed counts every parameter in the text, Required those a call must supply: TimeStr lists
  // Value and Precision but requires one. The closing "..." counts as a parameter, so Choice has 2
  // and NLoop has 5.
  const struct {
    std::string_view Name;
    uint16_t Usage;
    std::string_view ParameterText;
    int32_t Required;
    int32_t Listed;
    std::string_view ResultType;
  } cases[] = {
      {"Abs", 1, "X: Real", 1, 1, "Real"},
      {"TimeStr", 1, "Value: DateTime; Precision: Integer", 1, 2, "String"},
      {"IntervalBound", 1, "TimeStamGroupId: DateTime; Interval, Bound: Integer; Offset: DateTime",
       2, 4, "DateTime"},
      {"MakeDate", 1, "Year, Month, Day: Integer", 3, 3, "Date"},
      {"Choice", 1, "Select: Integer; ...", 2, 2, "Variant"},
      {"NLoop", 3, "Variable, UpperBound: Integer; Expression1, Expression2, ...", 5, 5, "Integer"},
      {"Print", 3, "Output format", 1, 1, "Integer"},
      {"ExecMacro", 3, "Module, Expression", 2, 2, "Variant"},
      {"DbfToDat", 3, "DBaseFile, QLBFile: string", 2, 2, "Integer"},
      {"Millisekunde", 0, "", 0, 0, ""},
      {"Today", 1, "", 0, 0, "Date"},
  };
  for (const auto& c : cases) {
    uint8_t category = 0;
    uint8_t number = 0;
    ASSERT_TRUE(FindBuiltinByName(c.Name, category, number)) << c.Name;
    // The record is searched by its exact name, since the identity would lead to the main record:
    // "Millisekunde" shares 200, 13 with "Millisecond" but has its own, empty texts. If no name
    // matches, n stays -1 and the assertion below stops the test.
    int32_t n = -1;
    for (int32_t i = 1; i <= kBuiltinCount; ++i) {
      if (GetBuiltinRecord(i).Name == c.Name) n = i;
    }
    ASSERT_GE(n, 1) << c.Name;
    EXPECT_EQ(GetBuiltinUsage(n), c.Usage) << c.Name;
    EXPECT_EQ(GetBuiltinRecord(n).ParameterText, c.ParameterText) << c.Name;
    EXPECT_EQ(GetBuiltinParamCount(n), c.Required) << c.Name;
    EXPECT_EQ(CountBuiltinParams(n), c.Listed) << c.Name;
    EXPECT_EQ(GetBuiltinRecord(n).ResultType, c.ResultType) << c.Name;
  }
  EXPECT_EQ(GetBuiltinRecord(FindBuiltinIndex(207, 81)).Description,
            "Creates a QLB table from a dBase file.");
  // Names are counted, not types: three names before one type give 3, and an empty text gives 0
  // rather than 1.
  EXPECT_EQ(CountParamsInText("Year, Month, Day: Integer"), 3);
  EXPECT_EQ(CountParamsInText("X: Real"), 1);
  EXPECT_EQ(CountParamsInText(""), 0);
  // A stored count never asks for more parameters than the text lists.
  for (int32_t n = 1; n <= kBuiltinCount; ++n) {
    EXPECT_LE(GetBuiltinParamCount(n), CountBuiltinParams(n)) << GetBuiltinRecord(n).Name;
  }
}

TEST(ResWordsTest, SignatureTextShowsParametersAndResult) {
  // A record with neither parameters nor result gets a fixed German text; otherwise the
  // parenthesised parameters and the result after a colon appear only where they exist. The
  // literal is split because the "c" after FC would be read as part of the hex escape.
  EXPECT_EQ(GetBuiltinSignatureText(FindBuiltinIndex(0, 211)), "*Weder Parameter noch R\xFC"
                                                               "ckgabewert*");
  EXPECT_EQ(GetBuiltinSignatureText(FindBuiltinIndex(202, 1)), "(X: Real): Real");
  EXPECT_EQ(GetBuiltinSignatureText(FindBuiltinIndex(207, 33)), ": Date");
  EXPECT_EQ(GetBuiltinSignatureText(FindBuiltinIndex(207, 49)), "(VAR List: Real[])");
}

TEST(ResWordsTest, NoFunctionWithEffectsIsInClassOne) {
  // Files, folders, records, marks, indexes, transactions, clipboard, sound,
  // screen, programs, the environment, and text run as code.
  const std::set<std::string_view> effects{
      "DelFile",   "MakeDir",    "ChDir",       "RemDir",       "IsFile",
      "GetSize",   "GetDir",     "GetEnv",      "ParamStr",     "Val",
      "ValStr",    "Compile",    "SetPara",     "TestKeys",     "InitFont",
      "CgiWrite",  "CgiWriteLn", "CgiWriteHtm", "DelMemo",      "FirstRec",
      "LastRec",   "NextRec",    "PrevRec",     "FindRec",      "ReadRec",
      "WriteRec",  "DelRec",     "SetMark",     "DelMark",      "DelMarks",
      "TransOn",   "TransOff",   "RollBack",    "PrimFile",     "Access",
      "RegenAll",  "GenIndex",   "DelIndex",    "EditOn",       "EditOff",
      "SortMark",  "Lock",       "Unlock",      "RegenInd",     "SetField",
      "SetAuto",   "ClearDat",   "PutMarks",    "GetMarks",     "GetRec",
      "PutRec",    "AndMarks",   "NotMarks",    "NewTable",     "SetRecord",
      "ScanRecs",  "MarkTable",  "ConvBlob",    "SetFilter",    "DatToDbf",
      "ScanRec",   "MoveBegin",  "ReadNext",    "ReadPrev",     "MoveEnd",
      "ModifyRec", "NewRec",     "PostRec",     "Reset",        "Rewrite",
      "Write",     "Writeln",    "Read",        "ReadLn",       "EoT",
      "Close",     "TAppend",    "Note",        "ReadMemo",     "CopyMemo",
      "CopyBlob",  "ClearBlob",  "StrSort",     "GotoXY",       "Halt",
      "PlaySound", "LinkBlob",   "Redim",       "MarkRel",      "RelIndex",
      "ClrArray",  "ExecProg",   "Memo2Html",   "Text2Clip",    "Clip2Text",
      "EmbedBlob", "Subst",      "DbfToDat",    "CreateObject", "CreateOleObject",
      "Print",     "NLoop",      "Sel",         "Link",         "Exists",
      "CountRecs", "ExecMacro",  "LinkSum",
      // Reading a table by its number or name, or giving a folder.
      "GetField",  "FindTable",  "DbDir",       "PrivDir",      "DbName",
      "RecNo",     "FileSize",   "NetUsers",    "IndNo",
      "IsMark",    "NMarks",     "MaxFile",     "Label",        "LabelNo",
      "MaxLabel",  "GetType",    "IndDef",      "IndName",      "EnumStr",
      "EnumVal",   "Contains",   "FullTextRank",
  };
  for (const std::string_view name : effects) {
    uint8_t category = 0;
    uint8_t number = 0;
    ASSERT_TRUE(FindBuiltinByName(name, category, number)) << name;
    // The usage is read from the record the identity leads to, because a second name's own record
    // holds kUsageOther.
    const int32_t n = FindBuiltinIndex(category, number);
    EXPECT_EQ(GetBuiltinUsage(n), kUsageProcedure) << name;
  }
}

TEST(ResWordsTest, CopyHoldsEveryRecordInOrder) {
  // Constructed with 3 instead of empty, so the size check also shows that the copy sets the size
  // itself and does not rely on the caller's.
  TQlbResWords words(3);
  CopyBuiltinCatalogue(words);
  ASSERT_EQ(words.size(), static_cast<size_t>(kBuiltinCount));
  for (int32_t n = 1; n <= kBuiltinCount; ++n) {
    // Record n stands at position n - 1 of the copy.
    EXPECT_EQ(words[static_cast<size_t>(n - 1)].Name, GetBuiltinRecord(n).Name);
  }
}

TEST(ResWordsTest, VariableTraceLine) {
  EXPECT_EQ(FormatVariableTrace("Gr\xF6\xDF"
                                "e",
                                u"Real", "x", u"Integer"),
            u" Gr\u00F6\u00DFe[Real]= x[Integer]");
}

} // namespace
} // namespace qlb
