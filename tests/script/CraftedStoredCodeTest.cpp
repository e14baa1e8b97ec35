// Code from a table file in a session that does not trust stored code: every
// built-in whose catalogue row is of class 3 is refused with 34 and leaves no
// trace (no file made or deleted, no record changed, nothing of the process
// told); the class-1 functions compute; a trusted session runs the same code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "RecordTestSupport.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformFile.h"
#include "script/QlbParse.h"
#include "script/QlbResWords.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

using testing::TRunOutcome;

class CraftedStoredCodeTest : public ::testing::Test, public testing::RecordSession {
 protected:
  using SolverSession::Run;

  CraftedStoredCodeTest() {
    Variables().AddArrayLocal("ai", etInteger, ArrayDimsOf(3), false);
    Variables().AddArrayLocal("names", etString, ArrayDimsOf(3), false);
    victim_ = (std::filesystem::path(dir_.Path()) / "victim.txt").string();
    std::ofstream(victim_, std::ios::binary) << "keep";
  }

  TRunOutcome Stored(std::u16string_view source) {
    Solver().StoredCode = true;
    const TRunOutcome o = Run(source, kFullEvaluationMode, true);
    Solver().StoredCode = false;
    return o;
  }
  std::u16string Victim() const { return AnsiToWide(victim_); }
  std::u16string InDir(std::string_view name) const {
    return AnsiToWide((std::filesystem::path(dir_.Path()) / name).string());
  }

  testing::TempDir dir_;
  std::string victim_;
};

