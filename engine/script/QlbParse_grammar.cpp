// The token-level expression grammar: recursive descent over NextToken's
// tokens, writing the same code string as the character-level compiler.
// Every routine starts on its first token and leaves the first token after
// what it read as the current one.
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "script/QlbParse.h"
#include "script/QlbResWords.h"
#include "script/QlbTextScan.h"

namespace qlb {

namespace {

// Compiles expressions by descent from the logical levels through comparison, sum and term to the
// factor, writing operators and operands to Code in source order. Arguments, indexes and assigned
// values start again at the additive level, so they hold no bare comparison or logical operator.
// The routines share the current token, Code, UsedRelations and CurrentEasyType. Zero means
// success; a negative message number is passed straight up, and whatever was already written to
// Code stays there. Lengths and tables that must stand in front of an operand are filled in, or
// inserted, once its code is complete.
constexpr size_t kMaxChoiceAlternatives = 100;
constexpr uint8_t kMaxAggregateGroup = 255;


// The catalogue entry of an identifier token; false for none.
bool BuiltinOf(std::u16string_view name, uint8_t& category, uint8_t& number) {
  return FindBuiltinByName(WideToAnsi(name), category, number);
}

}  // namespace

// Callers holding a negative result pass its negation, so the same code comes back out while
// ErrorDetail is replaced by their own text.
TQlbResult TQlbCoreCoder::GrammarFail(int16_t error, std::u16string_view detail) {
  ErrorDetail.assign(detail);
  return static_cast<TQlbResult>(-error);
}

// The operator byte is written; 252 and the u16 length of the right operand's
// code follow it, so that a decided left operand can skip the right one.
TQlbResult TQlbCoreCoder::ParseOperandWithSkip(TQlbResult (TQlbCoreCoder::*operand)()) {
  // The length is known only after the operand is compiled, so two zero bytes keep its place. It
  // is stored low byte first: 300 bytes become 0x2C, 0x01. Skips nested inside the operand count
  // towards this length.
  EmitByte(Code, kCodeSkip);
  EmitByte(Code, 0);
  EmitByte(Code, 0);
  // An offset is kept rather than a pointer, because Code may move in memory while the operand is
  // appended.
  const size_t start = Code.size();
  if (const TQlbResult result = (this->*operand)(); result != 0) return result;
  const size_t length = Code.size() - start;
  if (length > 0xFFFF) return GrammarFail(kMsgExpressionTooLong, u"");
  Code[start - 2] = static_cast<char>(length & 0xFF);
  Code[start - 1] = static_cast<char>(length >> 8);
  return 0;
}

// The loosest level: its operands are whole AND chains, so "a or b and c" groups as "a or (b and
// c)". Each further operand gets its own skip length, while the first has none because it must be
// evaluated in any case.
TQlbResult TQlbCoreCoder::ParseBackslashLevel() {
  if (const TQlbResult result = ParseAndLevel(); result != 0) return result;
  while (TokenKind == kCodeOr) {
    EmitByte(Code, kCodeOr);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (const TQlbResult result = ParseOperandWithSkip(&TQlbCoreCoder::ParseAndLevel); result != 0) return result;
  }
  return 0;
}

TQlbResult TQlbCoreCoder::ParseAndLevel() {
  if (const TQlbResult result = ParseNotLevel(); result != 0) return result;
  while (TokenKind == kCodeAnd) {
    EmitByte(Code, kCodeAnd);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (const TQlbResult result = ParseOperandWithSkip(&TQlbCoreCoder::ParseNotLevel); result != 0) return result;
  }
  return 0;
}

// At most one NOT is read, and it covers a single comparison or one parenthesised group. A
// parenthesis found here opens a logical group, which may hold AND and OR; the one handled in
// ParseFactor holds only an additive expression.
TQlbResult TQlbCoreCoder::ParseNotLevel() {
  if (TokenKind == kCodeNot) {
    EmitByte(Code, kCodeNot);
    if (const TQlbResult result = NextToken(); result != 0) return result;
  }
  if (TokenKind != kCodeOpenParen) return ParseComparison();
  EmitByte(Code, kCodeOpenParen);
  if (const TQlbResult result = NextToken(); result != 0) return result;
  if (const TQlbResult result = ParseBackslashLevel(); result != 0) return result;
  if (TokenKind != kCodeCloseParen) return GrammarFail(kMsgExpected, u")");
  EmitByte(Code, kCodeCloseParen);
  return NextToken();
}

// Reads one additive expression and at most one comparison after it. In "a < b < c" the second "<"
// is left as the current token for the caller. Without a comparison the plain expression is
// accepted as it is.
TQlbResult TQlbCoreCoder::ParseComparison() {
  if (const TQlbResult result = ParseAdditive(); result != 0) return result;
  // The test relies on the comparison codes from kCodeLess to kCodeSimilar being consecutive; a
  // code placed between them would be taken as a comparison too.
  if (TokenKind >= kCodeLess && TokenKind <= kCodeSimilar) {
    EmitByte(Code, TokenKind);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    return ParseAdditive();
  }
  if (TokenKind == kCodeFrom) {
    EmitByte(Code, kCodeFrom);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (const TQlbResult result = ParseAdditive(); result != 0) return result;
    if (TokenKind != kCodeLessEqual) return GrammarFail(kMsgSyntaxError, TokenText);
    EmitByte(Code, kCodeLessEqual);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    return ParseAdditive();
  }
  if (TokenKind != kCodeIn) return 0;
  EmitByte(Code, kCodeIn);
  if (const TQlbResult result = NextToken(); result != 0) return result;
  if (TokenKind != kCodeOpenBracket) return GrammarFail(kMsgExpected, u"[");
  // The brackets are not written. The list becomes an embedded block whose four length bytes start
  // as zero and are filled in at the end, counting the elements and the commas between them. An
  // empty list fails, since ParseAdditive needs a factor.
  EmitByte(Code, kCodeEmbedded);
  AppendCodeU32(Code, 0);
  const size_t start = Code.size();
  if (const TQlbResult result = NextToken(); result != 0) return result;
  while (true) {
    if (const TQlbResult result = ParseAdditive(); result != 0) return result;
    if (TokenKind != kCodeComma) break;
    EmitByte(Code, kCodeComma);
    if (const TQlbResult result = NextToken(); result != 0) return result;
  }
  if (TokenKind != kCodeCloseBracket) return GrammarFail(kMsgExpected, u"]");
  PutCodeU32(Code, static_cast<uint32_t>(Code.size() - start), start - 3);
  return NextToken();
}

// The loop joins terms from left to right, and multiplication is already finished inside
// ParseTerm, so "a - b * c - d" needs no grouping marks in the code.
TQlbResult TQlbCoreCoder::ParseAdditive() {
  if (const TQlbResult result = ParseTerm(); result != 0) return result;
  while (TokenKind == kCodePlus || TokenKind == kCodeMinus) {
    EmitByte(Code, TokenKind);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (const TQlbResult result = ParseTerm(); result != 0) return result;
  }
  return 0;
}

TQlbResult TQlbCoreCoder::ParseTerm() {
  if (const TQlbResult result = ParseFactor(); result != 0) return result;
  while (true) {
    uint8_t op = 0;
    if (TokenKind == kCodeMultiply || TokenKind == kCodeDivide) {
      op = TokenKind;
    } else if (TokenKind == ckIdentifier) {
      uint8_t category = 0;
      uint8_t number = 0;
      // MOD and DIV arrive as identifiers, not as operator tokens, and are recognised through the
      // builtin catalogue. Any other identifier after a factor ends the term and stays current for
      // the caller.
      if (BuiltinOf(TokenText, category, number) && category == 0 && (number == kCodeMod || number == kCodeDiv))
        op = number;
    }
    if (op == 0) return 0;
    EmitByte(Code, op);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (const TQlbResult result = ParseFactor(); result != 0) return result;
  }
}

// One leading sign is written in front of the operand's own code, so "-5" is a minus followed by
// the value 5. A second sign falls through to the default branch and is refused.
TQlbResult TQlbCoreCoder::ParseFactor() {
  if (TokenKind == kCodePlus || TokenKind == kCodeMinus) {
    EmitByte(Code, TokenKind);
    if (const TQlbResult result = NextToken(); result != 0) return result;
  }
  switch (TokenKind) {
    case ckString: {
      EmitByte(Code, kCodeString);
      if (const TQlbResult result = EmitWideBlock(Code, TokenText); result != 0) return GrammarFail(-result, u"");
      if (const TQlbResult result = NextToken(); result != 0) return result;
      break;
    }
    case ckNumber: {
      TQlbVariant value;
      if (const TQlbResult result = StrToEasyValue(TokenText, value); result != 0) {
        ErrorDetail = TokenText;
        return result;
      }
      if (const TQlbResult result = EmitValue(Code, value); result != 0) return GrammarFail(-result, TokenText);
      if (const TQlbResult result = NextToken(); result != 0) return result;
      break;
    }
    case kCodeOpenParen: {
      EmitByte(Code, kCodeOpenParen);
      if (const TQlbResult result = NextToken(); result != 0) return result;
      if (const TQlbResult result = ParseAdditive(); result != 0) return result;
      if (TokenKind != kCodeCloseParen) return GrammarFail(kMsgExpected, u")");
      EmitByte(Code, kCodeCloseParen);
      if (const TQlbResult result = NextToken(); result != 0) return result;
      break;
    }
    case ckIdentifier: {
      if (const TQlbResult result = ParseNamedFactor(); result != 0) return result;
      break;
    }
    case ckQuotedName: {
      // A quoted name is tried as a field first and as a variable only when the resolver answers
      // kMsgNotADataField. An unquoted name goes the other way round: ParseNamedFactor asks for
      // fields last.
      TQlbResult result = ResolveFactorName(frFieldReference);
      if (result == -kMsgNotADataField) result = ParseAssignment();
      if (result == kNameNotTaken) return GrammarFail(kMsgUnknownIdentifier, TokenText);
      if (result != 0) return result;
      break;
    }
    default:
      return GrammarFail(kMsgTokenNotAllowed, TokenKind == ckEnd ? u"<end of file>" : TokenText);
  }
  return ParsePostfix();
}

// The names of a factor, in the grammar's order; the first that knows the
// name takes it.
TQlbResult TQlbCoreCoder::ParseNamedFactor() {
  // The name is copied because TokenText changes as soon as a resolver reads on, and the final
  // error message still needs it.
  const std::u16string name = TokenText;
  if (CompareWideFolded(name, u"NULL") == 0) {
    EmitByte(Code, kCodeNull);
    return NextToken();
  }
  if (CompareWideFolded(name, u"Ja") == 0 || CompareWideFolded(name, u"True") == 0 ||
      CompareWideFolded(name, u"Nein") == 0 || CompareWideFolded(name, u"False") == 0) {
    EmitInteger(Code, CompareWideFolded(name, u"Ja") == 0 || CompareWideFolded(name, u"True") == 0 ? 1 : 0);
    return NextToken();
  }
  // Members and script procedures come before the catalogue, so a script's procedure hides a
  // builtin of the same name; the catalogue in turn comes before variables.
  for (const TFactorResolver resolver : {frMember, frScriptProcedure}) {
    const TQlbResult result = ResolveFactorName(resolver);
    if (result == kNameNotTaken) continue;
    if (result != 0) return result;
    return TokenKind == kCodeOpenParen ? ParseArgumentList() : 0;
  }
  bool taken = false;
  if (const TQlbResult result = ParseBuiltinCall(taken); result != 0 || taken) return result;
  if (const TQlbResult result = ParseAggregate(taken); result != 0 || taken) return result;
  // kMsgVariableExpected is the sign that the name is no variable, and only then does the search
  // go on. Success or another error ends it here.
  if (const TQlbResult result = ParseAssignment(); result != -kMsgVariableExpected) return result;
  if (const TQlbResult result = ResolveFactorName(frDefinedProcedure); result != kNameNotTaken) {
    if (result != 0) return result;
    return TokenKind == kCodeOpenParen ? ParseArgumentList() : 0;
  }
  const TQlbResult result = ResolveFactorName(frFieldReference);
  if (result == kNameNotTaken) return GrammarFail(kMsgUnknownIdentifier, name);
  return result;
}

TQlbResult TQlbCoreCoder::ParsePostfix() {
  while (TokenKind == kCodeMember) {
    // CurrentEasyType, left by the part before the ".", decides how the member is compiled: object
    // members are resolved by name now, while automation members are written out as text.
    if (IsObjectType(CurrentEasyType)) {
      EmitByte(Code, kCodeMember);
      if (const TQlbResult result = NextToken(); result != 0) return result;
      const TQlbResult result = ResolveFactorName(frMember);
      if (result == kNameNotTaken) return GrammarFail(kMsgUnknownIdentifier, TokenText);
      if (result != 0) return result;
      if (TokenKind == kCodeOpenParen)
        if (const TQlbResult arguments = ParseArgumentList(); arguments != 0) return arguments;
    } else if (CurrentEasyType == etOleObject) {
      if (const TQlbResult result = NextToken(); result != 0) return result;
      if (const TQlbResult result = ParseOleMember(); result != 0) return result;
    } else {
      return GrammarFail(kMsgExpected, u".");
    }
  }
  // One bracket with one or two expressions may follow. The indexes of an array variable do not
  // reach this point, because ParseReference has already read them.
  if (TokenKind != kCodeOpenBracket) return 0;
  EmitByte(Code, kCodeOpenBracket);
  if (const TQlbResult result = NextToken(); result != 0) return result;
  if (const TQlbResult result = ParseAdditive(); result != 0) return result;
  if (TokenKind == kCodeComma) {
    EmitByte(Code, kCodeComma);
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (const TQlbResult result = ParseAdditive(); result != 0) return result;
  }
  if (TokenKind != kCodeCloseBracket) return GrammarFail(kMsgExpected, u"]");
  EmitByte(Code, kCodeCloseBracket);
  return NextToken();
}

// The current token is the member's name after ".".
TQlbResult TQlbCoreCoder::ParseOleMember() {
  while (true) {
    EmitByte(Code, kCodeAutomationMember);
    if (const TQlbResult result = EmitWideBlock(Code, TokenText); result != 0) return GrammarFail(-result, u"");
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (TokenKind == kCodeOpenParen)
      if (const TQlbResult result = ParseArgumentList(); result != 0) return result;
    if (TokenKind != kCodeMember) break;
    EmitByte(Code, kCodeMember);
    if (const TQlbResult result = NextToken(); result != 0) return result;
  }
  // The type of an automation result is not known at compile time. The loop above has consumed the
  // whole chain of members, so ParsePostfix finds no further "." to check against this type.
  CurrentEasyType = etAny;
  return 0;
}

TQlbResult TQlbCoreCoder::ParseReference() {
  const size_t start = Code.size();
  const TQlbResult result = ResolveFactorName(frVariable);
  if (result == kNameNotTaken) return GrammarFail(kMsgVariableExpected, TokenText);
  if (result != 0) return result;
  // The first byte the resolver wrote tells whether the variable is an array. For other variables
  // a "[" is left as the current token, to be read by ParsePostfix when the reference is part of a
  // factor. The number of indexes is not checked here.
  if (static_cast<uint8_t>(Code[start]) != kCodeArrayElement || TokenKind != kCodeOpenBracket) return 0;
  EmitByte(Code, kCodeOpenBracket);
  if (const TQlbResult next = NextToken(); next != 0) return next;
  while (true) {
    if (const TQlbResult index = ParseAdditive(); index != 0) return index;
    if (TokenKind != kCodeComma) break;
    EmitByte(Code, kCodeComma);
    if (const TQlbResult next = NextToken(); next != 0) return next;
  }
  if (TokenKind != kCodeCloseBracket) return GrammarFail(kMsgExpected, u"]");
  EmitByte(Code, kCodeCloseBracket);
  return NextToken();
}

TQlbResult TQlbCoreCoder::ParseAssignment() {
  if (const TQlbResult result = ParseReference(); result != 0) return result;
  if (TokenKind != kCodeAssign) return 0;
  EmitByte(Code, kCodeAssign);
  if (const TQlbResult result = NextToken(); result != 0) return result;
  // The right side may itself contain an assignment, since a factor can be one: "a := b := 3"
  // compiles b's assignment as the value for a. In "x + a := 3 + 4" the whole sum 3 + 4 goes to a.
  return ParseAdditive();
}

// Accepts "()" as an empty list, but every comma must be followed by an argument: "(a,)" fails in
// ParseFactor on the closing parenthesis.
TQlbResult TQlbCoreCoder::ParseArgumentList() {
  EmitByte(Code, kCodeOpenParen);
  if (const TQlbResult result = NextToken(); result != 0) return result;
  if (TokenKind == kCodeCloseParen) {
    EmitByte(Code, kCodeCloseParen);
    return NextToken();
  }
  while (true) {
    if (const TQlbResult result = ParseAdditive(); result != 0) return result;
    if (TokenKind == kCodeCloseParen) {
      EmitByte(Code, kCodeCloseParen);
      return NextToken();
    }
    if (TokenKind != kCodeComma) return GrammarFail(kMsgExpected, u",");
    EmitByte(Code, kCodeComma);
    if (const TQlbResult result = NextToken(); result != 0) return result;
  }
}

// Entry for a caller that works by text position instead of tokens. On success position is the
// start of the token after ")", which has been read but not used; if the list itself fails, it is
// the start of the token reached.
TQlbResult TQlbCoreCoder::CompileArgumentList(int32_t& position) {
  Position = position;
  if (const TQlbResult result = NextToken(); result != 0) return result;
  if (TokenKind != kCodeOpenParen) return GrammarFail(kMsgExpected, u"(");
  if (const TQlbResult result = ParseArgumentList(); result != 0) {
    position = TokenStart;
    return result;
  }
  position = TokenStart;
  return 0;
}

// The selector and the alternatives; the table in front of them holds, per
// alternative, the 1-based offset of its start in the argument code, and last
// the offset just past the argument code.
TQlbResult TQlbCoreCoder::ParseChoiceList() {
  const size_t start = Code.size();
  std::u16string table;
  if (const TQlbResult result = NextToken(); result != 0) return result;
  while (true) {
    if (const TQlbResult result = ParseAdditive(); result != 0) return result;
    if (TokenKind == kCodeComma) {
      EmitByte(Code, kCodeComma);
      // With a selector of 5 code bytes the comma is byte 6, so the first alternative is entered
      // as 7. If that alternative takes 3 bytes and ends the list, the final entry is 10.
      table += static_cast<char16_t>(Code.size() - start + 1);
      if (table.size() > kMaxChoiceAlternatives) return GrammarFail(kMsgExpressionTooLong, u"");
      if (const TQlbResult result = NextToken(); result != 0) return result;
      continue;
    }
    if (TokenKind != kCodeCloseParen) return GrammarFail(kMsgExpected, u",");
    break;
  }
  // Offsets only grow, so this one test also covers the earlier entries, which were narrowed to 16
  // bits without a check.
  if (Code.size() - start + 1 > 0xFFFF) return GrammarFail(kMsgExpressionTooLong, u"");
  table += static_cast<char16_t>(Code.size() - start + 1);
  TQlbCode block;
  (void)EmitWideBlock(block, table);
  // The table goes in only now, when all offsets are known. They count from the start of the
  // argument code, not of Code, so the insertion does not shift them.
  Code.insert(start, block);
  EmitByte(Code, 0);
  return NextToken();
}

TQlbResult TQlbCoreCoder::ParseBuiltinCall(bool& taken) {
  taken = false;
  uint8_t category = 0;
  uint8_t number = 0;
  // Aggregates are left untaken without reading a token, so that ParseAggregate can start on the
  // same name.
  if (!BuiltinOf(TokenText, category, number) || category == kCodeAggregates) return 0;
  taken = true;
  // Remembers the first builtin whose value may differ between calls; CompileIndexSource refuses
  // an index key that contains one.
  NoteBuiltin(category, number);
  if (category == 0 && (number == kCodePrint || number == kCodeNLoop || number == kCodeExecMacro ||
                        number == kCodeFields))
    return GrammarFail(kMsgUnknownIdentifier, AnsiToWide(GetBuiltinName(category, number)));
  if (category != 0) EmitByte(Code, category);
  EmitByte(Code, number);
  CurrentEasyType = etAny;
  if (const TQlbResult result = NextToken(); result != 0) return result;
  if (category != 0) return TokenKind == kCodeOpenParen ? ParseArgumentList() : 0;

  if (number == kCodeChoice) {
    if (TokenKind != kCodeOpenParen) return GrammarFail(kMsgExpected, u"(");
    return ParseChoiceList();
  }
  if (number == kCodeModuleProcedure) {
    EmitByte(Code, 0);
    EmitByte(Code, 0);
    return TokenKind == kCodeOpenParen ? ParseArgumentList() : 0;
  }
  // The range test depends on the numbering of the record statements, from kCodeSel to
  // kCodeCountRecs without strangers in between; kCodeLinkSum lies outside it and is named
  // separately.
  const bool recordStatement = (number >= kCodeSel && number <= kCodeCountRecs) || number == kCodeLinkSum;
  if (!recordStatement) return TokenKind == kCodeOpenParen ? ParseArgumentList() : 0;

  // Relation set and counted block: the tables and code of the argument,
  // without its parentheses.
  if (TokenKind != kCodeOpenParen) return GrammarFail(kMsgNotEnoughArguments, u"");
  // An empty set keeps the place in front of the argument, because the relations used are known
  // only afterwards. The later replacement needs the filled set to take exactly as many bytes as
  // the empty one.
  const size_t setAt = Code.size();
  EmitRelationSet(Code, TQlbRelationSet{});
  // UsedRelations is emptied so that it collects the argument's relations alone. It is restored
  // and merged before the result is tested, so the outer expression keeps its own relations even
  // when the argument fails.
  const TQlbRelationSet outerUsed = UsedRelations;
  RelationSetClear(UsedRelations);
  const size_t argumentAt = Code.size();
  const TQlbResult result = number == kCodeSel ? ParseNotLevel() : ParseArgumentList();
  const TQlbRelationSet argumentUsed = UsedRelations;
  UsedRelations = outerUsed;
  RelationSetAdd(UsedRelations, argumentUsed);
  if (result != 0) return result;
  // The argument code begins with "(" and ends with ")": of 10 bytes, the 8 in the middle are
  // kept. They are cut out and written back behind their length.
  const std::string inner = Code.substr(argumentAt + 1, Code.size() - argumentAt - 2);
  Code.resize(argumentAt);
  if (const TQlbResult counted = EmitCountedBlock(Code, inner); counted != 0)
    return GrammarFail(kMsgExpressionTooLong, u"");
  TQlbCode set;
  EmitRelationSet(set, argumentUsed);
  Code.replace(setAt, set.size(), set);
  return 0;
}

TQlbResult TQlbCoreCoder::ParseAggregate(bool& taken) {
  taken = false;
  uint8_t category = 0;
  uint8_t function = 0;
  if (!BuiltinOf(TokenText, category, function) || category != kCodeAggregates) return 0;
  taken = true;
  if (const TQlbResult result = NextToken(); result != 0) return result;
  uint16_t group = 0;
  if (TokenKind == kCodeOpenBracket) {
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (TokenKind == kCodeMinus) return GrammarFail(kMsgSyntaxError, u"-");
    if (TokenKind != ckNumber) return GrammarFail(kMsgNumberExpected, TokenText);
    TQlbVariant value;
    if (StrToEasyValue(TokenText, value) != 0 || value.Tag != etInteger)
      return GrammarFail(kMsgNumberExpected, TokenText);
    // Without brackets the group is 0. "[255]" is the highest accepted; "[256]" is a syntax error,
    // and "[1.5]" has already failed above because its value is no integer.
    if (value.PayloadInt64() < 0 || value.PayloadInt64() > kMaxAggregateGroup)
      return GrammarFail(kMsgSyntaxError, TokenText);
    group = static_cast<uint16_t>(value.PayloadInt64());
    if (const TQlbResult result = NextToken(); result != 0) return result;
    if (TokenKind != kCodeCloseBracket) return GrammarFail(kMsgExpected, u"]");
    if (const TQlbResult result = NextToken(); result != 0) return result;
  }
  if (TokenKind != kCodeOpenParen) return GrammarFail(kMsgExpected, u"(");
  if (const TQlbResult result = NextToken(); result != 0) return result;
  EmitByte(Code, kCodeAggregates);
  EmitByte(Code, function);
  const size_t argumentAt = Code.size();
  const TQlbRelationSet outerUsed = UsedRelations;
  RelationSetClear(UsedRelations);
  const TQlbResult result = ParseAdditive();
  const TQlbRelationSet argumentUsed = UsedRelations;
  UsedRelations = outerUsed;
  RelationSetAdd(UsedRelations, argumentUsed);
  if (result != 0) return result;
  if (TokenKind != kCodeCloseParen) return GrammarFail(kMsgExpected, u")");
  // The argument was compiled into Code only to obtain its bytes. They are removed again and
  // handed to EmitAggregateVariable together with the argument's own relations, leaving the two
  // bytes for category and function in place.
  const std::string argument = Code.substr(argumentAt);
  Code.resize(argumentAt);
  if (const TQlbResult emitted = EmitAggregateVariable(function, group, argument, argumentUsed); emitted != 0)
    return emitted;
  CurrentEasyType = etAny;
  return NextToken();
}

}  // namespace qlb
