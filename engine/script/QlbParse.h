// The base half of the engine language's compiler: the coder's fields, the
// token scanner that the expression grammar is driven by, the quoted-string
// reader and the two bracket matchers that the character-level compiler
// uses. The compiler derives from it and supplies the face's operations;
// code is written with QlbCode's emitters into `Code` or into a nested code.
// It calls the foundation's character classes and folding comparison.
//
// Positions are 1-based. The scanner never raises: its errors are negated
// engine message numbers (the bracket matchers return them positive), and
// `ErrorDetail` holds the text for the message's "%s".
//
// Token kinds of NextToken (operators are already the byte the code string
// uses for them):
//   0    end of the source (also after "..", which starts a comment)
//   2    identifier that is no keyword
//   3    name after "$", or a name in "{" and "}"
//   4    number: digits, ".", ":" and "_" as written
//   65   string literal, or "^" and a letter (a control character)
//   33 40 41 42 43 45 47 59 91 92 93 95 125 126   the character itself
//   44   "," "&" and, und      46 "."     58 ":"      72 "@"
//   92   also or, oder         126 also not, nicht    127 von, from
//   128  "<"     129 "<=" bis, upto      130 "="     131 "<>" "><" "#"
//   132  ">="    133 ">"     134 "|" hat, enthält, has
//   135  "?" wie, like       136 ähnlich, similar     138 in
//   253  ":="
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbScriptIntf.h"
#include "script/QlbCode.h"

namespace qlb {

enum TCoderTokenKind : uint8_t {
  ckEnd = 0,
  ckIdentifier = 2,
  ckQuotedName = 3,
  ckNumber = 4,
  ckString = 65,
};

// The deepest bracket nesting the matchers accept.
constexpr int kMaxBracketDepth = 100;

class TQlbCoderBase : public TQlbCoder {
 public:
  // Resolves a name written after "@" to a number; 0 for none.
  using TAtNameHook = std::function<uint16_t(std::u16string_view name)>;

  // Reads the next token into kind, text and start. 0 or a negated engine
  // error (-41, -45); after an error the kind is 0, so a loop over the
  // tokens ends.
  TQlbResult NextToken();
  // Takes the source and the start position, clears the code and the used
  // relations, sets the current relation and reads the first token.
  TQlbResult StartScan(uint16_t currentRelation, std::u16string_view source, int32_t startPosition);
  // The position is at the opening quote; a doubled quote inside stands for
  // one. 0 with the position after the closing quote, or -41 with the detail
  // the rest of the source from the opening quote.
  TQlbResult ReadQuotedString(std::u16string_view source, int32_t& position, std::u16string& text);
  // The position is at an opening bracket; it moves past the bracket that
  // closes it, quotes and "^" pairs skipped. 0; 41 with the expected closing
  // character as detail for an unclosed or wrongly closed bracket or quote;
  // 60 for brackets nested deeper than kMaxBracketDepth.
  TQlbResult MatchBrackets(std::string_view source, int32_t& position);
  TQlbResult MatchBracketsWide(std::u16string_view source, int32_t& position);

  TAtNameHook AtNameHook;
  std::u16string Source;
  int32_t Position = 1;
  uint8_t TokenKind = ckEnd;
  std::u16string TokenText;
  int32_t TokenStart = 1;
  std::u16string ErrorDetail;
  TQlbCode Code;
  TQlbRelationSet UsedRelations;
  uint16_t CurrentRelation = 0;
  TQlbRelationSet LinkRelations;
  // The module procedure being compiled (0: none); variables made during the
  // compile become its declarations.
  uint8_t CurrentProcedure = 0;
  // Set: a reference to a defined variable adds its definition's tables to
  // the used relations.
  uint8_t CollectDefinitions = 1;

 private:
  template <typename Char>
  TQlbResult MatchBracketsT(std::basic_string_view<Char> source, int32_t& position);
  TQlbResult Fail(TQlbResult error, std::u16string detail);
  void ReadIdentifier();
  void ReadNumber();
};

}  // namespace qlb
