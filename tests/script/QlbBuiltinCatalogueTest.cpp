// The built-in catalogue as the interpreter's dispatch and the stored-code
// gate read it: every row walked, its verdict compared with the one recorded
// before the rows carried their handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbResWords.h"

namespace qlb::testing {
namespace builtin_catalogue_test {

// The names whose calls untrusted stored code is refused, as the gate judged
// every row before the change: the row of each category and number the gate
// reads is of class 3.
constexpr std::string_view kRefusedToStoredCode[] = {
    "Access",    "AndMarks",  "CgiWrite",  "CgiWriteHtm", "CgiWriteLn",   "ChDir",
    "ClearBlob", "ClearDat",  "Clip2Text", "Close",       "ClrArray",     "Compile",
    "ConvBlob",  "CopyBlob",  "CopyMemo",  "CountRecs",   "CreateObject", "CreateOleObject",
    "DatToDbf",  "DbfToDat",  "DelFile",   "DelIndex",    "DelMark",      "DelMarks",
    "DelMemo",   "DelRec",    "EditOff",   "EditOn",      "EmbedBlob",    "EoT",
    "EsGibt",    "ExecMacro", "ExecProg",  "Exists",      "FindRec",      "FirstRec",
    "GenIndex",  "GetDir",    "GetEnv",    "GetMarks",    "GetRec",       "GetSize",
    "GotoXY",    "Halt",      "InitFont",  "IsFile",      "LastRec",      "Link",
    "LinkBlob",  "LinkCount", "LinkSum",   "Lock",        "LoopRecs",     "MakeDir",
    "MarkRel",   "MarkTable", "Memo2Html", "ModifyRec",   "MoveBegin",    "MoveEnd",
    "NewRec",    "NewTable",  "NextRec",   "NLoop",       "Note",         "NotMarks",
    "ParamStr",  "PlaySound", "PostRec",   "PrevRec",     "PrimFile",     "Print",
    "PutMarks",  "PutRec",    "Read",      "ReadLn",      "ReadMemo",     "ReadNext",
    "ReadPrev",  "ReadRec",   "Redim",     "RegenAll",    "RegenInd",     "RelIndex",
    "RemDir",    "Reset",     "Rewrite",   "RollBack",    "ScanRec",      "ScanRecs",
    "Sel",       "SetAuto",   "SetField",  "SetFilter",   "SetMark",      "SetPara",
    "SetRecord", "SortMark",  "StrSort",   "Sub",         "Subst",        "SumRecs",
    "TAppend",   "TestKeys",  "Text2Clip", "TransOff",    "TransOn",      "Unlock",
    "Val",       "ValStr",    "Write",     "Writeln",     "WriteRec",
    // Stored code reads its own record only: no table by number or name, and
    // no folder.
    "Contains",  "DbDir",     "DbName",    "EnumStr",     "EnumVal",
    "FileSize",  "FindTable", "FullTextRank", "GetField", "GetType",      "IndDef",
    "IndName",   "IndNo",     "IndNr",     "IsMark",      "Label",        "LabelNo",
    "LabelNr",   "MaxFile",   "MaxLabel",  "NMarks",      "NetUsers",     "PrivDir",
    "RecNo",     "RecNr",
};

TEST(BuiltinCatalogueTest, ValuesThatMayChangeAreMarkedOnce) {
  const struct {
    std::string_view Name;
    bool Repeatable;
  } cases[] = {
      {"Random", false},  {"Today", false}, {"Now", false},      {"NewGuid", false}, {"GetField", false},
      {"FindTable", false}, {"UserNo", false}, {"Val", false},   {"Sel", false},     {"Abs", true},
      {"Upper", true},    {"Str", true},    {"MakeDate", true},  {"Soundex", true},  {"Calc", true},
  };
  for (const auto& c : cases) {
    uint8_t category = 0;
    uint8_t number = 0;
    ASSERT_TRUE(FindBuiltinByName(c.Name, category, number)) << c.Name;
    EXPECT_EQ(BuiltinIsRepeatable(category, number), c.Repeatable) << c.Name;
  }
  // A number no row names has nothing to change.
  EXPECT_TRUE(BuiltinIsRepeatable(kCodeMiscFunctions, 0));
}

TEST(BuiltinCatalogueTest, TheGateRefusesExactlyTheRecordedRows) {
  const std::set<std::string_view> refused(std::begin(kRefusedToStoredCode),
                                           std::end(kRefusedToStoredCode));
  ASSERT_EQ(refused.size(), std::size(kRefusedToStoredCode));
  size_t seen = 0;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    SCOPED_TRACE(std::string(word.Name));
    const bool recorded = refused.count(word.Name) != 0;
    EXPECT_EQ(TQlbCoreSolver::RefusedToStoredCode(word.Category, word.Number), recorded);
    if (recorded) ++seen;
  }
  // Every recorded name is a row.
  EXPECT_EQ(seen, refused.size());
  // A number no row names is not refused: the gate has nothing to read.
  EXPECT_FALSE(TQlbCoreSolver::RefusedToStoredCode(kCodeMiscFunctions, 0));
  EXPECT_FALSE(TQlbCoreSolver::RefusedToStoredCode(kCodeMiscFunctions, 255));
}

TEST(BuiltinCatalogueTest, EveryRowHasAUsageClassAndAUniqueName) {
  std::set<std::pair<int, int>> identities;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    SCOPED_TRACE(std::string(word.Name));
    EXPECT_LE(word.UsageClass, kUsageProcedure);
    EXPECT_FALSE(word.Name.empty());
    identities.emplace(word.Category, word.Number);
    // The name finds this row's identity.
    uint8_t category = 0;
    uint8_t number = 0;
    ASSERT_TRUE(FindBuiltinByName(word.Name, category, number));
    EXPECT_EQ(category, word.Category);
    EXPECT_EQ(number, word.Number);
  }
  // Each category and number resolves to one row, a main name's, which every
  // row of that identity leads to.
  for (const auto& [category, number] : identities) {
    const int32_t row =
        FindBuiltinIndex(static_cast<uint8_t>(category), static_cast<uint8_t>(number));
    ASSERT_GT(row, 0) << category << " " << number;
    const TQlbResWord& word = GetBuiltinRecord(row);
    EXPECT_EQ(word.NameGroup, kNameGroupMain) << word.Name;
    EXPECT_EQ(word.Category, category);
    EXPECT_EQ(word.Number, number);
  }
}