// One call of each class-3 function, written so that a trusted run would act.
std::map<std::string, std::u16string> Calls(const std::u16string& victim, const std::u16string& made) {
  const std::u16string v = u"'" + victim + u"'";
  const std::u16string m = u"'" + made + u"'";
  return {
      {"Access", u"Access(Stock, 'ByName')"},
      // Another table's record, state or definition, or a folder: a number
      // may name any open table, a protected one included.
      {"Contains", u"Contains(Shelf, 'x')"},
      {"DbDir", u"DbDir(Shelf)"},
      {"DbName", u"DbName(Shelf)"},
      {"EnumStr", u"EnumStr(Shelf, 1, 1)"},
      {"EnumVal", u"EnumVal(Shelf, 1, 'x')"},
      {"FileSize", u"FileSize(Shelf)"},
      {"FindTable", u"FindTable('Shelf')"},
      {"FullTextRank", u"FullTextRank(Shelf, 'x')"},
      {"GetField", u"GetField(Shelf, 1)"},
      {"GetType", u"GetType(Shelf, 1)"},
      {"IndDef", u"IndDef(Shelf, 0)"},
      {"IndName", u"IndName(Shelf, 0)"},
      {"IndNo", u"IndNo(Shelf)"},
      {"IsMark", u"IsMark(Shelf, 1)"},
      {"Label", u"Label(Shelf, 1)"},
      {"LabelNo", u"LabelNo(Shelf, 'Name')"},
      {"MaxFile", u"MaxFile"},
      {"MaxLabel", u"MaxLabel(Shelf)"},
      {"NMarks", u"NMarks(Shelf)"},
      {"NetUsers", u"NetUsers(Shelf)"},
      {"PrivDir", u"PrivDir"},
      {"RecNo", u"RecNo(Shelf)"},
      {"AndMarks", u"AndMarks(Stock, ai)"},
      {"CgiWrite", u"CgiWrite('x')"},
      {"CgiWriteHtm", u"CgiWriteHtm('x')"},
      {"CgiWriteLn", u"CgiWriteLn('x')"},
      {"ChDir", u"ChDir('/')"},
      {"ClearBlob", u"ClearBlob(Stock.Picture)"},
      {"ClearDat", u"ClearDat(Stock)"},
      {"Clip2Text", u"Clip2Text"},
      {"Close", u"Close(1)"},
      {"ClrArray", u"ClrArray(ai)"},
      {"Compile", u"Compile('1 + 1')"},
      {"ConvBlob", u"ConvBlob(Stock, 6)"},
      {"CopyBlob", u"CopyBlob(Stock.Picture, " + m + u")"},
      {"CopyMemo", u"CopyMemo(Stock.Notes, " + m + u")"},
      {"CreateObject", u"CreateObject('Exception')"},
      {"CreateOleObject", u"CreateOleObject('Word.Application')"},
      {"DatToDbf", u"DatToDbf(Stock, " + m + u")"},
      {"DbfToDat", u"DbfToDat(" + v + u", " + m + u")"},
      {"DelFile", u"DelFile(" + v + u")"},
      {"DelIndex", u"DelIndex(Stock, 1)"},
      {"DelMark", u"DelMark(Stock, 1)"},
      {"DelMarks", u"DelMarks(Stock)"},
      {"DelMemo", u"DelMemo(1)"},
      {"DelRec", u"DelRec(Stock, 1)"},
      {"EditOff", u"EditOff(Stock)"},
      {"EditOn", u"EditOn(Stock)"},
      {"EmbedBlob", u"EmbedBlob(Stock.Picture, " + v + u")"},
      {"EoT", u"EoT(1)"},
      {"ExecProg", u"ExecProg('true')"},
      {"FindRec", u"FindRec(Stock, 'Pear', 'ByName')"},
      {"FirstRec", u"FirstRec(Stock)"},
      {"GenIndex", u"GenIndex(Stock, 'Code', 'ByCode')"},
      {"GetDir", u"GetDir(0)"},
      {"GetEnv", u"GetEnv('HOME')"},
      {"GetMarks", u"GetMarks(Stock, ai)"},
      {"GetRec", u"GetRec(Stock, names)"},
      {"GetSize", u"GetSize(" + v + u")"},
      {"GotoXY", u"GotoXY(3, 4)"},
      {"Halt", u"Halt"},
      {"InitFont", u"InitFont('Arial')"},
      {"IsFile", u"IsFile(" + v + u")"},
      {"LastRec", u"LastRec(Stock)"},
      {"LinkBlob", u"LinkBlob(Stock.Picture, " + v + u")"},
      {"Lock", u"Lock(Stock, 1)"},
      {"MakeDir", u"MakeDir(" + m + u")"},
      {"MarkRel", u"MarkRel(Stock, Shelf)"},
      {"MarkTable", u"MarkTable(Stock, Shelf, 'x', '', '=', 1, Shelf)"},
      {"Memo2Html", u"Memo2Html(Stock.Notes, " + m + u", '', '', '', '')"},
      {"ModifyRec", u"ModifyRec(Stock)"},
      {"MoveBegin", u"MoveBegin(Stock)"},
      {"MoveEnd", u"MoveEnd(Stock)"},
      {"NewRec", u"NewRec(Stock)"},
      {"NewTable", u"NewTable(Stock, " + m + u")"},
      {"NextRec", u"NextRec(Stock)"},
      {"Note", u"Note('x')"},
      {"NotMarks", u"NotMarks(Stock, ai)"},
      {"ParamStr", u"ParamStr(0)"},
      {"PlaySound", u"PlaySound(Stock.Picture)"},
      {"PostRec", u"PostRec(Stock)"},
      {"PrevRec", u"PrevRec(Stock)"},
      {"PrimFile", u"PrimFile(Shelf)"},
      {"PutMarks", u"PutMarks(Stock, ai)"},
      {"PutRec", u"PutRec(Stock, names)"},
      {"Read", u"Read(1)"},
      {"ReadLn", u"ReadLn(1)"},
      {"ReadMemo", u"ReadMemo(Stock.Notes, " + v + u")"},
      {"ReadNext", u"ReadNext(Stock)"},
      {"ReadPrev", u"ReadPrev(Stock)"},
      {"ReadRec", u"ReadRec(Stock, 2)"},
      {"Redim", u"Redim(ai, 5)"},
      {"RegenAll", u"RegenAll(Stock)"},
      {"RegenInd", u"RegenInd(Stock, 1)"},
      {"RelIndex", u"RelIndex(Stock, 1)"},
      {"RemDir", u"RemDir(" + m + u")"},
      {"Reset", u"Reset(" + v + u")"},
      {"Rewrite", u"Rewrite(" + m + u")"},
      {"RollBack", u"RollBack(Stock)"},
      {"ScanRec", u"ScanRec(Stock, Shelf, Stock, Fields(Name))"},
      {"ScanRecs", u"ScanRecs(Stock, Shelf, Stock, Fields(Name))"},
      {"SetAuto", u"SetAuto(Stock, 9)"},
      {"SetField", u"SetField(Stock, 2, 'x')"},
      {"SetFilter", u"SetFilter(Stock, 'A')"},
      {"SetMark", u"SetMark(Stock, 2)"},
      {"SetPara", u"SetPara('x')"},
      {"SetRecord", u"SetRecord(Stock, Shelf)"},
      {"SortMark", u"SortMark(Stock, 'Name')"},
      {"StrSort", u"StrSort(names, 2)"},
      {"Subst", u"Subst('a', 'b')"},
      {"TAppend", u"TAppend(" + m + u")"},
      {"TestKeys", u"TestKeys('x')"},
      {"Text2Clip", u"Text2Clip"},
      {"TransOff", u"TransOff(Stock)"},
      {"TransOn", u"TransOn(Stock)"},
      {"Unlock", u"Unlock(Stock, 1)"},
      {"Val", u"Val('1 + 1')"},
      {"ValStr", u"ValStr('1 + 1')"},
      {"Write", u"Write(1, 'x')"},
      {"Writeln", u"Writeln(1, 'x')"},
      {"WriteRec", u"WriteRec(Stock)"},
  };
}

