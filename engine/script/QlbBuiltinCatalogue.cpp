// The rows of the built-in catalogue and the index by category and number
// that the interpreter's dispatch and its stored-code gate read. A
// function's row names its handler (QlbBuiltins.h), so one row adds one
// function: its name for the compiler, its usage class for the gate and SQL,
// its handler for the interpreter.
// QlbResWords.cpp holds the lookups by name and number over these rows.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "script/QlbBuiltinContext.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbResWords.h"

namespace qlb {

namespace {

using enum TQlbCodeArguments;

// Builds the handler of a function that works on evaluated arguments: the code pointer stays null
// and the reason kNone, the combination EveryHandlerMatchesItsKinds demands of this form. In
// `kinds` one letter stands for each parameter, in the order of the parameter text; a capital
// marks a required argument, a small letter an optional one. FillStr has "Ssi": a text that must
// be given, then a text and an integer that may be left out. The view does not own its characters,
// so pass a string literal.
constexpr TQlbBuiltinHandler Values(std::string_view kinds, TQlbValueHandler handler) {
  return {handler, kinds, nullptr, kNone};
}
// Builds the handler of a function that gets its arguments as code: no value handler, no kinds,
// and a reason that must differ from kNone, or the assertion over the rows stops the build. The
// parameter text and required count of such a row are not compared with its handler, since there
// are no kinds to compare them with; they have to be kept in step by hand.
constexpr TQlbBuiltinHandler ReadsCode(TQlbCodeArguments reason, TQlbCodeHandler handler) {
  return {nullptr, {}, handler, reason};
}

// Usage classes: SQL calls every class-1 function it can name, so functions
// that reach files, folders, records (by moving a table's position or
// writing), marks, indexes, transactions, the clipboard, sound, the screen or
// other programs, the environment (GetEnv, ParamStr) and those that run text
// as code (Val, ValStr, Compile) are class 3. So are those that read a table
// by its number or name (GetField, FindTable, RecNo, Label and the like) or
// give a folder (DbDir, PrivDir): stored code reads its own record only, and
// a number may name any open table, a protected one included (CurrentRecordId,
// a counter that SQL conditions read, stays in class 1). That leaves 89
// records in class 1, 16 in class 2 (the operators), 130 in class 3 and 59 in
// class 0 (second names, print layout words, aggregates, Alles, Fields,
// Default).
// Second names carry no texts; the seven of them that name statements or
// evaluators (XWert, LoopRecs, Sub, LinkCount, SumRecs, Wert, XMal) are in
// name group 2, after their main names, so that GetBuiltinName still finds
// the main name first.
//
// Each row: name, number, category, name group, usage class, parameter text,
// required parameter count, result type, description and, for a function's
// main name, the handler: Values with the argument kinds the interpreter
// evaluates for it, or ReadsCode with what its arguments are that they are
// no values.
constexpr std::array<TQlbResWord, kBuiltinCount> kCatalogue{{
    {"Ab", 132, 0, 2, 2, "", 0, "", "Greater than or equal to"},
    {"Abs", 1, 202, 2, 1, "X: Real", 0, "Real", "Absolute value", Values("R", &builtins::Abs)},
    {"Access", 22, 203, 2, 3, "Table: Integer; Access: String", 0, "", "Sets the order of a table",
     ReadsCode(kTable, &builtins::Access)},
    {"\xC4hnlich", 136, 0, 1, 0, "", 0, "", ""},
    {"Alles", 211, 0, 2, 0, "", 0, "", "All records of a table"},
    {"and", 44, 0, 2, 2, "", 0, "", "Logical and"},
    {"AndMarks", 53, 203, 2, 3, "Table: Integer; Bookmarks: Integer[]", 0, "",
     "Keeps the marks that are in an array", ReadsCode(kTable, &builtins::AndMarks)},
    {"AnsiToOem", 27, 201, 2, 1, "S: String", 0, "String",
     "Text converted from the ANSI to the OEM code page", Values("=S", &builtins::AnsiToOem)},
    {"Arctan", 27, 202, 2, 1, "X: Real", 0, "Real", "Arc tangent", Values("R", &builtins::Arctan)},
    {"Asc", 9, 201, 2, 1, "S: String", 0, "Integer", "Code of the first character",
     Values("=S", &builtins::Asc)},
    {"Avg", 10, 227, 2, 0, "", 0, "", "Average"},
    {"bis", 129, 0, 1, 0, "", 0, "", ""},
    {"BitAnd", 68, 207, 2, 1, "O1, O2: Integer", 0, "Integer", "Bitwise and",
     ReadsCode(kSpecialForm, &builtins::BitAnd)},
    {"BitAndNot", 70, 207, 2, 1, "O1, O2: Integer", 0, "Integer", "Bitwise and with the complement",
     ReadsCode(kSpecialForm, &builtins::BitAnd)},
    {"BitNot", 84, 207, 2, 1, "O: Integer", 0, "Integer", "Bitwise complement",
     Values("I", &builtins::BitNot)},
    {"BitOr", 71, 207, 2, 1, "O1, O2: Integer", 0, "Integer", "Bitwise or",
     ReadsCode(kSpecialForm, &builtins::BitAnd)},
    {"BitShl", 86, 207, 2, 1, "O, N: Integer", 1, "Integer", "Bits shifted left",
     Values("Ii", &builtins::BitShl)},
    {"BitShr", 87, 207, 2, 1, "O, N: Integer", 1, "Integer", "Bits shifted right",
     Values("Ii", &builtins::BitShl)},
    {"BitXor", 85, 207, 2, 1, "O1, O2: Integer", 0, "Integer", "Bitwise exclusive or",
     Values("II", &builtins::BitXor)},
    {"BlobSize", 67, 207, 2, 1, "Field: String", 0, "Integer", "Size of a blob",
     ReadsCode(kColumn, &builtins::BlobSize)},
    {"Bold", 1, 209, 2, 1, "X: Integer", 0, "String", "Switches bold print on or off",
     Values("R", &builtins::Bold)},
    {"Calc", 26, 207, 2, 1, "Expression: Real", 0, "Variant", "Value of an expression",
     Values("A", &builtins::Calc)},
    {"Ceil", 28, 202, 2, 1, "X: Real", 0, "Real", "Smallest integer not below X",
     Values("R", &builtins::Ceil)},
    {"CgiGetParam", 40, 201, 2, 1, "Name: String", 0, "String", "Value of a CGI parameter",
     Values("=S", &builtins::CgiGetParam)},
    {"CgiWrite", 41, 201, 2, 3, "S: String", 0, "Integer", "Writes a text to the CGI output",
     Values("=S", &builtins::CgiWrite)},
    {"CgiWriteHtm", 44, 201, 2, 3, "S: String", 0, "Integer",
     "Writes HTML-encoded text to the CGI output", Values("=S", &builtins::CgiWriteHtm)},
    {"CgiWriteLn", 42, 201, 2, 3, "S: String", 0, "Integer", "Writes a line to the CGI output",
     Values("=S", &builtins::CgiWriteLn)},
    {"ChDir", 18, 201, 2, 3, "Path: String", 0, "Integer", "Changes the current folder",
     Values("=S", &builtins::ChDir)},
    {"Choice", 213, 0, 2, 1, "Select: Integer; ...", 0, "Variant",
     "The alternative chosen by the first argument"},
    {"Chr", 10, 202, 2, 1, "Code: Integer", 0, "String", "Character of a code",
     Values("R", &builtins::Chr)},
    {"ClearBlob", 7, 207, 2, 3, "Field: String", 0, "Integer", "Empties a blob",
     ReadsCode(kColumn, &builtins::ClearBlob)},
    {"ClearDat", 47, 203, 2, 3, "Table: Integer", 0, "Integer", "Deletes all records of a table",
     ReadsCode(kTable, &builtins::ClearDat)},
    {"Clip2Text", 62, 207, 2, 3, "", 0, "Integer", "Copies the clipboard into the memory text",
     Values("", &builtins::Text2Clip)},
    {"Close", 8, 204, 2, 3, "FileHandle: Integer", 0, "Integer", "Closes a file",
     Values("I", &builtins::Close)},
    {"ClrArray", 49, 207, 2, 3, "VAR List: Real[]", 0, "", "Empties an array",
     ReadsCode(kArray, &builtins::ClrArray)},
    {"CombineDateTime", 15, 200, 2, 1, "Day: Date; TimeOfDay: Time", 0, "DateTime",
     "Time stamp of a date and a time", Values("DT", &builtins::CombineDateTime)},
    {"Compile", 24, 201, 2, 3, "Source: String", 0, "Integer", "Compiles a text as code",
     Values("=S", &builtins::Compile)},
    {"Contains", 187, 203, 2, 3, "Table: Integer; FullTextExpression: String", 0, "Integer",
     "Whether a record meets a full-text search", ReadsCode(kTable, &builtins::Contains)},
    {"ConvBlob", 61, 203, 2, 3, "Table, Column: Integer", 0, "Integer",
     "Kept for old scripts; converts nothing", ReadsCode(kTable, &builtins::ConvBlob)},
    {"CopyBlob", 6, 207, 2, 3, "Field: TableField; FileName: String", 0, "Integer",
     "Writes a blob to a file", ReadsCode(kColumn, &builtins::CopyBlob)},
    {"CopyMemo", 5, 207, 2, 3, "Field: TableField; FileName: String; CharSet: Integer", 2,
     "Integer", "Writes a memo to a file", ReadsCode(kColumn, &builtins::CopyMemo)},
    {"Cos", 6, 202, 2, 1, "X: Real", 0, "Real", "Cosine", Values("R", &builtins::Cos)},
    {"Count", 9, 227, 2, 0, "", 0, "", "Number of values"},
    {"CountRecs", 219, 0, 2, 3, "Condition", 0, "Integer",
     "Number of records that meet a condition"},
    {"CreateObject", 82, 207, 2, 3, "ClassName: String", 0, "Object", "Creates a script object",
     Values("S", &builtins::CreateObject)},
    {"CreateOleObject", 83, 207, 2, 3, "ClassName: String", 0, "OleObject",
     "Creates an automation object", Values("S", &builtins::CreateObject)},
    {"CurrentRecordId", 72, 203, 2, 1, "Table: Integer", 0, "Integer", "Last record id given out",
     ReadsCode(kTable, &builtins::CurrentRecordId)},
    {"C_Form", 88, 0, 2, 0, "", 0, "", "Print: centred field"},
    {"DateStr", 5, 200, 2, 1, "Value: Date", 0, "String", "Text of a date",
     Values("M", &builtins::DateStr)},
    {"DateTimeStr", 8, 200, 2, 1, "Value: DateTime; Precision: Integer", 1, "String",
     "Text of a time stamp", Values("Mi", &builtins::DateTimeStr)},
    {"DateTimeVal", 9, 200, 2, 1, "DateTimeStr: String", 0, "DateTime", "Time stamp of a text",
     Values("S", &builtins::DateTimeVal)},
    {"DatToDbf", 63, 203, 2, 3, "Table: Integer; DBaseFile: String; ColumnCount, Flag: Integer", 2,
     "Integer", "Writes a table to a dBase file", ReadsCode(kTable, &builtins::DatToDbf)},
    {"Day", 1, 200, 2, 1, "TimeStamp: DateTime", 0, "Integer", "Day of the month",
     Values("M", &builtins::Day)},
    {"DayOfWeek", 6, 200, 2, 1, "TimeStamp: DateTime", 0, "String", "Name of the weekday",
     Values("M", &builtins::DayOfWeek)},
    {"DbDir", 48, 203, 2, 3, "Table: Integer", 0, "String", "Folder of a table",
     ReadsCode(kTable, &builtins::DbDir)},
    {"DbfToDat", 81, 207, 2, 3, "DBaseFile, QLBFile: string", 0, "Integer",
     "Creates a QLB table from a dBase file.", Values("SS", &builtins::DbfToDat)},
    {"DbName", 16, 203, 2, 3, "Table: Integer", 0, "String", "Name of a table",
     ReadsCode(kTable, &builtins::DbName)},
    {"Default", 223, 0, 2, 0, "", 0, "", "The default procedure of a module"},
    {"DelFile", 4, 201, 2, 3, "FileName: String", 0, "Integer", "Deletes a file",
     Values("=S", &builtins::DelFile)},
    {"DelIndex", 30, 203, 2, 3, "Table, IndexNo: Integer", 0, "Integer", "Deletes an index",
     ReadsCode(kTable, &builtins::DelIndex)},
    {"DelMark", 13, 203, 2, 3, "Table, RecordNo: Integer", 0, "Integer", "Unmarks a record",
     ReadsCode(kTable, &builtins::DelMark)},
    {"DelMarks", 14, 203, 2, 3, "Table: Integer", 0, "Integer", "Unmarks all records",
     ReadsCode(kTable, &builtins::DelMarks)},
    {"DelMemo", 24, 202, 2, 3, "X: Integer", 0, "Integer", "Kept for old scripts; deletes nothing",
     Values("R", &builtins::DelMemo)},
    {"DelRec", 9, 203, 2, 3, "Table, RecordNo, Flag: Integer", 1, "Integer", "Deletes a record",
     ReadsCode(kTable, &builtins::DelRec)},
    {"DigitStr", 11, 202, 2, 1, "Number: Real", 0, "String", "Number in digit words",
     Values("R", &builtins::DigitStr)},
    {"Div", 154, 0, 2, 2, "", 0, "", "Integer division"},
    {"EditOff", 34, 203, 2, 3, "Table: Integer", 0, "Integer",
     "Releases the edit lock of the current record", ReadsCode(kTable, &builtins::EditOff)},
    {"EditOn", 33, 203, 2, 3, "Table: Integer", 0, "Integer",
     "Locks the current record for editing", ReadsCode(kTable, &builtins::EditOn)},
    {"EmbedBlob", 66, 207, 2, 3, "BlobField: TableField; FileName: String; Format: Integer", 2,
     "Integer", "Copies a file into a blob", ReadsCode(kColumn, &builtins::EmbedBlob)},
    {"Enth\xE4lt", 134, 0, 1, 0, "", 0, "", ""},
    {"EnumStr", 90, 203, 2, 3, "Table, FieldNo, EnumValue: Integer", 0, "String",
     "Name of an enumeration value", ReadsCode(kTable, &builtins::EnumStr)},
    {"EnumVal", 91, 203, 2, 3, "Table, FieldNo: Integer; EnumName: String", 0, "Integer",
     "Value of an enumeration name", ReadsCode(kTable, &builtins::EnumVal)},
    {"EoT", 7, 204, 2, 3, "FileHandle: Integer", 0, "Integer", "Whether a file is at its end",
     Values("I", &builtins::EoT)},
    {"Equal", 130, 0, 2, 2, "", 0, "", "Equal to"},
    {"EsGibt", 218, 0, 1, 0, "", 0, "", ""},
    {"EVL", 75, 0, 2, 0, "", 0, "", "Print: end of vertical lines"},
    {"Exchange", 28, 207, 2, 1, "S, Old, New: String", 0, "String", "Text with a part replaced",
     Values("SSS", &builtins::Exchange)},
    {"ExecMacro", 220, 0, 2, 3, "Module, Expression", 0, "Variant", "Runs a procedure of a module"},
    {"ExecProg", 51, 207, 2, 3, "Source: String", 0, "Integer", "Runs a program",
     ReadsCode(kSpecialForm, &builtins::ExecProg)},
    {"Exists", 218, 0, 2, 3, "Condition", 0, "Integer", "Whether a record meets a condition"},
    {"Exp", 8, 202, 2, 1, "X: Real", 0, "Real", "Exponential", Values("R", &builtins::Exp)},
    {"Fields", 221, 0, 2, 0, "Column1, Column2, ...", 0, "", "A list of columns"},
    {"FileNo", 9, 207, 2, 1, "", 0, "Integer", "Number of the current table",
     Values("", &builtins::FileNo)},
    {"FileNr", 9, 207, 1, 0, "", 0, "", ""},
    {"FileSize", 10, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of records of a table",
     ReadsCode(kTable, &builtins::FileSize)},
    {"FillStr", 73, 207, 2, 1, "Str, FillStr: String; Length: Integer", 1, "String",
     "Text filled to a length", Values("Ssi", &builtins::FillStr)},
    {"FindRec", 6, 203, 2, 3, "Table: Integer; Searched, Index: String; Mode: Integer", 2,
     "Integer", "Finds a record by an index", ReadsCode(kTable, &builtins::FindRec)},
    {"FindTable", 15, 207, 2, 3, "TableName: String", 0, "Integer", "Number of an open table",
     Values("S", &builtins::FindTable)},
    {"First", 1, 227, 2, 0, "", 0, "", "First value"},
    {"FirstRec", 2, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of the first record",
     ReadsCode(kTable, &builtins::FirstRec)},
    {"Floor", 29, 202, 2, 1, "X: Real", 0, "Real", "Largest integer not above X",
     Values("R", &builtins::Floor)},
    {"Frac", 2, 202, 2, 1, "X: Real", 0, "Real", "Fractional part", Values("R", &builtins::Frac)},
    {"From", 127, 0, 2, 2, "", 0, "", "Lower bound of a range"},
    {"FSum", 41, 207, 2, 1, "Column: Real; Count: Integer", 0, "Real", "Sum of a column",
     ReadsCode(kColumn, &builtins::FSum)},
    {"FullTextRank", 188, 203, 2, 3, "Table: Integer; FullTextExpression: String", 0, "Integer",
     "Rank of a record in a full-text search", ReadsCode(kTable, &builtins::FullTextRank)},
    {"GenIndex", 29, 203, 2, 3,
     "Table: Integer; IndexDef, IndexName: String; Unique, Capacity: Integer", 3, "Integer",
     "Creates an index", ReadsCode(kTable, &builtins::GenIndex)},
    {"GetDir", 17, 202, 2, 3, "Drive: Integer", 0, "String", "Current folder of a drive",
     Values("R", &builtins::GetDir)},
    {"GetEnv", 11, 201, 2, 3, "Name: String", 0, "String", "Value of an environment variable",
     Values("=S", &builtins::GetEnv)},
    {"GetField", 42, 203, 2, 3, "Table, ColNo: Integer", 0, "String",
     "Text of a column of the current record", ReadsCode(kTable, &builtins::GetField)},
    {"GetLinkedFile", 80, 207, 2, 1, "Field: String", 0, "String", "File a blob links to",
     ReadsCode(kColumn, &builtins::GetLinkedFile)},
    {"GetMarks", 50, 203, 2, 3, "Table: Integer; VAR Marks: Integer[]", 0, "",
     "Copies the marked records into an array", ReadsCode(kTable, &builtins::GetMarks)},
    {"GetPara", 25, 201, 2, 1, "Name: String", 0, "Integer", "A parameter of the host program",
     Values("=S", &builtins::GetPara)},
    {"GetRec", 51, 203, 2, 3, "Table: Integer; VAR Buffer: String", 0, "Integer",
     "Copies the current record into a variable", ReadsCode(kTable, &builtins::GetRec)},
    {"GetSize", 38, 201, 2, 3, "FileName: String", 0, "Integer", "Size of a file in bytes",
     Values("=S", &builtins::GetSize)},
    {"GetType", 36, 203, 2, 3, "Table, FieldNo, Detail: Integer", 2, "String", "Type of a column",
     ReadsCode(kTable, &builtins::GetType)},
    {"GotoXY", 29, 207, 2, 3, "X, Y: Integer", 0, "Integer", "Moves the cursor",
     Values("II", &builtins::GotoXY)},
    {"Greater", 133, 0, 2, 2, "", 0, "", "Greater than"},
    {"Gro\xDF", 3, 201, 1, 0, "", 0, "", ""},
    {"Gr\xF6\xDF"
     "er",
     133, 0, 1, 0, "", 0, "", ""},
    {"Halt", 31, 207, 2, 3, "", 0, "Integer", "Stops the running program",
     Values("", &builtins::Halt)},
    {"Has", 134, 0, 2, 2, "", 0, "", "Text contains a part"},
    {"Hat", 134, 0, 1, 0, "", 0, "", ""},
    {"HexStr", 88, 207, 2, 1, "Value: Integer; Digits: Integer", 1, "String",
     "Hexadecimal text of a number", Values("Ii", &builtins::HexStr)},
    {"High", 1, 207, 2, 1, "Dimension: Integer; List: Real[]", 0, "Integer",
     "Upper bound of an array dimension", ReadsCode(kArray, &builtins::High)},
    {"HL", 73, 0, 2, 0, "", 0, "", "Print: horizontal line"},
    {"Hour", 10, 200, 2, 1, "Value: DateTime", 0, "Integer", "Hour of the time of day",
     Values("M", &builtins::Hour)},
    {"in", 138, 0, 2, 2, "", 0, "", "Value is in a list"},
    {"InArray", 46, 207, 2, 1, "Value: Real; List: Real[]", 0, "Integer",
     "Whether a value is in an array", ReadsCode(kArray, &builtins::InArray)},
    {"IndDef", 28, 203, 2, 3, "Table, IndexNo, Options: Integer", 2, "String",
     "Definition of an index", ReadsCode(kTable, &builtins::IndDef)},
    {"IndName", 27, 203, 2, 3, "Table, IndexNo: Integer", 0, "String", "Name of an index",
     ReadsCode(kTable, &builtins::IndName)},
    {"IndNo", 31, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of the current index",
     ReadsCode(kTable, &builtins::IndNo)},
    {"IndNr", 31, 203, 1, 0, "", 0, "", ""},
    {"InitFont", 35, 201, 2, 3, "Font: String", 0, "Integer", "Sets the printer font",
     Values("=S", &builtins::InitFont)},
    {"Int", 3, 202, 2, 1, "X: Real", 0, "Integer", "Integral part", Values("R", &builtins::Int)},
    {"IntervalBound", 14, 200, 2, 1,
     "TimeStamGroupId: DateTime; Interval, Bound: Integer; Offset: DateTime", 2, "DateTime",
     "Time stamp aligned to an interval", Values("RIir", &builtins::IntervalBound)},
    {"IsFile", 15, 201, 2, 3, "FileName: String", 0, "Integer", "Whether a file exists",
     Values("=S", &builtins::IsFile)},
    {"IsMark", 11, 203, 2, 3, "Table, RecNo: Integer", 0, "Integer", "Whether a record is marked",
     ReadsCode(kTable, &builtins::IsMark)},
    {"ist", 130, 0, 1, 0, "", 0, "", ""},
    {"IsUndef", 89, 207, 2, 1, "Value: Real", 0, "Integer", "Whether a value is null",
     Values("A", &builtins::IsUndef)},
    {"Italic", 2, 209, 2, 1, "X: Integer", 0, "String", "Switches italic print on or off",
     Values("R", &builtins::Italic)},
    {"Jahr", 3, 200, 1, 0, "", 0, "", ""},
    {"Klein", 46, 201, 1, 0, "", 0, "", ""},
    {"Kleiner", 128, 0, 1, 0, "", 0, "", ""},
    {"Label", 17, 203, 2, 3, "Table, ColNo, Complete: Integer", 2, "String", "Name of a column",
     ReadsCode(kTable, &builtins::Label)},
    {"LabelNo", 37, 203, 2, 3, "Table: Integer; ColumnName: String", 0, "Integer",
     "Number of a column", ReadsCode(kTable, &builtins::LabelNo)},
    {"LabelNr", 37, 203, 1, 0, "", 0, "", ""},
    {"L\xE4nge", 5, 201, 1, 0, "", 0, "", ""},
    {"Last", 2, 227, 2, 0, "", 0, "", "Last value"},
    {"LastRec", 3, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of the last record",
     ReadsCode(kTable, &builtins::LastRec)},
    {"LeftStr", 35, 207, 2, 1, "Str: String; Count: Integer", 0, "String",
     "First characters of a text", Values("SI", &builtins::NTimes)},
    {"Length", 5, 201, 2, 1, "Str: String", 0, "Integer", "Number of characters of a text",
     Values("=S", &builtins::Length)},
    {"Less", 128, 0, 2, 2, "", 0, "", "Less than"},
    {"Like", 135, 0, 2, 2, "", 0, "", "Text matches a pattern"},
    {"Link", 217, 0, 2, 3, "Condition, Expression", 0, "Integer",
     "Evaluates an expression for each linked record"},
    {"LinkBlob", 38, 207, 2, 3, "Column: TableField; FileName: String; Format: Integer", 2,
     "Integer", "Links a blob to a file", ReadsCode(kColumn, &builtins::LinkBlob)},
    {"LinkCount", 219, 0, 2, 0, "", 0, "", ""},
    {"Links", 35, 207, 1, 0, "", 0, "", ""},
    {"LinkSum", 222, 0, 2, 3, "Condition, Expression", 0, "Real",
     "Sum of an expression over the linked records"},
    {"Lock", 39, 203, 2, 3, "Table, ForWrite, DontWait: Integer", 1, "Integer", "Locks a table",
     ReadsCode(kTable, &builtins::Lock)},
    {"Log", 7, 202, 2, 1, "Value: Real", 0, "Real", "Natural logarithm",
     Values("R", &builtins::Log)},
    {"LoopRecs", 217, 0, 2, 0, "", 0, "", ""},
    {"Lower", 46, 201, 2, 1, "Str: String", 0, "String", "Text in small letters",
     Values("=S", &builtins::Lower)},
    {"LTrim", 15, 206, 2, 1, "Str: String; Ch: String", 1, "String",
     "Text without leading fill characters", Values("Ss", &builtins::LTrim)},
    {"L_Form", 89, 0, 2, 0, "", 0, "", "Print: left-aligned field"},
    {"MakeDate", 17, 200, 2, 1, "Year, Month, Day: Integer", 0, "Date",
     "Date of year, month and day", Values("Iii", &builtins::MakeDate)},
    {"MakeDateTime", 19, 200, 2, 1, "Year, Month, Day, Hour, Minute, Second, Millisecond: Integer",
     1, "DateTime", "Time stamp of its parts", Values("Iiiiiii", &builtins::MakeDateTime)},
    {"MakeDir", 17, 201, 2, 3, "Path: String", 0, "Integer", "Creates a folder",
     Values("=S", &builtins::MakeDir)},
    {"MakeTime", 18, 200, 2, 1, "Hour, Minute, Second, Millisecond: Integer", 1, "Time",
     "Time of hour, minute, second and millisecond", Values("Iiii", &builtins::MakeTime)},
    {"MarkRel", 47, 207, 2, 3, "Table, RelTable, Mask, Mode: Integer", 2, "Integer",
     "Marks the records linked through a relation table", Values("IIii", &builtins::MarkRel)},
    {"MarkTable", 60, 203, 2, 3,
     "Table, IndexTable: Integer; SearchExpr: String; ExtABC, Operators: String; Mask: Integer; "
     "RelTable: Integer",
     3, "Integer", "Marks the records found by a full-text search",
     ReadsCode(kTable, &builtins::MarkTable)},
    {"Max", 5, 227, 2, 0, "", 0, "", "Largest value"},
    {"MaxFile", 14, 207, 2, 3, "", 0, "Integer", "Highest number of an open table",
     Values("", &builtins::MaxFile)},
    {"MaxLabel", 38, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of columns of a table",
     ReadsCode(kTable, &builtins::MaxLabel)},
    {"MaxN", 7, 227, 2, 0, "", 0, "", "The n largest values"},
    {"Mean", 10, 227, 1, 0, "", 0, "", ""},
    {"Memo2Html", 59, 207, 2, 3,
     "Field, FileName, BaseURL, FirstPicture, DefaultPicture, BackPicture: String", 0, "Integer",
     "Writes a memo as an HTML file", ReadsCode(kColumn, &builtins::Memo2Html)},
    {"MemoLen", 63, 207, 2, 1, "Field: String", 0, "Integer", "Length of a memo",
     ReadsCode(kColumn, &builtins::MemoLen)},
    {"MemoStr", 57, 207, 2, 1, "Field: String; Length: Integer", 1, "String",
     "First characters of a memo", ReadsCode(kColumn, &builtins::MemoStr)},
    {"Millisecond", 13, 200, 2, 1, "Value: DateTime", 0, "Integer",
     "Millisecond of the time of day", Values("M", &builtins::Millisecond)},
    {"Millisekunde", 13, 200, 1, 0, "", 0, "", ""},
    {"Min", 6, 227, 2, 0, "", 0, "", "Smallest value"},
    {"MinN", 8, 227, 2, 0, "", 0, "", "The n smallest values"},
    {"Minute", 11, 200, 2, 1, "Value: DateTime", 0, "Integer", "Minute of the time of day",
     Values("M", &builtins::Minute)},
    {"Mod", 153, 0, 2, 2, "", 0, "", "Remainder of an integer division"},
    {"ModifyRec", 77, 203, 2, 3, "Table: Integer", 0, "", "Starts editing the current record",
     ReadsCode(kTable, &builtins::ModifyRec)},
    {"Monat", 2, 200, 1, 0, "", 0, "", ""},
    {"Month", 2, 200, 2, 1, "TimeStamp: DateTime", 0, "Integer", "Month of the year",
     Values("M", &builtins::Month)},
    {"MoveBegin", 73, 203, 2, 3, "Table: Integer", 0, "Integer", "Moves before the first record",
     ReadsCode(kTable, &builtins::MoveBegin)},
    {"MoveEnd", 76, 203, 2, 3, "Table: Integer", 0, "Integer", "Moves after the last record",
     ReadsCode(kTable, &builtins::MoveEnd)},
    {"NetId", 50, 207, 2, 1, "", 0, "String", "Name of the session", Values("", &builtins::NetId)},
    {"NetUsers", 44, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of clients of a table",
     ReadsCode(kTable, &builtins::NetUsers)},
    {"NewGuid", 90, 207, 2, 1, "", 0, "String", "A new GUID as text",
     Values("", &builtins::NewGuid)},
    {"NewRec", 78, 203, 2, 3, "Table: Integer", 0, "", "Starts a new record",
     ReadsCode(kTable, &builtins::NewRec)},
    {"NewTable", 55, 203, 2, 3,
     "Table: Integer; NewTableName: String; FirstRecordId, TableLevel: Integer", 2, "Integer",
     "Creates an empty table like another", ReadsCode(kTable, &builtins::NewTable)},
    {"NextRec", 4, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of the next record",
     ReadsCode(kTable, &builtins::NextRec)},
    {"NHandles", 56, 207, 2, 1, "", 0, "Integer", "Number of free text-file handles",
     Values("", &builtins::NHandles)},
    {"Nicht", 126, 0, 1, 0, "", 0, "", ""},
    {"NLoop", 215, 0, 2, 3, "Variable, UpperBound: Integer; Expression1, Expression2, ...", 0,
     "Integer", "Evaluates expressions for each value of a counter"},
    {"NMarks", 15, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of marked records",
     ReadsCode(kTable, &builtins::NMarks)},
    {"not", 126, 0, 2, 2, "", 0, "", "Logical negation"},
    {"Note", 2, 207, 2, 3, "Text: String", 0, "Integer", "Shows a note",
     ReadsCode(kSpecialForm, &builtins::Note)},
    {"NotMarks", 54, 203, 2, 3, "Table: Integer; Bookmarks: Integer[]", 0, "Integer",
     "Marks the records of an array that were not marked", ReadsCode(kTable, &builtins::NotMarks)},
    {"Not_Equal", 131, 0, 2, 2, "", 0, "", "Not equal to"},
    {"Now", 34, 207, 2, 1, "", 0, "Time", "Current time of day", Values("", &builtins::Now)},
    {"NTimes", 27, 207, 2, 1, "Str: String; Count: Integer", 0, "String", "Text repeated",
     Values("SI", &builtins::NTimes)},
    {"Oder", 92, 0, 1, 0, "", 0, "", ""},
    {"OemToAnsi", 26, 201, 2, 1, "S: String", 0, "String",
     "Text converted from the OEM to the ANSI code page", Values("=S", &builtins::OemToAnsi)},
    {"or", 92, 0, 2, 2, "", 0, "", "Logical or"},
    {"ParamStr", 25, 202, 2, 3, "N: Integer", 0, "String", "Command-line argument of the program",
     Values("R", &builtins::ParamStr)},
    {"Pick", 3, 227, 2, 0, "", 0, "", "A value picked from the records"},
    {"PlaySound", 37, 207, 2, 3, "Field: String", 0, "Integer", "Plays the sound of a blob",
     ReadsCode(kColumn, &builtins::PlaySound)},
    {"Pos", 1, 206, 2, 1, "SubStr, Str: String", 0, "Integer", "Position of a part in a text",
     Values("SS", &builtins::Pos)},
    {"PostRec", 79, 203, 2, 3, "Table: Integer", 0, "Integer", "Stores the edited record",
     ReadsCode(kTable, &builtins::PostRec)},
    {"PrevRec", 5, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of the previous record",
     ReadsCode(kTable, &builtins::PrevRec)},
    {"PrimFile", 21, 203, 2, 3, "Table: Integer", 0, "Integer", "Makes a table the current one",
     ReadsCode(kTable, &builtins::PrimFile)},
    {"Print", 210, 0, 2, 3, "Output format", 0, "Integer", "Writes formatted output"},
    {"PrivDir", 52, 207, 2, 3, "", 0, "String", "Private folder of the session",
     Values("", &builtins::PrivDir)},
    {"PutMarks", 49, 203, 2, 3, "Table: Integer; Bookmarks: Integer[]", 0, "",
     "Marks the records of an array", ReadsCode(kTable, &builtins::PutMarks)},
    {"PutRec", 52, 203, 2, 3, "Table: Integer; Buffer: String", 0, "Integer",
     "Copies a variable into the current record", ReadsCode(kTable, &builtins::PutRec)},
    {"Random", 4, 202, 2, 1, "High: Integer", 0, "Integer", "Random number below High",
     Values("R", &builtins::Random)},
    {"Read", 5, 204, 2, 3, "FileHandle, Count: Integer", 1, "String",
     "Reads characters from a file", Values("Ii", &builtins::Read)},
    {"ReadLn", 6, 204, 2, 3, "FileHandle, Count: Integer", 1, "String", "Reads a line from a file",
     Values("Ii", &builtins::ReadLn)},
    {"ReadMemo", 3, 207, 2, 3, "Field: MemoField; FileName: String; Mode: Integer", 2, "Integer",
     "Reads a file into a memo", ReadsCode(kColumn, &builtins::ReadMemo)},
    {"ReadNext", 74, 203, 2, 3, "Table: Integer", 0, "Integer", "Moves to the next record",
     ReadsCode(kTable, &builtins::ReadNext)},
    {"ReadPrev", 75, 203, 2, 3, "Table: Integer", 0, "Integer", "Moves to the previous record",
     ReadsCode(kTable, &builtins::ReadPrev)},
    {"ReadRec", 7, 203, 2, 3, "Table, RecordNo: Integer", 0, "Integer", "Reads a record",
     ReadsCode(kTable, &builtins::ReadRec)},
    {"RealVal", 47, 201, 2, 1, "S: String", 0, "Real", "Number of a text",
     Values("=S", &builtins::RealVal)},
    {"Rechts", 36, 207, 1, 0, "", 0, "", ""},
    {"RecNo", 25, 203, 2, 3, "Table: Integer", 0, "Integer", "Number of the current record",
     ReadsCode(kTable, &builtins::RecNo)},
    {"RecNr", 25, 203, 1, 0, "", 0, "", ""},
    {"Redim", 43, 207, 2, 3, "VAR List: Real[]; Rank1: Integer; ...", 2, "",
     "Changes the size of an array", ReadsCode(kArray, &builtins::Redim)},
    {"RegenAll", 23, 203, 2, 3, "Table: Integer", 0, "Integer", "Rebuilds all indexes of a table",
     ReadsCode(kTable, &builtins::RegenAll)},
    {"RegenInd", 41, 203, 2, 3, "Table, IndexNo: Integer", 0, "Integer", "Rebuilds an index",
     ReadsCode(kTable, &builtins::RegenInd)},
    {"RelIndex", 48, 207, 2, 3, "RelTable, IndexNo, Flag: Integer", 2, "Integer",
     "Redefines the index of a relation table", Values("IIi", &builtins::MarkRel)},
    {"RemDir", 19, 201, 2, 3, "Path: String", 0, "Integer", "Removes a folder",
     Values("=S", &builtins::RemDir)},
    {"Reset", 1, 204, 2, 3, "FileName: String", 0, "Integer", "Opens a text file for reading",
     Values("S", &builtins::Reset)},
    {"Rewrite", 2, 204, 2, 3, "FileName: String", 0, "Integer", "Creates a text file for writing",
     Values("S", &builtins::Rewrite)},
    {"RightStr", 36, 207, 2, 1, "Str: String; Count: Integer", 0, "String",
     "Last characters of a text", Values("SI", &builtins::NTimes)},
    {"RollBack", 20, 203, 2, 3, "Table: Integer", 0, "Integer", "Rolls a transaction back",
     ReadsCode(kTable, &builtins::RollBack)},
    {"Round", 22, 207, 2, 1, "Number: Real; Precision: Integer", 1, "Real",
     "Number rounded to decimals", Values("Ri", &builtins::Round)},
    {"RTrim", 16, 206, 2, 1, "Str: String; Ch: String", 1, "String",
     "Text without trailing fill characters", Values("Ss", &builtins::RTrim)},
    {"R_Form", 90, 0, 2, 0, "", 0, "", "Print: right-aligned field"},
    {"Scan", 2, 206, 2, 1, "PartialString, Str: String", 0, "Integer",
     "Number of occurrences of a part in a text", Values("SS", &builtins::Scan)},
    {"ScanRec", 64, 203, 2, 3,
     "IndexTable, RelTable: Integer; Fields, ExtABC: String; MaxFrequency: Integer", 3, "Integer",
     "Adds the current record to a full-text index", ReadsCode(kTable, &builtins::ScanRec)},
    {"ScanRecs", 59, 203, 2, 3,
     "IndexTable, RelTable: Integer; Fields, ExtABC: String; MaxFrequency: Integer", 3, "Integer",
     "Builds a full-text index", ReadsCode(kTable, &builtins::ScanRecs)},
    {"Second", 12, 200, 2, 1, "Value: DateTime", 0, "Integer", "Second of the time of day",
     Values("M", &builtins::Second)},
    {"Sekunde", 12, 200, 1, 0, "", 0, "", ""},
    {"Sel", 216, 0, 2, 3, "Condition", 0, "Integer", "Selects the records that meet a condition"},
    {"SetAuto", 45, 203, 2, 3, "Table: Integer; StartValue: Real", 0, "Integer",
     "Sets the next automatic number", ReadsCode(kTable, &builtins::SetAuto)},
    {"SetField", 43, 203, 2, 3, "Table, ColNo: Integer; Value: String", 0, "Integer",
     "Sets a column of the current record", ReadsCode(kTable, &builtins::SetField)},
    {"SetFilter", 62, 203, 2, 3, "Table: Integer; LowerBound, UpperBound: String", 2, "Integer",
     "Sets a range of the current index", ReadsCode(kTable, &builtins::SetFilter)},
    {"SetMark", 12, 203, 2, 3, "Table, RecNo: Integer", 0, "Integer", "Marks a record",
     ReadsCode(kTable, &builtins::SetMark)},
    {"SetPara", 21, 201, 2, 3, "S: String", 0, "Integer", "Passes a text to the host program",
     Values("=S", &builtins::SetPara)},
    {"SetRecord", 56, 203, 2, 3, "SourceTable, TargetTable: Integer", 0, "Integer",
     "Copies the current record to another table", ReadsCode(kTable, &builtins::SetRecord)},
    {"similar", 136, 0, 2, 2, "", 0, "", "Text sounds alike"},
    {"Sin", 5, 202, 2, 1, "X: Real", 0, "Real", "Sine", Values("R", &builtins::Sin)},
    {"SortMark", 35, 203, 2, 3, "Table: Integer; IndexDefinition: String", 0, "Integer",
     "Sorts the marked records", ReadsCode(kTable, &builtins::SortMark)},
    {"Soundex", 1, 201, 2, 1, "S: String", 0, "String", "Sound code of a text",
     Values("=S", &builtins::Soundex)},
    {"Sqrt", 9, 202, 2, 1, "Value: Real", 0, "Real", "Square root", Values("R", &builtins::Sqrt)},
    {"Str", 30, 207, 2, 1,
     "Value: Real; Width, Precision: Integer; ThousandSeparator, FillChar, DecimalChar: String", 1,
     "String", "Text of a value", ReadsCode(kColumn, &builtins::Str)},
    {"StrSort", 17, 207, 2, 3, "VAR List: String[]; Index: Real", 0, "Real",
     "Sorts an array of texts", ReadsCode(kArray, &builtins::StrSort)},
    {"Stunde", 10, 200, 1, 0, "", 0, "", ""},
    {"Sub", 218, 0, 2, 0, "", 0, "", ""},
    {"SubPath", 10, 206, 2, 1, "WholeString, PartialString: String", 0, "String",
     "Text without as many characters as a part has", Values("SS", &builtins::SubPath)},
    {"Subst", 74, 207, 2, 3, "OldString, NewString: String", 0, "Integer",
     "Replaces a text in the memory text", ReadsCode(kSpecialForm, &builtins::Subst)},
    {"Sum", 4, 227, 2, 0, "", 0, "", "Sum"},
    {"SumRecs", 222, 0, 2, 0, "", 0, "", ""},
    {"Swap", 6, 201, 2, 1, "S: String", 0, "String", "Exchanges the parts around the first caret",
     Values("=S", &builtins::Swap)},
    {"Tag", 1, 200, 1, 0, "", 0, "", ""},
    {"TAppend", 9, 204, 2, 3, "FileName: String", 0, "Integer", "Opens a text file for appending",
     Values("S", &builtins::TAppend)},
    {"TestBit", 10, 207, 2, 1, "Number, BitPos: Integer", 0, "Integer", "Whether a bit is set",
     Values("II", &builtins::TestBit)},
    {"TestKeys", 30, 201, 2, 3, "Keys: String", 0, "Integer", "Takes a waiting key",
     Values("=S", &builtins::TestKeys)},
    {"TestLn", 37, 201, 2, 1, "S: String", 0, "String", "Trimmed text with a line break",
     Values("=S", &builtins::TestLn)},
    {"Text2Clip", 61, 207, 2, 3, "", 0, "Integer", "Copies the memory text to the clipboard",
     Values("", &builtins::Text2Clip)},
    {"TimeStr", 4, 200, 2, 1, "Value: DateTime; Precision: Integer", 1, "String",
     "Text of the time of day", Values("Mi", &builtins::TimeStr)},
    {"Today", 33, 207, 2, 1, "", 0, "Date", "Today's date", Values("", &builtins::Today)},
    {"ToHtml", 75, 207, 2, 1, "S, Keep: String", 1, "String", "Text encoded for HTML",
     Values("Ss", &builtins::ToHtml)},
    {"TransOff", 19, 203, 2, 3, "Table: Integer", 0, "Integer", "Commits a transaction",
     ReadsCode(kTable, &builtins::TransOff)},
    {"TransOn", 18, 203, 2, 3, "Table: Integer", 0, "Integer", "Starts a transaction",
     ReadsCode(kTable, &builtins::TransOn)},
    {"und", 44, 0, 1, 0, "", 0, "", ""},
    {"ungleich", 131, 0, 1, 0, "", 0, "", ""},
    {"Unlock", 40, 203, 2, 3, "Table, LockType, Flag: Integer", 1, "Integer",
     "Releases a table lock", ReadsCode(kTable, &builtins::Unlock)},
    {"Upper", 3, 201, 2, 1, "S: String", 0, "String", "Text in capitals",
     Values("=S", &builtins::Upper)},
    {"upto", 129, 0, 2, 2, "", 0, "", "Upper bound of a range"},
    {"UserNo", 25, 207, 2, 1, "", 0, "Integer", "Number of the session",
     Values("", &builtins::UserNo)},
    {"Val", 22, 201, 2, 3, "Expression: String", 0, "Variant",
     "Value of a text evaluated as an expression", Values("=S", &builtins::Val)},
    {"ValStr", 23, 201, 2, 3, "Expression: String", 0, "String",
     "Text of the value of an expression text", Values("=S", &builtins::ValStr)},
    {"VL", 74, 0, 2, 0, "", 0, "", "Print: vertical line"},
    {"von", 127, 0, 1, 0, "", 0, "", ""},
    {"VX", 76, 0, 2, 0, "", 0, "", "Print: vertical line position"},
    {"Week", 7, 200, 2, 1, "TimeStamp: DateTime", 0, "Integer", "Week number of a date",
     Values("M", &builtins::Week)},
    {"WeekDayNo", 16, 200, 2, 1, "TimeStamp: DateTime", 0, "Integer",
     "Number of the weekday, Monday is 1", Values("M", &builtins::WeekDayNo)},
    {"Wert", 26, 207, 2, 0, "", 0, "", ""},
    {"WhereX", 39, 207, 2, 1, "", 0, "Integer", "Column of the cursor",
     Values("", &builtins::WhereX)},
    {"WhereY", 40, 207, 2, 1, "", 0, "Integer", "Row of the cursor", Values("", &builtins::WhereX)},
    {"wie", 135, 0, 1, 0, "", 0, "", ""},
    {"Write", 3, 204, 2, 3, "FileHandle: Integer; S: String", 0, "String",
     "Writes a text to a file", Values("IS", &builtins::Write)},
    {"Writeln", 4, 204, 2, 3, "FileHandle: Integer; S: String", 0, "String",
     "Writes a line to a file", Values("IS", &builtins::Writeln)},
    {"WriteRec", 8, 203, 2, 3, "Table, RecNo, Flush: Integer", 1, "Integer",
     "Writes the current record", ReadsCode(kTable, &builtins::WriteRec)},
    {"XMal", 27, 207, 2, 0, "", 0, "", ""},
    {"XWert", 213, 0, 2, 0, "", 0, "", ""},
    {"Year", 3, 200, 2, 1, "TimeStamp: DateTime", 0, "Integer", "Year of a date",
     Values("M", &builtins::Year)},
    {"ZCount", 12, 227, 2, 0, "", 0, "", "Running count"},
    {"ZSum", 11, 227, 2, 0, "", 0, "", "Running sum"},
}};

// The built-ins whose value a second call with the same arguments over the
// same record need not repeat: the clock, chance, the session and its screen,
// the host, other tables and records, and text run as code. A key built of
// one would no longer find its record.
constexpr std::array<std::string_view, 46> kUnrepeatable{{
    "Random",   "Today",    "Now",      "NewGuid",   "NetId",           "UserNo",      "PrivDir",
    "GetPara",  "CgiGetParam", "WhereX", "WhereY",   "NHandles",        "FileNo",      "MaxFile",
    "FSum",     "GetField", "FindTable", "DbDir",    "DbName",          "Contains",    "FullTextRank",
    "IsMark",   "NMarks",   "RecNo",    "FileSize",  "CurrentRecordId", "NetUsers",    "IndNo",
    "EnumStr",  "EnumVal",  "GetType",  "IndDef",    "IndName",         "Label",       "LabelNo",
    "MaxLabel", "Val",      "ValStr",   "Compile",   "Sel",         "Link",
    "Exists",   "CountRecs", "LinkSum", "ExecMacro", "GetDir",
}};

// Searches the list above from front to back for the exact spelling, capitals included: "random"
// would not be found, though "Random" is listed. It therefore needs the name as a row spells it.
// BuiltinIsRepeatable takes the name from the row of a category and number, so a second name such
// as FileNr (207, 9) is tested as FileNo.
constexpr bool IsUnrepeatableName(std::string_view name) {
  for (const std::string_view n : kUnrepeatable) {
    if (n == name) return true;
  }
  return false;
}

// Checks at compile time that each listed name is spelled as some row spells it. A name that
// matches no row would never be hit by IsUnrepeatableName, and its function would silently count
// as repeatable. The check runs in this direction only, from the list to the rows, so a new
// function whose value may change between calls still has to be entered in the list by hand.
constexpr bool EveryUnrepeatableNameIsARow() {
  for (const std::string_view n : kUnrepeatable) {
    bool found = false;
    for (const TQlbResWord& word : kCatalogue) found = found || word.Name == n;
    if (!found) return false;
  }
  return true;
}
// Renaming a listed row, or mistyping a new entry, stops the build at this point. A name beyond
// the declared 46 is refused by the compiler already, so the size of kUnrepeatable has to grow
// together with the list.
static_assert(EveryUnrepeatableNameIsARow());


// The categories with rows, each a block of 256 numbers in the index.
constexpr int32_t CategoryBlock(uint8_t category) {
  // Packs the sparse category numbers into twelve consecutive blocks: 0 stays 0, 200 to 209 become
  // 1 to 10 (203 gives 203 - 199 = 4), and 227 becomes 11. Other categories answer -1, which must
  // be ruled out before a position is computed from it, as it would lie before the array.
  // Categories 205 and 208 have a block but no row, so their entries in the index stay -1.
  if (category == 0) return 0;
  if (category >= 200 && category <= 209) return category - 199;
  if (category == 227) return 11;
  return -1;
}
// Twelve blocks of 256 give 3072 entries; the highest position is 11 * 256 + 255 = 3071. A further
// category needs a new block number in CategoryBlock and this factor raised with it, otherwise its
// positions lie past the end of the index.
constexpr size_t kIndexSize = 12 * 256;

// For each category and number the row FindBuiltinIndex gives (0-based): the
// first main name's, else the first listed; -1 for none.
constexpr std::array<int16_t, kIndexSize> BuildRowIndex() {
  std::array<int16_t, kIndexSize> index{};
  // The -1 has to be filled in, because the zeros of the initialization would name row 0, a real
  // row, for each number without a function.
  index.fill(-1);
  for (size_t i = 0; i < kCatalogue.size(); ++i) {
    const TQlbResWord& word = kCatalogue[i];
    const int32_t block = CategoryBlock(word.Category);
    // In a constant evaluation a throw is a compile error, so a row with a category such as 210
    // stops the build, and nothing is thrown at run time. The check stands before the position is
    // computed, which a negative block would make invalid.
    if (block < 0) throw "a catalogue row of a category without a block";
    // The position is block * 256 + number: Year, category 200 and number 3, lands at 1 * 256 + 3
    // = 259, and FindRec (203, 6) at 4 * 256 + 6 = 1030. The entry is taken by reference, so the
    // assignment below writes into the index. The blocks stay apart as long as the numbers lie
    // between 0 and 255.
    int16_t& row = index[static_cast<size_t>(block * 256 + word.Number)];
    const bool main = word.NameGroup == kNameGroupMain;
    // The first row of a number takes the entry; a later one replaces it only if it is a main name
    // and the present one is not. Number 218 of category 0 shows both cases: EsGibt comes first
    // and is entered, Exists replaces it as the main name, and Sub, also in the main group, leaves
    // Exists in place. So when two rows of the main group share a number, their order decides, and
    // the row meant to be found must stand first.
    if (row < 0 || (main && kCatalogue[static_cast<size_t>(row)].NameGroup != kNameGroupMain)) {
      row = static_cast<int16_t>(i);
    }
  }
  return index;
}
// Built once by the compiler, so a lookup is a single array read without start-up work or locking,
// and it can be used while other static objects are being initialized. Row numbers are kept as
// int16_t, which holds them up to 32767 and leaves -1 for an empty entry.
constexpr std::array<int16_t, kIndexSize> kRowIndex = BuildRowIndex();

// The categories of functions, each of which has its handler; category 0
// holds the statements the interpreter runs itself, 227 the aggregates,
// which are no calls.
constexpr bool DispatchedByHandler(uint8_t category) {
  // True also for a category without rows or without a block; it says only that an indexed row
  // found there must have a handler. A new category of statements or aggregates has to be excluded
  // here, or its rows without a handler fail EveryDispatchedRowHasAHandler.
  return category != 0 && category != 227;
}

// The handler stands in the row the index gives for its category and number,
// and only there.
constexpr bool EveryDispatchedRowHasAHandler() {
  for (size_t i = 0; i < kCatalogue.size(); ++i) {
    const TQlbResWord& word = kCatalogue[i];
    // The block is not tested for -1 again: kRowIndex was built from the same rows, and a row
    // without a block would have ended the build there.
    const int32_t block = CategoryBlock(word.Category);
    const size_t at = static_cast<size_t>(block * 256 + word.Number);
    // For each category and number in use exactly one row is indexed. Of Day and Tag, both (200,
    // 1), it is Day, the main name.
    const bool indexed = kRowIndex[at] == static_cast<int16_t>(i);
    // The comparison fails in both directions. Year (200, 3) is the indexed row of its number and
    // must have a handler; Jahr has the same number but is not indexed, so a handler there would
    // be an error, as FindBuiltinHandler would never reach it. Exists is indexed but belongs to
    // category 0, so it must have none either.
    if (static_cast<bool>(word.Handler) != (indexed && DispatchedByHandler(word.Category))) return false;
  }
  return true;
}
// FindBuiltinHandler relies on this: a null answer for a category other than 0 and 227 then means
// that the number has no row, not that a row was left without its function.
static_assert(EveryDispatchedRowHasAHandler());

// The kinds of a value handler: known letters, the optional ones last, no
// more than a call can hold; a leading "=" before a String only.
constexpr std::string_view ArgumentKinds(std::string_view kinds) {
  // Takes off the "=" so that the rest has one character per argument and can be counted: "=S"
  // becomes "S", one argument, while "Ssi" stays as it is. Only one sign is removed, and the view
  // returned points into the same characters.
  return kinds.starts_with('=') ? kinds.substr(1) : kinds;
}
constexpr bool KindsAreWellFormed(std::string_view kinds) {
  // Tested on the full text, before the sign is taken off. "=S" passes; "=R" fails, and so do "=s"
  // and "==S", so the mark can stand only before a required text in first place.
  if (kinds.starts_with('=') && !kinds.starts_with("=S")) return false;
  kinds = ArgumentKinds(kinds);
  constexpr std::string_view kKnown = "IRSDTMA";
  // The limit applies to the arguments alone, since the "=" is already removed. The longest kinds
  // among the rows are the "Iiiiiii" of MakeDateTime, so a call must have room for at least seven.
  if (kinds.size() > TQlbArguments::kMax) return false;
  bool optional = false;
  for (const char kind : kinds) {
    const bool small = kind >= 'a' && kind <= 'z';
    // Folds a small letter by its distance from 'a', because std::toupper is not constexpr: 'i' is
    // 8 past 'a' and becomes 'I'. Another character is kept as it is and then fails the search in
    // kKnown, unless it is one of the capitals listed there.
    const char capital = small ? static_cast<char>(kind - 'a' + 'A') : kind;
    // In "Ssi" the second letter sets `optional`, and the third may follow because it is small
    // too. "sS" fails at its second letter: a required argument behind one that may be left out
    // would have no clear place in a shorter call.
    if (kKnown.find(capital) == std::string_view::npos || (optional && !small)) return false;
    optional = optional || small;
  }
  // Empty kinds arrive here without a turn of the loop and are well formed; functions without
  // parameters, such as Today and NetId, have them.
  return true;
}

// Parameters the text lists, as CountParamsInText counts them.
constexpr size_t ListedParameters(std::string_view text) {
  // Empty text must be caught first, since the count starts at 1 for the parameter before the
  // first separator. "Str, FillStr: String; Length: Integer" has one comma and one semicolon and
  // gives 1 + 2 = 3.
  if (text.empty()) return 0;
  size_t count = 1;
  // Both signs separate parameters, a comma the names that share a type and a semicolon the groups
  // with a type of their own. The text is not parsed further: a comma between brackets would count
  // as one parameter more, and "..." after a semicolon counts like a name.
  for (const char c : text) count += c == ',' || c == ';' ? 1 : 0;
  return count;
}

// Counts the capitals, which stand for arguments that must be given: "Ssi" gives 1, "IIii" gives 2
// and "DT" gives 2. A leading "=" is not a capital, so the result is the same with or without it.
constexpr size_t RequiredKinds(std::string_view kinds) {
  size_t count = 0;
  for (const char kind : kinds) count += kind >= 'A' && kind <= 'Z' ? 1 : 0;
  return count;
}

// Each handler is of one form. A value handler's kinds are well formed, as
// many as its parameter text lists, and require no argument the row leaves
// optional; a code handler says why it reads code.
constexpr bool EveryHandlerMatchesItsKinds(const TQlbBuiltinHandler& handler, const TQlbResWord* row) {
  if (handler.Values != nullptr) {
    // A value handler fills Values and Kinds and nothing else. A code pointer or a reason beside
    // them would mix two forms in one handler, and it would no longer be clear which function a
    // call has to use.
    if (handler.Code != nullptr || handler.Reason != kNone || !KindsAreWellFormed(handler.Kinds)) return false;
    // The fallback handlers belong to no row, so there is no parameter text or count to compare;
    // only the form and the letters are checked for them.
    if (row == nullptr) return true;
    const size_t listed = ListedParameters(row->ParameterText);
    // A ParameterCount of 0 in a row means that all listed parameters are required, not that none
    // is. Abs lists one with count 0 and so requires one; Round lists two with count 1 and leaves
    // the second optional. For a function without parameters both numbers are 0.
    const size_t required = row->ParameterCount != 0 ? static_cast<size_t>(row->ParameterCount) : listed;
    const std::string_view kinds = ArgumentKinds(handler.Kinds);
    // The number of letters must match the text exactly, but the handler may demand less than the
    // row. MakeDate lists three parameters with count 0, so the row requires 3, while its kinds
    // "Iii" require only 1, and 1 <= 3 passes. The reverse fails: "II" in the row of HexStr, whose
    // count is 1, would demand a second argument that the row allows a call to leave out.
    return kinds.size() == listed && RequiredKinds(kinds) <= required;
  }
  // Kinds must be empty here, since the arguments of this form are not values, and letters left
  // over from a value handler would suggest otherwise. BlobSize, for example, names kColumn as its
  // reason.
  if (handler.Code != nullptr) return handler.Kinds.empty() && handler.Reason != kNone;
  // A row without a handler passes when its other two fields are blank as well. Whether it may go
  // without one is not decided here but in EveryDispatchedRowHasAHandler; together the two checks
  // cover second names, statements and aggregates.
  return handler.Kinds.empty() && handler.Reason == kNone;
}

// Hands each handler over with its own row, so that the letters are compared with the parameter
// text and count beside them. For value handlers a changed number of parameters is therefore
// noticed while compiling; for code handlers the text takes no part in the check.
constexpr bool EveryRowMatchesItsKinds() {
  for (const TQlbResWord& word : kCatalogue) {
    if (!EveryHandlerMatchesItsKinds(word.Handler, &word)) return false;
  }
  return true;
}
// When a value function gets a new parameter, its text, its kinds and, if the parameter is
// optional, its count change together. Adding "; Base: Integer" to the text of HexStr alone would
// give three listed parameters against two letters and fail here.
static_assert(EveryRowMatchesItsKinds());

// A value handler gets the context, never the solver: a call of the value
// form cannot be built with one.
template <typename TGiven>
constexpr bool kValueCallTakes = requires(const TQlbArguments& args, TQlbVariant& result, TGiven& given) {
  // Asks only whether these braces would compile with an object of type TGiven; nothing is built
  // or run. A type that does not fit gives false instead of a compile error, which is what lets
  // the assertion below test for a refusal.
  TQlbValueCall{args, result, given, uint8_t{0}, false};
};
// The first half guards the second. If the members of TQlbValueCall changed so that these five
// values no longer fit, the expression would be false for the solver as well, and the negated test
// alone would go on passing without proving anything; the test with TQlbBuiltinContext then stops
// the build. The second half fails as soon as a solver is accepted in the context's place.
static_assert(kValueCallTakes<TQlbBuiltinContext> && !kValueCallTakes<TQlbCoreSolver>);

// What a number of no row does: numeric and font ones read a Real, string
// ones a text, which stays the value, table ones their table; a text-file
// one is refused.
constexpr TQlbBuiltinHandler kNumericWithoutRow = Values("R", &builtins::NumericWithoutRow);
// Takes the same single Real as the numeric fallback but ends in a function of its own, so the two
// categories can answer an unknown number differently.
constexpr TQlbBuiltinHandler kFontWithoutRow = Values("R", &builtins::FontWithoutRow);
// The functions with a row in category 201 use the same kinds, one required text marked with "=".
constexpr TQlbBuiltinHandler kStringWithoutRow = Values("=S", &builtins::StringWithoutRow);
// The kinds are empty, so this handler asks for no evaluated argument at all.
constexpr TQlbBuiltinHandler kTextFileWithoutRow = Values("", &builtins::TextFileWithoutRow);
// Has the code form with the reason kTable, as the functions with a row in category 203 do.
constexpr TQlbBuiltinHandler kTableWithoutRow = ReadsCode(kTable, &builtins::TableWithoutRow);
// With a null row only the form and the letters are tested. These five belong to no row, so
// EveryRowMatchesItsKinds does not see them; a further fallback has to be added to this assertion
// as well as to FindBuiltinFallback.
static_assert(EveryHandlerMatchesItsKinds(kNumericWithoutRow, nullptr) &&
              EveryHandlerMatchesItsKinds(kFontWithoutRow, nullptr) &&
              EveryHandlerMatchesItsKinds(kStringWithoutRow, nullptr) &&
              EveryHandlerMatchesItsKinds(kTextFileWithoutRow, nullptr) &&
              EveryHandlerMatchesItsKinds(kTableWithoutRow, nullptr));

} // namespace

// Looks up the row of the category and number and tests its name against the list. A number
// without a row, or a category without a block such as 210, answers true. Second names share the
// answer of their main name, because the index gives the main row: LoopRecs (0, 217) is tested as
// Link and answers false. A new function answers true until its name is entered in kUnrepeatable.
bool BuiltinIsRepeatable(uint8_t category, uint8_t number) {
  const TQlbResWord* row = FindBuiltinRow(category, number);
  return row == nullptr || !IsUnrepeatableName(row->Name);
}

// Hands out a view of the table itself, in the order listed, without copying. The table is
// constant and lives as long as the program, so the span and pointers to its rows may be kept.
std::span<const TQlbResWord> BuiltinCatalogue() {
  return kCatalogue;
}

// Gives the row for a category and number by one read of kRowIndex. Where several names share a
// number, the main name's row comes back, so (200, 3) gives Year and not Jahr. Null means that no
// row has this number; otherwise the pointer leads into the static table, must not be freed and
// stays valid until the program ends.
const TQlbResWord* FindBuiltinRow(uint8_t category, uint8_t number) {
  const int32_t block = CategoryBlock(category);
  // An unknown category ends here, before the negative position could become a huge one in the
  // cast to size_t.
  if (block < 0) return nullptr;
  // `number` is a uint8_t, so the sum cannot leave its block: category 227 with number 255 gives
  // 11 * 256 + 255 = 3071, the last entry.
  const int16_t row = kRowIndex[static_cast<size_t>(block * 256 + number)];
  // The test for -1 comes before the cast, which would turn it into a position far past the table.
  return row < 0 ? nullptr : &kCatalogue[static_cast<size_t>(row)];
}

// Null has two causes: no row, or a row without a handler, which the assertions allow here only
// for categories 0 and 227. No fallback is tried; a caller that wants one asks FindBuiltinFallback
// with the category. The pointer leads into the row and needs no release.
const TQlbBuiltinHandler* FindBuiltinHandler(uint8_t category, uint8_t number) {
  const TQlbResWord* row = FindBuiltinRow(category, number);
  // The null test has to stand first, as || then stops before the handler is read through `row`.
  return row == nullptr || !row->Handler ? nullptr : &row->Handler;
}

// Chooses by the category alone and does not look whether the number has a row, so it belongs
// after a null from FindBuiltinHandler; asked first, it would answer a fallback even for functions
// that have a handler of their own.
const TQlbBuiltinHandler* FindBuiltinFallback(uint8_t category) {
  switch (category) {
    // Each case answers the address of a constant with static lifetime, so the pointer may be kept
    // for the whole run.
    case kCodeNumericFunctions: return &kNumericWithoutRow;
    case kCodeFontFunctions: return &kFontWithoutRow;
    case kCodeStringFunctions: return &kStringWithoutRow;
    case kCodeTextFileFunctions: return &kTextFileWithoutRow;
    case kCodeTableFunctions: return &kTableWithoutRow;
    // The other categories have no fallback, so a caller must be ready for null here too, after a
    // null from FindBuiltinHandler.
    default: return nullptr;
  }
}

} // namespace qlb
