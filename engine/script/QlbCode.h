// The compiled code string of the engine language: the one byte format that
// the compiler and the expression grammar write, and the interpreter, the
// condition evaluator, code-to-text and the SQL engine read. Calculated
// columns, checks, filters, index expressions and defined variables keep their
// expressions in it. This module holds the format, its token constants, the
// emitters and the bounds-checked operand readers; it calls the memory codecs,
// the value record and the date routines.
//
// A code string is a byte string without header or terminator; its length is
// its end. Positions are 1-based and name the next byte to read. It is infix
// and in source order: names are resolved to numbers, literals are fixed-width
// numbers and counted texts, and the punctuation the interpreter needs stays
// as one byte each. Multi-byte integers are little-endian.
//
// Operand forms:
//   u8 1, u16 2, u32 4, i64 8 (signed), f64 8 (IEEE double)
//   wide block      2 + 2n   u16 unit count n, then n UTF-16 units
//   relation set    32       bit n of byte n div 8 (LSB first) is slot n
//   counted block   1 + L    length byte L (0..255), then L bytes of code
//   code block      4 + N    u32 length N, then N bytes (token 224 only)
//   integer literal          68 u8 | 67 u16 | 66 i64
//
// Token table (byte, operands, meaning):
//   33  "!"       -                  the source character, copied
//   40  "(" 41 ")" -                 parentheses (argument lists, grouping)
//   42 "*" 43 "+" 45 "-" 47 "/" -    arithmetic; 43 and 45 also unary signs
//   44  ","       -                  argument separator and the operator
//                                    "and"; written by the expression grammar
//                                    an "and" is followed by a skip field 252
//   46  "."       -                  member access of an object value
//   58  ":"       - | integer literal  ":" alone; with a literal: a Print
//                                    field width or an index item key width
//   59  ";"       integer literal    round the value before to that many
//                                    digits after the decimal point
//   63  "?"       -                  the null literal
//   64  "@"       f64                Real literal
//   65  "A"       wide block         String literal
//   66  "B"       i64                Integer literal outside 0..65535
//   67  "C"       u16                Integer literal 256..65535
//   68  "D"       u8                 Integer literal 0..255 (True 1, False 0)
//   69  "E"       u8 table slot      a table reference
//   70  "F"       -                  Print format flag after a width
//   71  "G"       -                  "S" suffix after a record statement
//   72  "H"       u16                a name after "@" (the at-name hook)
//   89  "Y" 90 "Z" integer literal   Print: left-/right-aligned field width
//   91  "[" 93 "]" -                 brackets
//   92  "\"       -                  the operator "or"; followed by a skip
//                                    field 252 in expression-grammar code
//   94  "^"       i64                Time literal: 100-ns ticks since midnight
//   95  "_"       u32                Date literal: packed date; directly after
//                                    a Print width it is the copied "_" instead
//   96  "`"       u32, u32           DateTime literal: packed date, ms of day
//   123 "{" 125 "}" -                copied characters
//   126 "~"       -                  the operator "not"
//   127..136, 138, 153, 154 -        operators of catalogue category 0
//   181           u16 variable       variable reference (read like 255)
//   182           u16 member         property of the current object
//   183           u16 member         method of the current object; "(" args ")"
//   184           wide block name    automation member by name; "(" args ")"
//   185           u8 table, u16 col  a column of a table's current record
//   186           u16 TEasyType      conversion suffix ("as" type)
//   200..209      u8 function        built-in function of that category;
//                                    "(" expression { "," expression } ")"
//   210           counted block      Print: the compiled argument list
//   211           -                  Alles (all records)
//   213           wide block, argument code, 0 byte   Choice (the block is
//                                    the alternatives table)
//   214           argument code      Choice check form (never stored)
//   215           250, counted block, 0 byte          NLoop
//   216..219, 222 relation set, counted block [71]    record statements
//   220           "(" "A" name, argument code ")"     ExecMacro
//   221           counted block      Fields
//   223           u16                module procedure; 0 is Default
//   224           code block         embedded code ("in" condition or list)
//   231           u16                external library procedure; "(" args ")"
//   232           u16                script procedure:
//                                    (class id - 1000) x 110 + member - 1
//   236           u16 class id       user aggregate key
//   250           -                  marker before NLoop's counted block
//   251           u16 var, u8 count  array element; "[" i { "," i } "]"
//   252           2 bytes            skip field after 44 or 92
//   253           -                  assignment ":="
//   254           u8 n, (n + 1) x (u8 table, u16 column)  link path
//   255           u16 variable       variable reference
//
// Context decides three bytes: 95 is a Date literal wherever an operand is
// expected and a copied "_" only right after a Print width; 44 is both the
// argument separator and "and"; 89 and 90 are Print alignments when a width
// literal follows and the catalogue's L_Form and R_Form otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbVariant.h"