// Every function row leads the interpreter to a handler by its category and
// number; the statements (0) and the aggregates (227) have none. The table
// and record functions are counted: 72 rows, three of them second names.
TEST(BuiltinCatalogueTest, EveryFunctionRowReachesAHandler) {
  int tableRows = 0;
  std::set<int> tableNumbers;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    SCOPED_TRACE(std::string(word.Name));
    const TQlbBuiltinHandler* handler = FindBuiltinHandler(word.Category, word.Number);
    if (word.Category == 0 || word.Category == kCodeAggregates) {
      EXPECT_EQ(handler, nullptr);
      continue;
    }
    EXPECT_NE(handler, nullptr);
    // The row the index gives carries the handler; a second name, which
    // leads there, carries none.
    const TQlbResWord* row = FindBuiltinRow(word.Category, word.Number);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(handler, &row->Handler);
    EXPECT_EQ(static_cast<bool>(word.Handler), row == &word);
    if (word.Category == kCodeTableFunctions) {
      ++tableRows;
      tableNumbers.insert(word.Number);
    }
  }
  EXPECT_EQ(tableRows, 72);
  EXPECT_EQ(tableNumbers.size(), 69u);
  // A table number of no row (what old or crafted code may carry) reads its
  // table argument all the same.
  EXPECT_EQ(FindBuiltinHandler(kCodeTableFunctions, 1), nullptr);
  EXPECT_NE(FindBuiltinFallback(kCodeTableFunctions), nullptr);
}

}  // namespace builtin_catalogue_test
} // namespace qlb::testing
