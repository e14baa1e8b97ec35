// The character-level compiler: one pass over the source, left to right,
// writing the code string as it goes. Names go to name resolution, statement
// arguments to their own routines; the grammar is checked when the code runs.
#include <algorithm>
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbParse.h"
#include "script/QlbTextScan.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

// The scan state of one compile; a nested compile keeps the outer one aside.
struct TCompileState {
  std::u16string Source;
  // Counts from 1, as do the `at` helpers and the position that callers pass in. Source.size() + 1
  // means the scan has reached the end.
  int32_t Position;
  uint8_t TokenKind;
  std::u16string TokenText;
  int32_t TokenStart;
  TQlbCode Code;
  TQlbRelationSet UsedRelations;
  TQlbRelationSet LinkRelations;
  uint16_t CurrentRelation;
  int16_t Error;
  uint8_t EnumContext;
  uint16_t ClassId;
  TQlbRelationSet AllowedRelations;
  std::vector<TQlbCoreCoder::TTableContext> TableContexts;
};

}  // namespace

TQlbCoreCoder::TQlbCoreCoder(TQlbEngine& engine, uint16_t sessionNumber)
    : Engine(engine), SessionNumber(sessionNumber) {}

// The first error of a compile wins and keeps its detail, so callers may report again while
// unwinding without hiding the cause. The error is passed as a positive number; Compile turns it
// negative for its own result.
void TQlbCoreCoder::SetCompileError(int16_t error, std::u16string_view detail) {
  if (Error != 0) return;
  Error = error;
  ErrorDetail.assign(detail);
}

void TQlbCoreCoder::ReportError(int16_t error, std::string_view detail, uint16_t position,
                                std::u16string_view source) {
  TQlbLocalSession* session = FindLocalSession(Engine, SessionNumber);
  if (session == nullptr || session->Services() == nullptr) return;
  session->Services()->SetErrorContext(error, detail, false, WideToAnsi(source), position);
}

// Works from finished code rather than source: CodeToText renders the code and gives the place in
// that text where codePosition lies, and both are recorded. Without a session or its services
// nothing is recorded.
void TQlbCoreCoder::ReportCodeError(int16_t error, std::string_view detail, uint8_t level, uint16_t classId,
                                    std::string_view code, int32_t codePosition) {
  // The level is the one ReportError records at; neither forces the record,
  // so the first, innermost error and context stay.
  (void)level;
  TQlbLocalSession* session = FindLocalSession(Engine, SessionNumber);
  if (session == nullptr || session->Services() == nullptr) return;
  int32_t textPosition = 0;
  std::u16string text;
  CodeToText(classId, code, 1, codePosition, textPosition, text);
  session->Services()->SetErrorContext(error, detail, false, WideToAnsi(text),
                                       static_cast<uint16_t>(std::clamp<int32_t>(textPosition, 0, 65535)));
}

// Returns -1 both for an unknown name and when the session or its services are absent, so a caller
// can't tell these apart.
int32_t TQlbCoreCoder::FindExternalFunction(std::string_view name) {
  TQlbLocalSession* session = FindLocalSession(Engine, SessionNumber);
  if (session == nullptr || session->Services() == nullptr) return -1;
  int32_t number = -1;
  TMemberAttributes attributes;
  if (!session->Services()->ExternalCalls().FindFunction(TExternalCalls::kExternalKind, name, number, attributes))
    return -1;
  return number;
}

uint16_t TQlbCoreCoder::CurrentType() { return EasyTypeToClassId(CurrentEasyType); }

// The relations open in the session are the ones the condition may use. The whole source is
// compiled from position 1, and the end position is dropped, so a caller learns of a failure's
// place only through the recorded error.
TQlbResult TQlbCoreCoder::CompileCondition(uint16_t classId, uint16_t relationSlot, std::string& code,
                                           TQlbRelationSet& used, std::u16string_view source) {
  TQlbRelationSet allowed;
  if (TQlbLocalSession* session = FindLocalSession(Engine, SessionNumber))
    allowed = session->OpenRelations();
  int32_t position = 1;
  return Compile(classId, relationSlot, allowed, code, used, source, position);
}

