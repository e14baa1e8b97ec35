// The handlers of the built-in functions, one a catalogue row: a row of
// QlbBuiltinCatalogue.cpp names its handler here. A handler of the value
// form gets the call's arguments evaluated and converted by the solver, as
// the row's kinds say, and the services of the run (QlbBuiltinContext.h),
// not the solver, and leaves the call's value; one of the code form
// reads its arguments from the running code through the solver's readers
// (a table, a column, an array variable, a form told by its arguments).
// One file a category holds the handlers:
//   200 date and time       QlbBuiltins_date.cpp
//   201 string and system   QlbBuiltins_string.cpp
//   202 numeric             QlbBuiltins_numeric.cpp
//   203 table and record    QlbBuiltins_table.cpp
//   204 text files          QlbBuiltins_textfile.cpp
//   206 string search       QlbBuiltins_search.cpp
//   207 miscellaneous       QlbBuiltins_misc.cpp; memos and blobs
//                           QlbBuiltins_memo.cpp
//   209 font                QlbBuiltins_font.cpp
// The routines behind them (shared with SQL's function nodes) stay with the
// solver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbDates.h"
#include "foundation/QlbVariant.h"
#include "script/QlbResWords.h"

namespace qlb {

namespace builtins {

// ==== The value a handler leaves (QlbBuiltins.cpp).
void SetInteger(TQlbValueCall& call, int64_t value);
void SetString(TQlbValueCall& call, std::u16string_view text);
void SetReal(TQlbValueCall& call, double value);
void SetReal(TQlbVariant& value, double real);

// ==== Date and time (200).
void Day(TQlbValueCall& call);
void Month(TQlbValueCall& call);
void Year(TQlbValueCall& call);
void TimeStr(TQlbValueCall& call);
void DateStr(TQlbValueCall& call);
void DayOfWeek(TQlbValueCall& call);
void Week(TQlbValueCall& call);
void DateTimeStr(TQlbValueCall& call);
void DateTimeVal(TQlbValueCall& call);
void Hour(TQlbValueCall& call);
void Minute(TQlbValueCall& call);
void Second(TQlbValueCall& call);
void Millisecond(TQlbValueCall& call);
void IntervalBound(TQlbValueCall& call);
void CombineDateTime(TQlbValueCall& call);
void WeekDayNo(TQlbValueCall& call);
void MakeDate(TQlbValueCall& call);
void MakeTime(TQlbValueCall& call);
void MakeDateTime(TQlbValueCall& call);

// ==== String and system (201).
void Soundex(TQlbValueCall& call);
void Upper(TQlbValueCall& call);
void DelFile(TQlbValueCall& call);
void Length(TQlbValueCall& call);
void Swap(TQlbValueCall& call);
void Asc(TQlbValueCall& call);
void GetEnv(TQlbValueCall& call);
void IsFile(TQlbValueCall& call);
void MakeDir(TQlbValueCall& call);
void ChDir(TQlbValueCall& call);
void RemDir(TQlbValueCall& call);
void SetPara(TQlbValueCall& call);
void Val(TQlbValueCall& call);
void ValStr(TQlbValueCall& call);
void Compile(TQlbValueCall& call);
void GetPara(TQlbValueCall& call);
void OemToAnsi(TQlbValueCall& call);
void AnsiToOem(TQlbValueCall& call);
void TestKeys(TQlbValueCall& call);
void InitFont(TQlbValueCall& call);
void TestLn(TQlbValueCall& call);
void GetSize(TQlbValueCall& call);
void CgiGetParam(TQlbValueCall& call);
void CgiWrite(TQlbValueCall& call);
void CgiWriteLn(TQlbValueCall& call);
void CgiWriteHtm(TQlbValueCall& call);
void Lower(TQlbValueCall& call);
void RealVal(TQlbValueCall& call);
// A number of no row, with one text, yields it.
void StringWithoutRow(TQlbValueCall& call);

// ==== Numeric (202).
void Abs(TQlbValueCall& call);
void Frac(TQlbValueCall& call);
void Int(TQlbValueCall& call);
void Random(TQlbValueCall& call);
void Sin(TQlbValueCall& call);
void Cos(TQlbValueCall& call);
void Log(TQlbValueCall& call);
void Exp(TQlbValueCall& call);
void Sqrt(TQlbValueCall& call);
void Chr(TQlbValueCall& call);
void DigitStr(TQlbValueCall& call);
void GetDir(TQlbValueCall& call);
void DelMemo(TQlbValueCall& call);
void ParamStr(TQlbValueCall& call);
void Arctan(TQlbValueCall& call);
void Ceil(TQlbValueCall& call);
void Floor(TQlbValueCall& call);
// A number of no row: what old compiled code may carry, with one Real. 26
// sets the read switch; any other yields nothing.
void NumericWithoutRow(TQlbValueCall& call);

// ==== Table and record (203). The first argument is the table's slot.
void FirstRec(TQlbBuiltinCall& call);
void LastRec(TQlbBuiltinCall& call);
void NextRec(TQlbBuiltinCall& call);
void PrevRec(TQlbBuiltinCall& call);
void MoveBegin(TQlbBuiltinCall& call);
void MoveEnd(TQlbBuiltinCall& call);
void ReadNext(TQlbBuiltinCall& call);
void ReadPrev(TQlbBuiltinCall& call);
void RecNo(TQlbBuiltinCall& call);
void CurrentRecordId(TQlbBuiltinCall& call);
void FileSize(TQlbBuiltinCall& call);
void MaxLabel(TQlbBuiltinCall& call);
void NetUsers(TQlbBuiltinCall& call);
void PrimFile(TQlbBuiltinCall& call);
void DbName(TQlbBuiltinCall& call);
void DbDir(TQlbBuiltinCall& call);
void ClearDat(TQlbBuiltinCall& call);
void NewTable(TQlbBuiltinCall& call);
void SetAuto(TQlbBuiltinCall& call);
void SetRecord(TQlbBuiltinCall& call);
void DatToDbf(TQlbBuiltinCall& call);
void ConvBlob(TQlbBuiltinCall& call);
void TransOn(TQlbBuiltinCall& call);
void TransOff(TQlbBuiltinCall& call);
void RollBack(TQlbBuiltinCall& call);
void EditOn(TQlbBuiltinCall& call);
void EditOff(TQlbBuiltinCall& call);
void Lock(TQlbBuiltinCall& call);
void Unlock(TQlbBuiltinCall& call);
void ReadRec(TQlbBuiltinCall& call);
void WriteRec(TQlbBuiltinCall& call);
void DelRec(TQlbBuiltinCall& call);
void ModifyRec(TQlbBuiltinCall& call);
void NewRec(TQlbBuiltinCall& call);
void PostRec(TQlbBuiltinCall& call);
void GetRec(TQlbBuiltinCall& call);
void PutRec(TQlbBuiltinCall& call);
void Label(TQlbBuiltinCall& call);
void LabelNo(TQlbBuiltinCall& call);
void GetType(TQlbBuiltinCall& call);
void GetField(TQlbBuiltinCall& call);
void SetField(TQlbBuiltinCall& call);
void EnumStr(TQlbBuiltinCall& call);
void EnumVal(TQlbBuiltinCall& call);
void IsMark(TQlbBuiltinCall& call);
void SetMark(TQlbBuiltinCall& call);
void DelMark(TQlbBuiltinCall& call);
void DelMarks(TQlbBuiltinCall& call);
void NMarks(TQlbBuiltinCall& call);
void PutMarks(TQlbBuiltinCall& call);
void GetMarks(TQlbBuiltinCall& call);
void AndMarks(TQlbBuiltinCall& call);
void NotMarks(TQlbBuiltinCall& call);
void SortMark(TQlbBuiltinCall& call);
void IndName(TQlbBuiltinCall& call);
void IndDef(TQlbBuiltinCall& call);
void IndNo(TQlbBuiltinCall& call);
void GenIndex(TQlbBuiltinCall& call);
void DelIndex(TQlbBuiltinCall& call);
void RegenInd(TQlbBuiltinCall& call);
void RegenAll(TQlbBuiltinCall& call);
void Access(TQlbBuiltinCall& call);
void FindRec(TQlbBuiltinCall& call);
void SetFilter(TQlbBuiltinCall& call);
void ScanRecs(TQlbBuiltinCall& call);
void ScanRec(TQlbBuiltinCall& call);
void MarkTable(TQlbBuiltinCall& call);
void Contains(TQlbBuiltinCall& call);
void FullTextRank(TQlbBuiltinCall& call);
// A number of no row reads the table argument and yields 0.
void TableWithoutRow(TQlbBuiltinCall& call);

// ==== Text files (204).
void Reset(TQlbValueCall& call);
void Rewrite(TQlbValueCall& call);
void Write(TQlbValueCall& call);
void Writeln(TQlbValueCall& call);
void Read(TQlbValueCall& call);
void ReadLn(TQlbValueCall& call);
void EoT(TQlbValueCall& call);
void Close(TQlbValueCall& call);
void TAppend(TQlbValueCall& call);
// A number of no row is refused.
void TextFileWithoutRow(TQlbValueCall& call);

// ==== String search (206).
void Pos(TQlbValueCall& call);
void Scan(TQlbValueCall& call);
void SubPath(TQlbValueCall& call);
void LTrim(TQlbValueCall& call);
void RTrim(TQlbValueCall& call);

// ==== Miscellaneous (207). Some serve several rows, which the number tells
// apart.
void Calc(TQlbValueCall& call);
void IsUndef(TQlbValueCall& call);
void TestBit(TQlbValueCall& call);
void ToHtml(TQlbValueCall& call);
void Note(TQlbBuiltinCall& call);
void BitAnd(TQlbBuiltinCall& call);
void BitXor(TQlbValueCall& call);
void BitNot(TQlbValueCall& call);
void BitShl(TQlbValueCall& call);
void FileNo(TQlbValueCall& call);
void MaxFile(TQlbValueCall& call);
void FindTable(TQlbValueCall& call);
void UserNo(TQlbValueCall& call);
void PrivDir(TQlbValueCall& call);
void NHandles(TQlbValueCall& call);
void NetId(TQlbValueCall& call);
void Halt(TQlbValueCall& call);
void CreateObject(TQlbValueCall& call);
void Text2Clip(TQlbValueCall& call);
void GotoXY(TQlbValueCall& call);
void WhereX(TQlbValueCall& call);
void High(TQlbBuiltinCall& call);
void Redim(TQlbBuiltinCall& call);
void InArray(TQlbBuiltinCall& call);
void StrSort(TQlbBuiltinCall& call);
void ClrArray(TQlbBuiltinCall& call);
void Subst(TQlbBuiltinCall& call);
void DbfToDat(TQlbValueCall& call);
void FSum(TQlbBuiltinCall& call);
void MarkRel(TQlbValueCall& call);
void Round(TQlbValueCall& call);
void NTimes(TQlbValueCall& call);
void Exchange(TQlbValueCall& call);
void FillStr(TQlbValueCall& call);
void HexStr(TQlbValueCall& call);
void Str(TQlbBuiltinCall& call);
void NewGuid(TQlbValueCall& call);
void Today(TQlbValueCall& call);
void Now(TQlbValueCall& call);
void ExecProg(TQlbBuiltinCall& call);
// Memos and blobs: the first argument is the column.
void ReadMemo(TQlbBuiltinCall& call);
void CopyMemo(TQlbBuiltinCall& call);
void MemoStr(TQlbBuiltinCall& call);
void MemoLen(TQlbBuiltinCall& call);
void Memo2Html(TQlbBuiltinCall& call);
void CopyBlob(TQlbBuiltinCall& call);
void LinkBlob(TQlbBuiltinCall& call);
void EmbedBlob(TQlbBuiltinCall& call);
void ClearBlob(TQlbBuiltinCall& call);
void BlobSize(TQlbBuiltinCall& call);
void GetLinkedFile(TQlbBuiltinCall& call);
void PlaySound(TQlbBuiltinCall& call);

// ==== Font (209).
void Bold(TQlbValueCall& call);
void Italic(TQlbValueCall& call);
// A number of no row, with one Real, yields nothing.
void FontWithoutRow(TQlbValueCall& call);

}  // namespace builtins

}  // namespace qlb