namespace qlb {

class TQlbSolver;

// A compiled code string.
using TQlbCode = std::string;

enum TCodeToken : uint8_t {
  kCodeCopiedChar = 33,
  kCodeOpenParen = 40,
  kCodeCloseParen = 41,
  kCodeMultiply = 42,
  kCodePlus = 43,
  kCodeComma = 44,
  kCodeAnd = 44,
  kCodeMinus = 45,
  kCodeMember = 46,
  kCodeDivide = 47,
  kCodeColon = 58,
  kCodeRounding = 59,
  kCodeNull = 63,
  kCodeReal = 64,
  kCodeString = 65,
  kCodeInt64 = 66,
  kCodeInt16 = 67,
  kCodeInt8 = 68,
  kCodeTableRef = 69,
  kCodeFormatFlag = 70,
  kCodeRecordSuffix = 71,
  kCodeAtName = 72,
  kCodeHL = 73,
  kCodeVL = 74,
  kCodeEVL = 75,
  kCodeVX = 76,
  kCodeCenterForm = 88,
  kCodeLeftAligned = 89,
  kCodeRightAligned = 90,
  kCodeOpenBracket = 91,
  kCodeOr = 92,
  kCodeCloseBracket = 93,
  kCodeTime = 94,
  kCodeDate = 95,
  kCodeDateTime = 96,
  kCodeOpenBrace = 123,
  kCodeCloseBrace = 125,
  kCodeNot = 126,
  kCodeFrom = 127,
  kCodeLess = 128,
  kCodeLessEqual = 129,
  kCodeEqual = 130,
  kCodeNotEqual = 131,
  kCodeGreaterEqual = 132,
  kCodeGreater = 133,
  kCodeHas = 134,
  kCodeLike = 135,
  kCodeSimilar = 136,
  kCodeIn = 138,
  kCodeMod = 153,
  kCodeDiv = 154,
  kCodeVariableAlt = 181,
  kCodeProperty = 182,
  kCodeMethod = 183,
  kCodeAutomationMember = 184,
  kCodeColumn = 185,
  kCodeTypeCast = 186,
  kCodeDateFunctions = 200,
  kCodeStringFunctions = 201,
  kCodeNumericFunctions = 202,
  kCodeTableFunctions = 203,
  kCodeTextFileFunctions = 204,
  kCodeSearchFunctions = 206,
  kCodeMiscFunctions = 207,
  kCodeFontFunctions = 209,
  kCodePrint = 210,
  kCodeAll = 211,
  kCodeChoice = 213,
  kCodeChoiceCheck = 214,
  kCodeNLoop = 215,
  kCodeSel = 216,
  kCodeLink = 217,
  kCodeExists = 218,
  kCodeCountRecs = 219,
  kCodeExecMacro = 220,
  kCodeFields = 221,
  kCodeLinkSum = 222,
  kCodeModuleProcedure = 223,
  kCodeEmbedded = 224,
  kCodeAggregates = 227,
  kCodeLibraryProcedure = 231,
  kCodeScriptProcedure = 232,
  kCodeAggregateKey = 236,
  kCodeLoopMarker = 250,
  kCodeArrayElement = 251,
  kCodeSkip = 252,
  kCodeAssign = 253,
  kCodeLinkPath = 254,
  kCodeVariable = 255,
};

constexpr size_t kCountedBlockMax = 255;

// ---------------------------------------------------------------------------
// Emitters: each appends at the end of the code string.

void EmitByte(TQlbCode& code, uint8_t value);
// The byte and the 16-bit value.
void EmitOp16(TQlbCode& code, uint8_t token, uint16_t value);
// Below 256: 68 and one byte; else 67 and two bytes.
void EmitInteger(TQlbCode& code, uint16_t value);
void EmitInt64Literal(TQlbCode& code, int64_t value);
void EmitRealLiteral(TQlbCode& code, double value);
// -60 for a text of more than 65,535 units, which a wide block cannot count.
TQlbResult EmitWideBlock(TQlbCode& code, std::u16string_view text);
void EmitRelationSet(TQlbCode& code, const TQlbRelationSet& set);
// -60 for a nested code longer than 255 bytes; nothing is written then.
TQlbResult EmitCountedBlock(TQlbCode& code, std::string_view nested);
// The literal of a scalar value: Integer 0..65535 by EmitInteger, other
// integers 66 i64; Real 64 f64; String the wide block only (the caller writes
// 65 first); Time 94 i64; Date 95 and the packed date of the day number;
// DateTime 96, packed date, milliseconds. Other tags write nothing.
TQlbResult EmitValue(TQlbCode& code, const TQlbVariant& value);

void AppendCodeU32(TQlbCode& code, uint32_t value);
// Overwrites the four bytes at the 1-based position, which must lie inside.
void PutCodeU32(TQlbCode& code, uint32_t value, size_t position);
// A 32-bit length and the text's bytes (the operand of token 224).
void AppendCodeBlock(TQlbCode& code, std::string_view text);

// ---------------------------------------------------------------------------
// Readers. Each reads at the 1-based position and advances it past what it
// read. An operand that runs past the end of the code gives -41 ("Expression
// not complete") and leaves the position where it was.

TQlbResult ReadCodeU8(std::string_view code, size_t& position, uint8_t& value);
TQlbResult ReadCodeU16(std::string_view code, size_t& position, uint16_t& value);
TQlbResult ReadCodeU32(std::string_view code, size_t& position, uint32_t& value);
TQlbResult ReadCodeI64(std::string_view code, size_t& position, int64_t& value);
TQlbResult ReadCodeF64(std::string_view code, size_t& position, double& value);
TQlbResult ReadCodeRelationSet(std::string_view code, size_t& position, TQlbRelationSet& set);
// The integer literal whose token byte is at the position (68, 67 or 66).
// `error` is 0, -41 when the code ends at or before the literal's end, or -55
// ("Number expected") for any other token byte.
int64_t ReadCodeConstant(std::string_view code, size_t& position, TQlbResult& error);
// The position is at the 185 token: the table byte and the column after it;
// advances by 4.
TQlbResult ReadCodeColumnRef(std::string_view code, size_t& position, uint8_t& table,
                             uint16_t& column);
// A code block: 32-bit length and that many bytes.
TQlbResult ReadCodeBlock(std::string_view code, size_t& position, std::string& text);
// A counted block: length byte L and L bytes.
TQlbResult ReadCodeText(std::string_view code, size_t& position, std::string& text);
// A wide block.
TQlbResult ReadCodeWideText(std::string_view code, size_t& position, std::u16string& text);

// The width declared at the position by ":" and an integer literal ("C" or
// "D") or a variable (255, read by the solver's ReadOperand): the width plus
// 1, with the position past it, so that 0 can mean "none declared". 0 with the
// position unchanged when no such width is there; 0 when the variable cannot
// be read.
uint16_t ReadDeclaredWidth(std::string_view code, int32_t& position, TQlbSolver& solver);

} // namespace qlb
