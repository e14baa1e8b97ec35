// The handlers of the built-in functions, one a catalogue row: a row of
// QlbBuiltinCatalogue.cpp names its handler here, and the handler reads the
// call's arguments from the running code through the solver's readers and
// leaves the call's value. One file a category holds the handlers:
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
#include <string_view>

#include "script/QlbResWords.h"

namespace qlb {

struct TQlbVariant;

namespace builtins {

// ==== The value a handler leaves (QlbBuiltins.cpp).
void SetInteger(TQlbBuiltinCall& call, int64_t value);
void SetString(TQlbBuiltinCall& call, std::u16string_view text);
void SetReal(TQlbBuiltinCall& call, double value);
void SetReal(TQlbVariant& value, double real);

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

// ==== Miscellaneous (207). Some serve several rows, which the number tells
// apart.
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
void Bold(TQlbBuiltinCall& call);
void Italic(TQlbBuiltinCall& call);
// A number of no row reads its argument and yields nothing.
void FontWithoutRow(TQlbBuiltinCall& call);

}  // namespace builtins

}  // namespace qlb