// Compares compiled code, not text. Blanks between tokens write no code, so "1=2" and "1 = 2" are
// the same. Two texts that fail count as the same only if the result and the code written before
// the failure both match.
bool TQlbCoreCoder::SameCondition(uint16_t relationSlot, std::string_view first, std::string_view second) {
  std::string firstCode;
  std::string secondCode;
  TQlbRelationSet firstUsed;
  TQlbRelationSet secondUsed;
  const TQlbResult firstResult = CompileCondition(0, relationSlot, firstCode, firstUsed, AnsiToWide(first));
  const TQlbResult secondResult = CompileCondition(0, relationSlot, secondCode, secondUsed, AnsiToWide(second));
  return firstResult == secondResult && firstCode == secondCode;
}

// Re-entrant: a bracketed list is compiled by a nested call on the same object. `position` is the
// start on entry and the stopping point on return. `code` and `used` are filled on failure too,
// with what was produced so far. The result is 0 or the negated error.
TQlbResult TQlbCoreCoder::Compile(uint16_t classId, uint16_t relationSlot, const TQlbRelationSet& allowed,
                                  std::string& code, TQlbRelationSet& used, std::u16string_view source,
                                  int32_t& position) {
  // The initialisers follow the field order of TCompileState, so a new field needs a place there,
  // here and in the restore below. Source is moved out before the new text is copied in, so
  // `source` must not be a view of Source.
  TCompileState outer{std::move(Source), Position,        TokenKind,       std::move(TokenText),
                      TokenStart,        std::move(Code), UsedRelations,   LinkRelations,
                      CurrentRelation,   Error,           EnumContext,     ClassId,
                      AllowedRelations,  std::move(TableContexts)};
  const bool nested = CompileDepth++ > 0;
  Source.assign(source);
  Position = position;
  TokenKind = ckEnd;
  TokenText.clear();
  Code.clear();
  RelationSetClear(UsedRelations);
  RelationSetClear(LinkRelations);
  CurrentRelation = relationSlot;
  Error = 0;
  // Not part of the saved state, so after a nested compile fails the outer one can still read its
  // detail and pass it on.
  ErrorDetail.clear();
  // Handed over by CompileOpenBracket just before its nested call, and reset after the loop so
  // that a later compile doesn't pick it up.
  EnumContext = InheritedEnumContext;
  ClassId = classId;
  AllowedRelations = allowed;
  TableContexts.clear();
  TQlbServices* services = nullptr;
  TQlbLocalSession* session = FindLocalSession(Engine, SessionNumber);
  // Read before the loop, so the link model is rebuilt afterwards for the root it had on entry.
  // The rebuild happens after a failed compile too.
  const uint16_t linkRoot = session != nullptr ? session->LinkModel().RootSlot() : 0;
  if (session != nullptr) services = session->Services();
  // ReportError doesn't force its record, so an error left from earlier work would otherwise hide
  // the one found here.
  if (services != nullptr) services->ClearError();

  // Class 0, class 32 and registered classes from 1000 up are accepted; 999 is refused without a
  // lookup. A refused class skips the loop, leaving the code empty and the position where it
  // started.
  if (classId != 0 && classId != 32 && (classId < 1000 || TEasyObjectClasses::GetClass(classId) == nullptr))
    SetCompileError(kMsgInvalidObjectReference, u"");
  else
    CurrentEasyType = ClassIdToEasyType(classId);
  if (Error == 0) CompileLoop();

  InheritedEnumContext = 0;
  if (session != nullptr) session->LinkModel().BuildFor(linkRoot);
  position = Position;
  code = std::move(Code);
  used = UsedRelations;
  const int16_t error = Error;
  // Kept aside because Source gets the outer text back before the error is reported, and the
  // report must show the text its position refers to.
  const std::u16string reportedSource = std::move(Source);

  Source = std::move(outer.Source);
  Position = outer.Position;
  TokenKind = outer.TokenKind;
  TokenText = std::move(outer.TokenText);
  TokenStart = outer.TokenStart;
  Code = std::move(outer.Code);
  UsedRelations = outer.UsedRelations;
  // A compile made by the caller leaves its link relations for the link
  // model; one nested in another gives the outer one back its own.
  --CompileDepth;
  if (nested) LinkRelations = outer.LinkRelations;
  CurrentRelation = outer.CurrentRelation;
  Error = outer.Error;
  EnumContext = outer.EnumContext;
  ClassId = outer.ClassId;
  AllowedRelations = outer.AllowedRelations;
  TableContexts = std::move(outer.TableContexts);

  if (error == 0) return 0;
  ReportError(error, WideToAnsi(ErrorDetail), static_cast<uint16_t>(std::clamp<int32_t>(position, 0, 65535)),
              reportedSource);
  return static_cast<TQlbResult>(-error);
}

