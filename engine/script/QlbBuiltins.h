// The handlers of the built-in functions, one a catalogue row: a row of
// QlbBuiltinCatalogue.cpp names its handler here, and the handler reads the
// call's arguments from the running code through the solver's readers and
// leaves the call's value. One file a category holds the handlers:
//   200 date and time       QlbBuiltins_date.cpp
//   201 string and system   QlbBuiltins_string.cpp
//   202 numeric             QlbBuiltins_numeric.cpp
//   204 text files          QlbBuiltins_textfile.cpp
//   206 string search       QlbBuiltins_search.cpp
//   207 miscellaneous       QlbBuiltins_misc.cpp; memos and blobs are the
//                           solver's CallMemoBlobFunction
//   209 font                QlbBuiltins_font.cpp
// The routines behind them (shared with SQL's function nodes) stay with the
// solver; the categories not listed are still dispatched by the solver's own
// switch.
#pragma once

#include <cstdint>

#include "script/QlbResWords.h"

namespace qlb {

namespace builtins {

// ==== Date and time (200).
void Day(TQlbBuiltinCall& call);
void Month(TQlbBuiltinCall& call);
void Year(TQlbBuiltinCall& call);
void TimeStr(TQlbBuiltinCall& call);
void DateStr(TQlbBuiltinCall& call);
void DayOfWeek(TQlbBuiltinCall& call);
void Week(TQlbBuiltinCall& call);
void DateTimeStr(TQlbBuiltinCall& call);
void DateTimeVal(TQlbBuiltinCall& call);
void Hour(TQlbBuiltinCall& call);
void Minute(TQlbBuiltinCall& call);
void Second(TQlbBuiltinCall& call);
void Millisecond(TQlbBuiltinCall& call);
void IntervalBound(TQlbBuiltinCall& call);
void CombineDateTime(TQlbBuiltinCall& call);
void WeekDayNo(TQlbBuiltinCall& call);
void MakeDate(TQlbBuiltinCall& call);
void MakeTime(TQlbBuiltinCall& call);
void MakeDateTime(TQlbBuiltinCall& call);

// ==== String and system (201).
void Soundex(TQlbBuiltinCall& call);
void Upper(TQlbBuiltinCall& call);
void DelFile(TQlbBuiltinCall& call);
void Length(TQlbBuiltinCall& call);
void Swap(TQlbBuiltinCall& call);
void Asc(TQlbBuiltinCall& call);
void GetEnv(TQlbBuiltinCall& call);
void IsFile(TQlbBuiltinCall& call);
void MakeDir(TQlbBuiltinCall& call);
void ChDir(TQlbBuiltinCall& call);
void RemDir(TQlbBuiltinCall& call);
void SetPara(TQlbBuiltinCall& call);
void Val(TQlbBuiltinCall& call);
void ValStr(TQlbBuiltinCall& call);
void Compile(TQlbBuiltinCall& call);
void GetPara(TQlbBuiltinCall& call);
void OemToAnsi(TQlbBuiltinCall& call);
void AnsiToOem(TQlbBuiltinCall& call);
void TestKeys(TQlbBuiltinCall& call);
void InitFont(TQlbBuiltinCall& call);
void TestLn(TQlbBuiltinCall& call);
void GetSize(TQlbBuiltinCall& call);
void CgiGetParam(TQlbBuiltinCall& call);
void CgiWrite(TQlbBuiltinCall& call);
void CgiWriteLn(TQlbBuiltinCall& call);
void CgiWriteHtm(TQlbBuiltinCall& call);
void Lower(TQlbBuiltinCall& call);
void RealVal(TQlbBuiltinCall& call);
// A number of no row reads its text and yields it.
void StringWithoutRow(TQlbBuiltinCall& call);

// ==== Numeric (202).
void Abs(TQlbBuiltinCall& call);
void Frac(TQlbBuiltinCall& call);
void Int(TQlbBuiltinCall& call);
void Random(TQlbBuiltinCall& call);
void Sin(TQlbBuiltinCall& call);
void Cos(TQlbBuiltinCall& call);
void Log(TQlbBuiltinCall& call);
void Exp(TQlbBuiltinCall& call);
void Sqrt(TQlbBuiltinCall& call);
void Chr(TQlbBuiltinCall& call);
void DigitStr(TQlbBuiltinCall& call);
void GetDir(TQlbBuiltinCall& call);
void DelMemo(TQlbBuiltinCall& call);
void ParamStr(TQlbBuiltinCall& call);
void Arctan(TQlbBuiltinCall& call);
void Ceil(TQlbBuiltinCall& call);
void Floor(TQlbBuiltinCall& call);
// A number of no row: what old compiled code may carry. 26 sets the read
// switch; any other reads its argument and yields nothing.
void NumericWithoutRow(TQlbBuiltinCall& call);

// ==== Text files (204).
void Reset(TQlbBuiltinCall& call);
void Rewrite(TQlbBuiltinCall& call);
void Write(TQlbBuiltinCall& call);
void Writeln(TQlbBuiltinCall& call);
void Read(TQlbBuiltinCall& call);
void ReadLn(TQlbBuiltinCall& call);
void EoT(TQlbBuiltinCall& call);
void Close(TQlbBuiltinCall& call);
void TAppend(TQlbBuiltinCall& call);
// A number of no row is refused.
void TextFileWithoutRow(TQlbBuiltinCall& call);

// ==== String search (206).
void Pos(TQlbBuiltinCall& call);
void Scan(TQlbBuiltinCall& call);
void SubPath(TQlbBuiltinCall& call);
void LTrim(TQlbBuiltinCall& call);
void RTrim(TQlbBuiltinCall& call);

// ==== Miscellaneous (207), but the memo and blob functions, which are the
// solver's CallMemoBlobFunction. Some serve several rows, which the number
// tells apart.
void Calc(TQlbBuiltinCall& call);
void IsUndef(TQlbBuiltinCall& call);
void TestBit(TQlbBuiltinCall& call);
void ToHtml(TQlbBuiltinCall& call);
void Note(TQlbBuiltinCall& call);
void BitAnd(TQlbBuiltinCall& call);
void BitXor(TQlbBuiltinCall& call);
void BitNot(TQlbBuiltinCall& call);
void BitShl(TQlbBuiltinCall& call);
void FileNo(TQlbBuiltinCall& call);
void MaxFile(TQlbBuiltinCall& call);
void FindTable(TQlbBuiltinCall& call);
void UserNo(TQlbBuiltinCall& call);
void PrivDir(TQlbBuiltinCall& call);
void NHandles(TQlbBuiltinCall& call);
void NetId(TQlbBuiltinCall& call);
void Halt(TQlbBuiltinCall& call);
void CreateObject(TQlbBuiltinCall& call);
void Text2Clip(TQlbBuiltinCall& call);
void GotoXY(TQlbBuiltinCall& call);
void WhereX(TQlbBuiltinCall& call);
void High(TQlbBuiltinCall& call);
void Redim(TQlbBuiltinCall& call);
void InArray(TQlbBuiltinCall& call);
void StrSort(TQlbBuiltinCall& call);
void ClrArray(TQlbBuiltinCall& call);
void Subst(TQlbBuiltinCall& call);
void DbfToDat(TQlbBuiltinCall& call);
void FSum(TQlbBuiltinCall& call);
void MarkRel(TQlbBuiltinCall& call);
void Round(TQlbBuiltinCall& call);
void NTimes(TQlbBuiltinCall& call);
void Exchange(TQlbBuiltinCall& call);
void FillStr(TQlbBuiltinCall& call);
void HexStr(TQlbBuiltinCall& call);
void Str(TQlbBuiltinCall& call);
void NewGuid(TQlbBuiltinCall& call);
void Today(TQlbBuiltinCall& call);
void Now(TQlbBuiltinCall& call);
void ExecProg(TQlbBuiltinCall& call);

// ==== Font (209).
void Bold(TQlbBuiltinCall& call);
void Italic(TQlbBuiltinCall& call);
// A number of no row reads its argument and yields nothing.
void FontWithoutRow(TQlbBuiltinCall& call);

}  // namespace builtins

}  // namespace qlb
