/*
 * Cuts a text stream into tokens and parses lists of typed declarations from them. NextChar keeps
 * one character of lookahead in Current, NextToken builds the token's kind and texts from it, and
 * ParseDeclarations moves on through Advance. It starts from the token already read, so Reset or
 * NextToken has to run first. Errors leave as EParser with the position that NextChar has counted.
 */
#include "script/EasyPars.h"

#include <charconv>
#include <cmath>

#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrClasses.h"

namespace qlb {

namespace {

constexpr size_t kMaxNameLength = 40;

struct TKeyword {
  std::string_view Text;
  uint8_t Kind;
};

constexpr TKeyword kKeywords[] = {
    {"USES", ekUses},       {"PROCEDURE", ekProcedure}, {"PROZEDUR", ekProcedure},
    {"ENDPROC", ekEndProc}, {"ENDPROZ", ekEndProc},     {"VARDEF", ekVarDef},
    {"VAR", ekVar},         {"DLLPROC", ekDllProc},     {"LIBRARY", ekLibrary},
    {"CONST", ekConst},     {"INCLUDE", ekInclude},
};

uint8_t SingleCharacterKind(char c) {
  switch (c) {
  case '(':
    return ekOpenParen;
  case ':':
    return ekColon;
  case ';':
    return ekSemicolon;
  case ',':
    return ekComma;
  case ')':
    return ekCloseParen;
  case '=':
    return ekEqual;
  case '<':
    return ekLess;
  case '>':
    return ekGreater;
  case '-':
    return ekMinus;
  case '+':
    return ekPlus;
  case '#':
    return ekHash;
  case '.':
    return ekDot;
  case '*':
    return ekStar;
  case '/':
    return ekSlash;
  case '[':
    return ekOpenBracket;
  case ']':
    return ekCloseBracket;
  case '_':
    return ekUnderscore;
  case '!':
    return ekExclamation;
  case '?':
    return ekQuestion;
  case '\\':
    return ekBackslash;
  default:
    return 0;
  }
}

} // namespace

bool IsLetter(char c) { return IsLetterChar(c); }

bool IsIdentChar(char c) {
  // The "-" belongs to names, so "A-B" is one identifier; in "5-B" the number ends first and "-"
  // becomes a token of its own.
  return IsLetter(c) || IsDigitChar(c) || c == '-' || c == '_';
}

bool IsValidIdentifier(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength && IsLetter(name.front());
}

TEasyContext::TEasyContext()
    : types_{{"Real", etReal},     {"Number", etReal},  {"Integer", etInteger},
             {"Time", etTime},     {"Date", etDate},    {"DateTime", etDateTime},
             {"String", etString}, {"Object", etObject}} {}

TEasyType TEasyContext::FindType(std::string_view name) const {
  for (const TEasyClass& entry : types_) {
    if (CompareShortFolded(entry.Name, name) == 0) return entry.Type;
  }
  return etEmpty;
}

TEasyParser::TEasyParser(TvrStream& input) : input_(&input) {}

void TEasyParser::Reset() {
  Line = 0;
  Column = 0;
  LineText.clear();
  afterCarriageReturn_ = false;
  NextChar();
  NextToken();
}

bool TEasyParser::NextChar() {
  uint8_t byte = 0;
  if (input_->Read(&byte, 1) != 1) {
    Current = 0;
    return false;
  }
  Current = static_cast<char>(byte);
  // A lone line feed ends a line as well, so texts with either line end count
  // lines alike.
  if (byte == '\r' || (byte == '\n' && !afterCarriageReturn_)) {
    // "\r\n" counts as one line: the "\r" counts it and the "\n" after it changes neither line nor
    // column.
    ++Line;
    Column = 0;
    LineText.clear();
  } else if (byte != '\n') {
    // A tab adds two blanks to the text but only one to Column, so Column counts characters read
    // and not the width of LineText.
    LineText += byte == '\t' ? std::string_view("  ") : std::string_view(&Current, 1);
    ++Column;
  }
  afterCarriageReturn_ = byte == '\r';
  return true;
}

void TEasyParser::Take() {
  TokenText += Current;
  RawText += Current;
  NextChar();
}

bool TEasyParser::NextToken() {
  RawText.clear();
  TokenText.clear();
  while (Current == ' ' || Current == '\t') {
    RawText += Current;
    NextChar();
  }
  const char c = Current;
  if (IsLetter(c) || c == '$') {
    do
      Take();
    while (IsIdentChar(Current));
    TokenKind = ekIdentifier;
    // Keywords are compared after the whole name is read, so "VARIABLE" stays an identifier
    // although it begins with "VAR".
    for (const TKeyword& keyword : kKeywords) {
      if (CompareShortFolded(keyword.Text, TokenText) == 0) TokenKind = keyword.Kind;
    }
    return true;
  }
  if (IsDigitChar(c)) {
    while (IsDigitChar(Current) || Current == '.')
      Take();
    // Text such as "1.2.3" keeps the value of its longest number prefix.
    Number = 0;
    std::from_chars(TokenText.data(), TokenText.data() + TokenText.size(), Number,
                    std::chars_format::fixed);
    TokenKind = ekNumber;
    return true;
  }
  if (c == '"' || c == '\'') {
    Take();
    while (Current != c) {
      // At the end of the input Current stays 0 and never equals the quote, so without this test
      // an unclosed string would loop forever.
      if (Current == 0) Raise(kMsgEndprocExpected, TokenText);
      Take();
    }
    Take();
    TokenKind = ekString;
    return true;
  }
  if (c == '.') {
    Take();
    if (Current != '.') {
      TokenKind = ekDot;
      return true;
    }
    // A comment runs from ".." to the end of the line. The line end itself stays in Current and
    // becomes the next token.
    while (Current != 0 && Current != '\r' && Current != '\n')
      Take();
    TokenKind = ekComment;
    return false;
  }
  if (c == 0) {
    TokenKind = ekEnd;
    return true;
  }
  Take();
  const auto twoCharacters = [this](char second, uint8_t kind) {
    if (Current != second) return false;
    Take();
    TokenKind = kind;
    return true;
  };
  switch (c) {
  case '<':
    if (twoCharacters('=', ekLessEqual) || twoCharacters('>', ekNotEqual)) return true;
    break;
  case '>':
    if (twoCharacters('=', ekGreaterEqual)) return true;
    break;
  case ':':
    if (twoCharacters('=', ekAssign)) return true;
    break;
  case '\r':
    if (twoCharacters('\n', ekLineEnd)) return true;
    break;
  case '\n':
    TokenKind = ekLineEnd;
    return true;
  default:
    break;
  }
  const uint8_t kind = SingleCharacterKind(c);
  if (kind == 0) Raise(kMsgTokenNotAllowed, std::string(1, c));
  TokenKind = kind;
  return true;
}

void TEasyParser::Raise(int errorNumber, std::string detail) const {
  throw EParser(std::move(detail), errorNumber, Line, Column, LineText);
}

void TEasyParser::Advance() {
  // NextToken answers false only for a comment, so a comment inside a declaration list is an
  // error. The end of the input comes back as ekEnd and fails the caller's test of the kind.
  if (!NextToken()) Raise(kMsgEndprocExpected, TokenText);
}

void TEasyParser::ParseDeclarations(const TDeclarationConsumer& consumer) {
  for (;;) {
    // A new entry for each group keeps VAR and the dimensions from carrying over: in "VAR S:
    // String; A: Integer" only S is by reference.
    TDeclarationEntry entry;
    if (TokenKind == ekVar) {
      entry.Flags = TDeclarationEntry::kByReference;
      Advance();
    }
    std::vector<std::string> names;
    for (;;) {
      if (TokenKind != ekIdentifier) Raise(kMsgEndprocExpected, TokenText);
      names.push_back(TokenText.substr(0, kMaxNameLength));
      Advance();
      if (TokenKind != ekComma) break;
      Advance();
    }
    if (TokenKind != ekColon) Raise(kMsgEndprocExpected, TokenText);
    Advance();
    if (TokenKind != ekIdentifier) Raise(kMsgEndprocExpected, TokenText);
    entry.Type = Context.FindType(TokenText);
    if (entry.Type == etEmpty) Raise(kMsgUnknownIdentifier, TokenText);
    Advance();
    if (TokenKind == ekOpenBracket) {
      Advance();
      if (TokenKind == ekCloseBracket) {
        entry.Dimensions[0] = TDeclarationEntry::kOpenDimension;
        entry.DimensionCount = 1;
      } else {
        for (;;) {
          if (TokenKind != ekNumber) Raise(kMsgEndprocExpected, TokenText);
          // Ties go to the even integer, as the engine rounds everywhere.
          const double rounded = std::nearbyint(Number);
          // Tested before the entry is stored: an eleventh dimension would overrun the array, and
          // a value above INT32_MAX would not survive the cast. The rounding before it turns 2.5
          // into 2 and 3.5 into 4.
          if (entry.DimensionCount == TDeclarationEntry::kMaxDimensions ||
              !(rounded <= INT32_MAX)) {
            Raise(kMsgEndprocExpected, TokenText);
          }
          entry.Dimensions[entry.DimensionCount++] = static_cast<int32_t>(rounded);
          Advance();
          if (TokenKind == ekCloseBracket) break;
          if (TokenKind != ekComma) Raise(kMsgEndprocExpected, TokenText);
          Advance();
        }
      }
      Advance();
    }
    // The names waited for their type. Groups before a faulty one have already reached the
    // consumer when the error is raised.
    for (const std::string& name : names) {
      entry.Name = name;
      consumer(entry);
    }
    // Another token ends the list without an error and stays current for the caller to judge.
    if (TokenKind != ekSemicolon) return;
    Advance();
    // Lists written with a closing ";" end there.
    if (TokenKind == ekEnd) return;
  }
}

} // namespace qlb