// Handles one token per turn. Each branch has to move Position on or set Error, or the loop would
// not end. The order of the tests matters: ":=" comes before ":", ".." before ".", and the quoted
// D and T literals before names.
void TQlbCoreCoder::CompileLoop() {
  const int32_t end = static_cast<int32_t>(Source.size());
  auto at = [&](int32_t p) -> char16_t { return p >= 1 && p <= end ? Source[static_cast<size_t>(p) - 1] : u'\0'; };
  // Brackets up to here were checked as part of an outer "(".
  int32_t checkedTo = 0;
  while (Error == 0 && Position <= end) {
    const char16_t original = at(Position);
    const char16_t c = UpCaseWideChar(original);
    const char16_t n = UpCaseWideChar(at(Position + 1));
    // Only "." keeps the type left by the token before it, so in a.b the member b is looked up in
    // the type of a. Any other character, a blank included, goes back to the class being compiled
    // for.
    if (c != u'.') CurrentEasyType = ClassIdToEasyType(ClassId);

    if (c == u':' && n == u'=') {
      EmitByte(Code, kCodeAssign);
      Position += 2;
    } else if (c == u':' || ((c == u'L' || c == u'R') && n == u' ')) {
      CompilePrintFormat(c);
    } else if (c == u'.' && n == u'.') {
      // Two dots end the compile: the rest of the source is skipped without an error.
      Position = end + 1;
    } else if ((c == u'D' || c == u'T') && (n == u'"' || n == u'\'')) {
      CompileDateLiteral(c);
    } else if (IsCoderBlank(c)) {
      ++Position;
    } else if (c == u'(') {
      // One match covers everything inside the outer bracket. In "((a))" the first "(" sets
      // checkedTo to 6, one past its partner, so the "(" at 2 isn't matched again. Deep nesting
      // would otherwise be rescanned at every level.
      if (Position >= checkedTo) {
        int32_t closing = Position;
        const TQlbResult result = MatchBracketsWide(Source, closing);
        if (result != 0) {
          SetCompileError(static_cast<int16_t>(result), ErrorDetail);
          Position = closing;
          break;
        }
        checkedTo = closing;
      }
      EmitByte(Code, kCodeOpenParen);
      ++Position;
    } else if (c == u'"' || c == u'\'') {
      std::u16string text;
      const TQlbResult result = ReadQuotedString(Source, Position, text);
      if (result != 0) {
        SetCompileError(static_cast<int16_t>(-result), ErrorDetail);
        break;
      }
      EmitByte(Code, kCodeString);
      if (const TQlbResult emitted = EmitWideBlock(Code, text); emitted != 0)
        SetCompileError(static_cast<int16_t>(-emitted), u"");
    } else if (c == u'#') {
      EmitByte(Code, kCodeNotEqual);
      ++Position;
    } else if (c == u'&') {
      EmitByte(Code, kCodeAnd);
      ++Position;
    } else if (c == u'=') {
      EmitByte(Code, kCodeEqual);
      ++Position;
    } else if (c == u'|') {
      EmitByte(Code, kCodeHas);
      ++Position;
    } else if (c == u'<') {
      if (n == u'=' || n == u'>') {
        EmitByte(Code, n == u'=' ? kCodeLessEqual : kCodeNotEqual);
        Position += 2;
      } else {
        EmitByte(Code, kCodeLess);
        ++Position;
      }
    } else if (c == u'>') {
      // "><" is accepted as another spelling of "<>", and "#" gives the same code.
      if (n == u'<' || n == u'=') {
        EmitByte(Code, n == u'<' ? kCodeNotEqual : kCodeGreaterEqual);
        Position += 2;
      } else {
        EmitByte(Code, kCodeGreater);
        ++Position;
      }
    } else if (c == u'?') {
      EmitByte(Code, kCodeLike);
      ++Position;
      // A double "?" writes two codes, the like operator and then a Sel statement, whose argument
      // is compiled from the position after the second mark.
      if (at(Position) == u'?') {
        ++Position;
        EmitByte(Code, kCodeSel);
        CompileStatementArgument(Position);
      }
    } else if (c == u'$' || c == u'@') {
      ++Position;
      std::u16string name;
      // A "$" name may hold single dots, as between table and column, but stops before "..":
      // "$A.B.." gives "A.B". An "@" name stops at the first dot.
      while (Position <= end && (IsIdentCharWide(at(Position)) || (c == u'$' && at(Position) == u'.' &&
                                                                     at(Position + 1) != u'.')))
        name += at(Position++);
      if (c == u'$') {
        ResolveQuotedName(name);
      } else {
        // Without a hook every "@" name is unknown, because number 0 stands for not found.
        const uint16_t number = AtNameHook ? AtNameHook(name) : 0;
        if (number > 0)
          EmitOp16(Code, kCodeAtName, number);
        else
          SetCompileError(kMsgUnknownIdentifier, name);
      }
    } else if (c == u'{') {
      int32_t closing = Position;
      const TQlbResult result = MatchBracketsWide(Source, closing);
      if (result != 0) {
        SetCompileError(static_cast<int16_t>(result), ErrorDetail);
        Position = closing;
        break;
      }
      // `closing` is one past the "}". For "{ab}" at position 1 it is 5, so two characters are
      // taken from offset 1, giving "ab".
      const std::u16string name = Source.substr(static_cast<size_t>(Position), static_cast<size_t>(closing - Position - 2));
      Position = closing;
      ResolveQuotedName(name);
    } else if (c == u'[') {
      CompileOpenBracket();
    } else if (c == u'^') {
      if (Position + 1 > end) {
        SetCompileError(kMsgTokenNotAllowed, u"^");
        break;
      }
      EmitByte(Code, kCodeString);
      // Keeps the low five bits, so upper and lower case give the same control character: "M" is
      // 77 and "m" is 109, and both become 13. It is written as a string of one character.
      const char16_t control = static_cast<char16_t>(at(Position + 1) & 31);
      (void)EmitWideBlock(Code, std::u16string_view(&control, 1));
      Position += 2;
    } else if (IsCoderDigit(c)) {
      CompileNumber();
    } else if (c == u'.') {
      EmitByte(Code, kCodeMember);
      ++Position;
      if (IsIdentCharWide(at(Position))) ResolveMember(Position);
    } else if (c == u'!' || c == u')' || c == u'*' || c == u'+' || c == u',' || c == u'-' || c == u'/' ||
               c == u';' || c == u'\\' || c == u']' || c == u'_' || c == u'}' || c == u'~') {
      // These characters are their own codes, so the byte written is the character itself.
      EmitByte(Code, static_cast<uint8_t>(c));
      ++Position;
    } else if (IsCoderNameStart(c)) {
      ResolveName(Position);
    } else {
      SetCompileError(kMsgTokenNotAllowed, std::u16string(1, original));
    }

    // Several contexts can end at the same position, so they are closed in a loop, innermost
    // first. CurrentRelation ends up as it was before the outermost of them. An error closes them
    // all.
    while (!TableContexts.empty() && (Error != 0 || Position >= TableContexts.back().End)) {
      CurrentRelation = TableContexts.back().PreviousRelation;
      TableContexts.pop_back();
    }
  }
}