TEST_F(CraftedStoredCodeTest, EveryClassThreeBuiltinIsRefusedToUntrustedStoredCode) {
  Services().SetTrustStoredCode(false);
  const std::map<std::string, std::u16string> calls = Calls(Victim(), InDir("made"));
  int walked = 0;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.UsageClass != kUsageProcedure || word.Category == 0) continue;
    const std::string name(word.Name);
    SCOPED_TRACE(name);
    const auto call = calls.find(name);
    ASSERT_NE(call, calls.end()) << "no stored-code case for " << name;
    // The text compiles and runs as code the user typed.
    Solver().StoredCode = false;
    ASSERT_EQ(Compile(call->second, *std::make_unique<std::string>()), 0) << WideToAnsi(call->second);
    const TRunOutcome o = Stored(call->second);
    EXPECT_EQ(o.Error, kMsgOperationNotPermitted) << WideToAnsi(call->second);
    EXPECT_EQ(o.Detail, AnsiToWide(GetBuiltinName(word.Category, word.Number)));
    ++walked;
  }
  EXPECT_EQ(walked, static_cast<int>(calls.size()));
  // Nothing happened.
  std::ifstream victim(victim_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  EXPECT_FALSE(std::filesystem::exists(WideToAnsi(InDir("made"))));
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByCode"), -kMsgIndexNotFound);
  EXPECT_EQ(StoredText(StockSlot(), 2, kStockName), u"Pear");
}

// The gate reads one row per function (its main name's): a function with a
// class-3 row under any of its names must be of class 3 in that row, or the
// gate would let it through under the other name.
TEST(StoredCodeGateTest, TheRowTheGateReadsHasTheClassOfEveryNameOfItsFunction) {
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.UsageClass != kUsageProcedure) continue;
    const int32_t gateRow = FindBuiltinIndex(word.Category, word.Number);
    ASSERT_GT(gateRow, 0) << word.Name;
    EXPECT_EQ(GetBuiltinUsage(gateRow), kUsageProcedure)
        << word.Name << " is of class 3, the row the gate reads (" << GetBuiltinRecord(gateRow).Name << ") is not";
  }
}

