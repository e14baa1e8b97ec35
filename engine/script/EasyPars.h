// The tokenizer and declaration-list parser of the engine language's module
// and declaration texts. The member signatures of the built-in catalogue and of
// script classes are parsed with it (declaration lists such as
// "X, Y: Real; VAR S: String; A: Integer[10]"), and module texts are cut into
// tokens by it. Reads text from a foundation stream; calls the foundation's
// character classes and folded comparison only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbVariant.h"

namespace qlb {

class TvrStream;

// A parse error: the engine message number, the detail for its "%s"
// (Message()), and where in the text it was found.
class EParser : public EvrException {
public:
  EParser(std::string message, int32_t errorNumber, int32_t line, int32_t column,
          std::string lineText)
      : EvrException(message), ErrorNumber(errorNumber), Line(line), Column(column),
        LineText(std::move(lineText)) {}

  int32_t ErrorNumber;
  int32_t Line;
  int32_t Column;
  // The current line up to the error, a tab shown as two blanks.
  std::string LineText;
};

// One entry of the type table.
struct TEasyClass {
  std::string Name;
  TEasyType Type = etEmpty;
  uint16_t Extra = 0;
};

// The type names a declaration may use.
class TEasyContext {
public:
  TEasyContext();
  // The type of the entry named `name` (case-insensitive); 0 when none.
  TEasyType FindType(std::string_view name) const;
  const std::vector<TEasyClass>& Types() const { return types_; }

private:
  std::vector<TEasyClass> types_;
};

// Token kinds of TEasyParser.
enum TEasyToken : uint8_t {
  ekUses = 1,
  ekProcedure = 2,
  ekEndProc = 3,
  ekOpenParen = 4,
  ekColon = 5,
  ekSemicolon = 6,
  ekComment = 7,
  ekIdentifier = 8,
  ekVarDef = 9,
  ekComma = 10,
  ekCloseParen = 11,
  ekLineEnd = 12,
  ekEnd = 13,
  ekEqual = 14,
  ekLessEqual = 15,
  ekLess = 16,
  ekGreater = 17,
  ekGreaterEqual = 18,
  ekMinus = 19,
  ekPlus = 20,
  ekNumber = 21,
  ekAssign = 24,
  ekHash = 25,
  ekNotEqual = 26,
  ekVar = 27,
  ekDot = 28,
  ekString = 29,
  ekStar = 30,
  ekSlash = 31,
  ekDllProc = 32,
  ekOpenBracket = 33,
  ekCloseBracket = 34,
  ekLibrary = 35,
  ekConst = 37,
  ekUnderscore = 38,
  ekExclamation = 39,
  ekQuestion = 40,
  ekInclude = 41,
  ekBackslash = 42,
};

// What the declaration-list parser hands over for each declared name.
struct TDeclarationEntry {
  static constexpr int kMaxDimensions = 10;
  static constexpr uint8_t kByReference = 1;
  static constexpr int32_t kOpenDimension = -1;

  std::string Name; // at most 40 characters
  uint8_t Flags = 0;
  TEasyType Type = etEmpty;
  int16_t DimensionCount = 0;
  std::array<int32_t, kMaxDimensions> Dimensions{};
};

using TDeclarationConsumer = std::function<void(const TDeclarationEntry&)>;

class TEasyParser {
public:
  // `input` stays the caller's and must outlive the parser.
  explicit TEasyParser(TvrStream& input);

  // Starts at the stream's position: line and column 0, the first character
  // and the first token read.
  void Reset();
  // False at the end of the input (the current character is then 0).
  bool NextChar();
  // False when no token was produced (a comment was read).
  bool NextToken();
  // Parses a declaration list from the current token on and hands every
  // declared name to `consumer` in order; raises EParser.
  void ParseDeclarations(const TDeclarationConsumer& consumer);

  uint8_t TokenKind = ekComment;
  std::string RawText; // the token with the blanks before it
  std::string TokenText;
  double Number = 0;
  char Current = ' '; // 0 at the end of the input
  int32_t Line = 0;
  int32_t Column = 0;
  std::string LineText;
  TEasyContext Context;
  uint8_t Flag = 1;

private:
  [[noreturn]] void Raise(int errorNumber, std::string detail) const;
  // Takes the current character into the token and reads the next one.
  void Take();
  // The next token, or error 102 when none follows.
  void Advance();

  TvrStream* input_;
  bool afterCarriageReturn_ = false;
};

// "A".."Z" after upper-casing, "Ä", "Ö", "Ü", "ß".
bool IsLetter(char c);
// A letter, a digit, "-" or "_".
bool IsIdentChar(char c);
// 1 to 40 characters, a letter first.
bool IsValidIdentifier(std::string_view name);

} // namespace qlb