// ":" and a width, "L" or "R" with a blank and a width, each with an optional
// "F", "." or "_" after it.
void TQlbCoreCoder::CompilePrintFormat(char16_t c) {
  const int32_t end = static_cast<int32_t>(Source.size());
  auto at = [&](int32_t p) -> char16_t { return p >= 1 && p <= end ? Source[static_cast<size_t>(p) - 1] : u'\0'; };
  int32_t p = Position + 1;
  while (at(p) == u' ' || at(p) == u'\t') ++p;
  // Without a width this is no format. A ":" is written as a plain colon, and in "L = 5" the L is
  // resolved as a name. Position hasn't moved yet, so the name is read from its first letter.
  if (!IsCoderDigit(at(p))) {
    if (c == u':') {
      EmitByte(Code, kCodeColon);
      ++Position;
    } else {
      ResolveName(Position);
    }
    return;
  }
  EmitByte(Code, c == u':' ? kCodeColon : c == u'L' ? kCodeLeftAligned : kCodeRightAligned);
  // A width saturates; the next digit is weighed before it can overflow.
  constexpr int64_t kWidthCap = INT64_MAX / 10;
  int64_t width = 0;
  while (IsCoderDigit(at(p))) {
    const int64_t digit = at(p) - u'0';
    // "120" runs through 1, 12 and 120. Once the cap is reached, further digits leave it there.
    width = width > (kWidthCap - digit) / 10 ? kWidthCap : width * 10 + digit;
    ++p;
  }
  TQlbVariant value;
  QlbVarSetInteger(value, false, width);
  (void)EmitValue(Code, value);
  while (at(p) == u' ' || at(p) == u'\t') ++p;
  // The flag counts only when it stands alone: ":10F" sets it, while in ":10Foo" the F is left for
  // the main loop to read as part of a name.
  if ((at(p) == u'F' || at(p) == u'f') && !IsIdentCharWide(at(p + 1))) {
    EmitByte(Code, kCodeFormatFlag);
    ++p;
  } else if (at(p) == u'.' || at(p) == u'_') {
    // Only the separator is consumed. For ":8.2" this writes the colon, 8 and ".", and the main
    // loop then compiles 2 as a number.
    EmitByte(Code, static_cast<uint8_t>(at(p)));
    ++p;
  }
  Position = p;
}