TEST_F(CraftedStoredCodeTest, ClassesDecideWhatStoredCodeComputes) {
  const struct {
    const char16_t* Source;
    int16_t Untrusted;
    int16_t Trusted;
  } cases[] = {
      {u"Upper('abc')", 0, 0},
      {u"Str(12.5, 4, 1)", 0, 0},
      {u"Length(Name)", 0, 0},
      {u"Abs(-2) + Int(3.5)", 0, 0},
      {u"GetDir(0)", kMsgOperationNotPermitted, 0},
      {u"ParamStr(0)", kMsgOperationNotPermitted, 0},
      {u"GetEnv('HOME')", kMsgOperationNotPermitted, 0},
      {u"Upper(GetEnv('HOME'))", kMsgOperationNotPermitted, 0},
      {u"Str(IsFile('/'))", kMsgOperationNotPermitted, 0},
  };
  for (const bool trusted : {false, true}) {
    Services().SetTrustStoredCode(trusted);
    for (const auto& c : cases) {
      SCOPED_TRACE(WideToAnsi(c.Source) + (trusted ? " trusted" : " untrusted"));
      const TRunOutcome o = Stored(c.Source);
      EXPECT_EQ(o.Error, trusted ? c.Trusted : c.Untrusted) << WideToAnsi(o.Detail);
    }
  }
  // The value GetDir gives stored code only when trusted.
  Services().SetTrustStoredCode(true);
  EXPECT_FALSE(Stored(u"GetDir(0)").Value.Text.empty());
  Services().SetTrustStoredCode(false);
  // Code the user runs is not stored code.
  EXPECT_EQ(Run(u"GetDir(0)", kFullEvaluationMode, true).Error, 0);
}


// The statements of category 0 pass the same gate: each class-3 row of the
// catalogue, run as stored code, is refused with 34 and acts in no way (the
// print host is not called, no module is entered, no loop runs); trusted, it runs.
TEST_F(CraftedStoredCodeTest, EveryClassThreeStatementIsRefusedToUntrustedStoredCode) {
  auto& coder = dynamic_cast<TQlbCoreCoder&>(*Services().Coder());
  coder.ModuleHook = [](std::u16string_view) { return true; };
  ASSERT_GT(Variables().AddScalarLocal("i", etInteger, false), 0);
  int printed = 0;
  int entered = 0;
  Solver().PrintHook = [&](std::string_view, TQlbDbContext*, int32_t) -> int16_t { return ++printed, 0; };
  Solver().ModuleEnterHook = [&](std::string_view) { return ++entered, true; };
  Solver().ModuleLeaveHook = [] {};
  const std::map<std::string, std::u16string> statements = {
      {"CountRecs", u"CountRecs(Qty > 2)"},   {"Exists", u"Exists(Qty > 2)"},
      {"Link", u"Link(Qty > 2)"},             {"LinkSum", u"LinkSum(Qty)"},
      {"Sel", u"Sel(Qty > 2)"},               {"NLoop", u"NLoop(i, 1000000, 1)"},
      {"Print", u"Print(1, 'a')"},            {"ExecMacro", u"ExecMacro(Tools, 1 + 1)"},
  };
  int walked = 0;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.UsageClass != kUsageProcedure || word.Category != 0) continue;
    const std::string name(GetBuiltinName(0, word.Number));
    if (name != word.Name) continue;  // a second name of a row already walked
    SCOPED_TRACE(name);
    const auto statement = statements.find(name);
    ASSERT_NE(statement, statements.end()) << "no stored-code case for " << name;
    Services().SetTrustStoredCode(false);
    const int acted = printed + entered;
    const TRunOutcome refused = Stored(statement->second);
    EXPECT_EQ(refused.Error, kMsgOperationNotPermitted);
    EXPECT_EQ(refused.Detail, AnsiToWide(name));
    EXPECT_EQ(printed + entered, acted);
    Services().SetTrustStoredCode(true);
    const TRunOutcome trusted = Stored(statement->second);
    EXPECT_EQ(trusted.Error, 0) << WideToAnsi(trusted.Detail);
    ++walked;
  }
  EXPECT_EQ(walked, static_cast<int>(statements.size()));
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(entered, 1);
  // Code the user runs is not stored code.
  Services().SetTrustStoredCode(false);
  EXPECT_EQ(Run(u"Print(1, 'a')", kFullEvaluationMode, true).Error, 0);
  EXPECT_EQ(printed, 2);
}