void TQlbCoreCoder::CompileDateLiteral(char16_t c) {
  (void)c;
  // Scans with a copy, so for text that is no valid date Position still points at the D or T. An
  // unreadable quoted string moves it to where reading stopped.
  int32_t p = Position + 1;
  std::u16string text;
  const TQlbResult result = ReadQuotedString(Source, p, text);
  if (result != 0) {
    SetCompileError(static_cast<int16_t>(-result), ErrorDetail);
    Position = p;
    return;
  }
  TQlbTimeStamp stamp;
  if (ParseDateTimeText(WideToAnsi(text), stamp) != 0) {
    SetCompileError(kMsgInvalidDate, text);
    return;
  }
  // D and T literals are treated alike, and the value goes into the code as a real number.
  EmitRealLiteral(Code, TimeStampToFloat(stamp));
  Position = p;
}

void TQlbCoreCoder::CompileNumber() {
  const int32_t end = static_cast<int32_t>(Source.size());
  std::u16string text;
  while (Position <= end) {
    const char16_t c = Source[static_cast<size_t>(Position) - 1];
    // Dots, colons and underscores are collected with the digits, so a time or a date with a time
    // reaches StrToEasyValue as one text, which decides the type.
    if (!(IsCoderDigit(c) || c == u'.' || c == u':' || c == u'_')) break;
    // Leaves ".." for the main loop, so "12.." gives the number 12 and then ends the compile.
    if (c == u'.' && Position < end && Source[static_cast<size_t>(Position)] == u'.') break;
    text += c;
    ++Position;
  }
  TQlbVariant value;
  if (const TQlbResult result = StrToEasyValue(text, value); result != 0) {
    SetCompileError(static_cast<int16_t>(-result), text);
    return;
  }
  if (const TQlbResult result = EmitValue(Code, value); result != 0) SetCompileError(static_cast<int16_t>(-result), text);
}

// After "in" the bracketed list is one embedded code, compiled with the Enum
// context of the column before "in"; elsewhere "[" is copied.
void TQlbCoreCoder::CompileOpenBracket() {
  int32_t closing = Position;
  const TQlbResult matched = MatchBracketsWide(Source, closing);
  if (matched != 0) {
    SetCompileError(static_cast<int16_t>(matched), ErrorDetail);
    Position = closing;
    return;
  }
  // Looks at the last byte written. Blanks write nothing, so "in [" is recognised with any number
  // of them between.
  if (Code.empty() || static_cast<uint8_t>(Code.back()) != kCodeIn) {
    EmitByte(Code, kCodeOpenBracket);
    ++Position;
    return;
  }
  const int32_t listStart = Position + 1;
  // For "[1,2]" at position 1, closing is 6 and listStart 2, so three characters are taken: "1,2".
  const std::u16string list = Source.substr(static_cast<size_t>(listStart) - 1, static_cast<size_t>(closing - listStart - 1));
  std::string nested;
  TQlbRelationSet nestedUsed;
  int32_t nestedPosition = 1;
  InheritedEnumContext = EnumContext;
  const TQlbResult result = Compile(ClassId, CurrentRelation, AllowedRelations, nested, nestedUsed, list, nestedPosition);
  if (result != 0) {
    SetCompileError(static_cast<int16_t>(-result), ErrorDetail);
    // Maps the place in the list back to this source: with listStart 2, an error at 3 in the list
    // lies at 4 here.
    Position = listStart + nestedPosition - 1;
    return;
  }
  // The nested call restored this compile's own set, so the relations used in the list must be
  // added by hand.
  RelationSetAdd(UsedRelations, nestedUsed);
  EmitByte(Code, kCodeEmbedded);
  AppendCodeBlock(Code, nested);
  Position = closing;
}

}  // namespace qlb