// An expression index computes its key like any stored code: class-1
// functions give their values, a class-3 function in an untrusted session
// fails the record (34) and nothing is written.
class ExpressionIndexKeyTest : public ::testing::Test, public testing::SolverSession {
 protected:
  static TQlbIndexDef Expression(std::string_view text, uint16_t length, uint8_t type) {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, TQlbIndexDef::kExpressionColumn, length, type);
    // The engine table's level keeps a marker before the expression.
    definition.SetExpressionText("@" + std::string(text));
    return definition;
  }
  // The key text the index makes of the current record (after the record number).
  std::string KeyText(const TQlbIndexDef& definition) {
    std::vector<uint8_t> key(4 + static_cast<size_t>(definition.KeyLength()) + 8, 0);
    EXPECT_EQ(Items().BuildKey(definition, key.data()), 0) << Services().GetErrorText();
    // A text part is counted: its length byte, then the characters.
    const char* text = reinterpret_cast<const char*>(key.data() + 5);
    return std::string(text, std::min<size_t>(key[4], static_cast<size_t>(definition.KeyLength()) - 1));
  }
};

TEST_F(ExpressionIndexKeyTest, KeysHoldWhatTheExpressionComputes) {
  const struct {
    std::string_view Expression;
    std::string Key;  // of the current record, Apple 3 1.5
  } cases[] = {
      {"Upper(Name)", "APPLE"},
      {"Name + Str(Qty)", "Apple3"},
      {"Upper(Name) + LeftStr(Name, 2)", "APPLEAp"},
  };
  for (const bool trusted : {false, true}) {
    Services().SetTrustStoredCode(trusted);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Expression) + (trusted ? " trusted" : " untrusted"));
      EXPECT_EQ(KeyText(Expression(c.Expression, 21, kColumnString)), c.Key);
    }
  }
  // The index made over the records finds them by the computed key, in order.
  const int16_t index = Items().Relation().CreateIndexFile("ByUpper", Expression("Upper(Name)", 21, kColumnString),
                                                          nullptr, 0, false);
  ASSERT_GE(index, 0) << Services().GetErrorText();
  Append(u"apricot", 1, u"1");
  EXPECT_EQ(Items().Relation().GetRecordCount(), 4);
}

TEST_F(ExpressionIndexKeyTest, ClassThreeFunctionsFailTheRecordInUntrustedSessions) {
  ::setenv("QLB_CRAFTED_SECRET", "secret", 1);
  const TQlbIndexDef leaking = Expression("Name + GetEnv('QLB_CRAFTED_SECRET')", 40, kColumnString);
  Services().SetTrustStoredCode(false);
  // Over existing records the index is not made.
  EXPECT_EQ(Items().Relation().CreateIndexFile("Leak", leaking, nullptr, 0, false), -kMsgOperationNotPermitted);
  EXPECT_EQ(Items().Relation().IndexNoByName("Leak"), -kMsgIndexNotFound);
  // Trusted, the same index holds the value.
  Services().SetTrustStoredCode(true);
  EXPECT_EQ(KeyText(leaking), "Applesecret");
  const int16_t made = Items().Relation().CreateIndexFile("Leak", leaking, nullptr, 0, false);
  ASSERT_GE(made, 0) << Services().GetErrorText();
  // A record posted while the session does not trust stored code is refused.
  Services().SetTrustStoredCode(false);
  TQlbAccessor& items = Items();
  ASSERT_EQ(items.InitRecord(true), 0);
  ASSERT_EQ(items.SetFieldAsString(kName, u"Quince", false), 0);
  EXPECT_EQ(items.AppendRecord(), -kMsgOperationNotPermitted);
  EXPECT_EQ(Items().Relation().GetRecordCount(), 3);
  ::unsetenv("QLB_CRAFTED_SECRET");
}

}  // namespace
}  // namespace qlb
