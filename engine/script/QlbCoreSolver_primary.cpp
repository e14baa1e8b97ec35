// The operand level of the interpreter: one token at CodePos and everything
// that belongs to it (literals, variables, columns, link paths, array
// elements, parentheses, signs, built-in calls, statements, member chains),
// and the readers of code bytes and arguments that every dispatcher uses.
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbResWords.h"
#include "script/QlbText.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Short column type names for the detail of a column type mismatch, by
// column type code.
constexpr std::u16string_view kShortColumnTypeNames[] = {
    u"Char", u"String", u"Int16", u"Float", u"Byte",     u"Boolean",    u"Date",  u"Memo",
    u"Enum", u"RecordId", u"Link", u"Blob", u"Relation", u"Time",       u"",      u"",
    u"LongInt", u"DateTime", u"WideString", u"WideMemo", u"Int64", u"Guid", u""};

// A code outside the table, negative ones included, gives an empty name instead of reading past
// the array; code 16 gives LongInt.
std::u16string_view ShortColumnTypeName(int32_t type) {
  return type >= 0 && type < static_cast<int32_t>(std::size(kShortColumnTypeNames)) ? kShortColumnTypeNames[type]
                                                                                     : std::u16string_view();
}

// Counts the operand levels in use; where the stack bounds are unknown the
// count is the guard.
class TDepth {
 public:
  // Raises the counter for as long as the object lives, so an early return or an exception lowers
  // it again. The same class counts operand levels in RunInterpreter and argument sets in
  // CallValueHandler. Copying is deleted because a copy would lower the count a second time.
  explicit TDepth(int32_t& depth) : depth_(depth) { ++depth_; }
  ~TDepth() { --depth_; }
  TDepth(const TDepth&) = delete;
  TDepth& operator=(const TDepth&) = delete;

 private:
  int32_t& depth_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Code readers.

uint8_t TQlbCoreSolver::PeekOperator(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Despite the name, a matching byte is consumed; without a match CodePos stays and 0 comes back.
  // Zero never matches, so a caller with fewer than four operators can pass 0 for the rest.
  if (AtEnd()) return 0;
  // An error of -1 does not stop the reading of operators, while every other nonzero error does.
  if (CurrentError != 0 && CurrentError != -1) return 0;
  const uint8_t byte = CodeByte(CodePos);
  if (byte == 0 || (byte != a && byte != b && byte != c && byte != d)) return 0;
  ++CodePos;
  return byte;
}

// Reads two bytes at CodePos. When they are not there, CodePos is set one past the last byte as
// well, so the levels above find no more code to read after the failure.
uint16_t TQlbCoreSolver::ReadCodeWord() {
  size_t position = static_cast<size_t>(CodePos);
  uint16_t value = 0;
  if (ReadCodeU16(CurrentCode, position, value) < 0) {
    Fail(kMsgExpressionNotComplete);
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
    return 0;
  }
  CodePos = static_cast<int32_t>(position);
  return value;
}

// CodePos moves only when the byte matches, so a caller can try one byte after another at the same
// place.
bool TQlbCoreSolver::AcceptCodeByte(uint8_t b) {
  if (!NextCodeByteIs(b)) return false;
  ++CodePos;
  return true;
}

// The missing byte itself becomes the detail of the message, so a missing ")" is reported by that
// character.
bool TQlbCoreSolver::ExpectByte(uint8_t b) {
  if (AcceptCodeByte(b)) return true;
  Fail(kMsgExpected, std::u16string(1, static_cast<char16_t>(b)));
  return false;
}

// Same test as ExpectByte, but a missing byte is reported as a lack of arguments, which suits the
// "(" that opens a call.
bool TQlbCoreSolver::ExpectArgumentByte(uint8_t b) {
  if (AcceptCodeByte(b)) return true;
  Fail(kMsgNotEnoughArguments);
  return false;
}

// Reads one byte as a number. At the end of the code it returns 0 with the error set and leaves
// CodePos alone, so callers must test HasError before they use the value.
uint8_t TQlbCoreSolver::ReadNumberByte() {
  if (AtEnd()) {
    Fail(kMsgExpressionNotComplete);
    return 0;
  }
  return CodeByte(CodePos++);
}

// ---------------------------------------------------------------------------
// Argument readers.

bool TQlbCoreSolver::ReadArgument(TQlbVariant& value, TEasyType type) {
  {
    // The pause object takes Halted and lives just for this block, so it covers the evaluation of
    // the argument and nothing after it.
    TOperandOnlyPause pause(Halted);
    EvalAdditive(value);
  }
  if (HasError()) return false;
  if (type == etAny) return true;
  if (value.Tag == type) return true;
  // The conversion writes back into the value it reads from, so the caller finds the argument in
  // its wanted type in the same record.
  if (TypesCompatible(type, value.Tag, StrictArithmetic()) &&
      qlb::ConvertEasyValue(*this, value, value, type, StrictArithmetic()) >= 0) {
    return true;
  }
  // A conversion that was tried may have left its own error. It is cleared so that the mismatch is
  // reported, with the given type before the arrow and the wanted one after it.
  CurrentError = 0;
  Fail(kMsgTypeMismatch, EasyTypeToStr(value.Tag) + u"->" + EasyTypeToStr(type));
  return false;
}

// The argument lands in p.Operand, which the readers below use too. A caller must take the value
// out before it reads the next argument.
bool TQlbCoreSolver::ReadFirstArgument(TPrimary& p, TEasyType type) {
  return ExpectArgumentByte(kCodeOpenParen) && ReadArgument(p.Operand, type);
}

// Without a comma this returns false and sets no error, which means the optional argument was left
// out. A failed argument also returns false, but with the error set, so HasError tells the two
// apart.
bool TQlbCoreSolver::ReadNextArgument(TPrimary& p, TEasyType type) {
  if (HasError() || !AcceptCodeByte(kCodeComma)) return false;
  return ReadArgument(p.Operand, type);
}

// For an argument that must be there: a missing comma is an error here, unlike in
// ReadNextArgument.
bool TQlbCoreSolver::ReadCommaArgument(TPrimary& p, TEasyType type) {
  return ExpectByte(kCodeComma) && ReadArgument(p.Operand, type);
}

// After an error CodePos may stand anywhere, so the closing parenthesis is looked for only while
// the run is still without one.
void TQlbCoreSolver::CloseArguments() {
  if (!HasError()) ExpectByte(kCodeCloseParen);
}

// The fallback comes back for an argument left out and also for one that failed; in the second
// case the error stays set. The substring s[3] gets its count of 1 this way.
int64_t TQlbCoreSolver::ReadNextIntegerOr(TPrimary& p, int64_t fallback) {
  return ReadNextArgument(p, etInteger) ? p.Operand.PayloadInt64() : fallback;
}

std::u16string TQlbCoreSolver::ReadNextStringOr(TPrimary& p, std::u16string_view fallback) {
  return ReadNextArgument(p, etString) ? p.Operand.Text : std::u16string(fallback);
}

// An empty string counts as given and yields the zero character with true. When the argument is
// left out, c keeps what the caller put there.
bool TQlbCoreSolver::ReadNextChar(TPrimary& p, char16_t& c) {
  if (!ReadNextArgument(p, etString)) return false;
  c = p.Operand.Text.empty() ? u'\0' : p.Operand.Text[0];
  return true;
}

// Reads "[", count indexes separated by commas, and "]". The count comes from the code, so the
// loop also stops at the size of the span. With a count of 0 the closing bracket must follow at
// once.
bool TQlbCoreSolver::ReadArrayIndexes(TPrimary& p, uint8_t count, std::span<int32_t> indexes) {
  if (!ExpectByte(kCodeOpenBracket)) return false;
  uint8_t read = 0;
  if (count > 0 && ReadArgument(p.Operand, etInteger)) indexes[read++] = static_cast<int32_t>(p.Operand.PayloadInt64());
  while (read < count && read < indexes.size() && ReadNextArgument(p, etInteger)) {
    indexes[read++] = static_cast<int32_t>(p.Operand.PayloadInt64());
  }
  // Reached with too few indexes, for example one index where the count says 2, or with a count
  // larger than the span can hold. Nothing after this point may rely on the missing entries.
  if (read < count) {
    Fail(kMsgExpected, u",");
    return false;
  }
  return ExpectByte(kCodeCloseBracket);
}

int64_t TQlbCoreSolver::RoundOperandToInt64(const TQlbVariant& operand) {
  const double value = operand.Tag == etReal ? operand.PayloadDouble() : static_cast<double>(operand.PayloadInt64());
  // This has to come first: both range tests below are false for a NaN, and casting one to an
  // integer is undefined.
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the 64-bit range.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The lower bound, -2^63, is itself a double and a valid integer, so only values below it are
  // clamped, whereas the upper test includes its bound.
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::nearbyint(value));
}

// Gives a value of the right type where nothing is evaluated, so that the surrounding expression
// still has a type to work with. Types without a case here leave the result as it was.
void TQlbCoreSolver::SetTypePlaceholder(TQlbVariant& result, TEasyType type) {
  switch (type) {
    case etInteger:
    case etBit: QlbVarSetInteger(result, false, 9999); break;
    case etReal: QlbVarSetRaw(result, false, etReal, std::bit_cast<uint64_t>(99999999.99999999)); break;
    case etString: QlbVarSetString(result, u"<DEFAULT>", false); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// The operand level.

bool TQlbCoreSolver::ResourcesShort() {
  // Asked before each operand level and, unless the caller has already checked, before a run of
  // plain steps. Both leave their work undone when it returns true.
  const int32_t room = FreeStackAvailable();
  if (room < kStackReserve || FreeMemoryAvailable() < kMemoryReserve) return true;
  // Where the thread's stack bounds are unknown only the depth guards.
  return room == kStackRoomUnknown && depth_ > kDepthCap;
}

// Evaluates one operand with the substring and members that follow it. Parentheses, signs and
// arguments come back here through DispatchToken, so the nesting of the code becomes nesting of
// this call.
void TQlbCoreSolver::RunInterpreter(TQlbVariant& result) {
  // Tested before any byte is read, so deeply nested code ends in an error while there is still
  // stack to report it. Moving CodePos past the end keeps the outer levels from reading on.
  if (ResourcesShort()) {
    Fail(kMsgExpressionTooLong);
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
    return;
  }
  if (AtEnd()) {
    Fail(kMsgExpressionNotComplete);
    return;
  }
  TDepth depth(depth_);
  TStoredCodeBudget::ChargeStep();
  QlbVarClear(result);
  TPrimary p(result);
  // A chain may begin without a variable in front: a property or method as the first token then
  // belongs to the object of the run. With no valid object p.Object is null, and those tokens fail
  // with kMsgObjectNeeded.
  if (frame_->ObjectHandle != 0 && objects_.IsValidHandle(frame_->ObjectHandle)) {
    QlbVarSetObject(p.Object, objects_.ObjectClassId(frame_->ObjectHandle), frame_->ObjectHandle, false);
  } else {
    QlbVarSetNull(p.Object);
  }

  // Each round handles one token. A further round follows only when a member token comes next and
  // the result can carry members.
  for (;;) {
    // CodePos is already behind the token when it is dispatched, so every reader starts at the
    // first byte that belongs to the token.
    const uint8_t token = CodeByte(CodePos++);
    DispatchToken(p, token);

    // Substring.
    if (!HasError() && p.Result.Tag == etString && NextCodeByteIs(kCodeOpenBracket)) {
      ++CodePos;
      if (ReadArgument(p.Operand, etInteger)) {
        const int64_t index = p.Operand.PayloadInt64();
        const int64_t count = ReadNextIntegerOr(p, 1);
        if (ExpectByte(kCodeCloseBracket)) {
          const std::u16string& text = p.Result.Text;
          const int64_t size = static_cast<int64_t>(text.size());
          // Positions in the text count from 1, and a lower index is raised to 1 without
          // shortening the count: on "abcdef", [0,2] gives "ab".
          const int64_t from = std::max<int64_t>(index, 1);
          std::u16string part;
          // A start behind the text or a count of 0 or less gives an empty string. The test on
          // from is needed because substr throws for a start past the end; a count that is too
          // long is cut, so [5,4] on "abcdef" gives "ef".
          if (from <= size && count > 0) part = text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count));
          p.Result.Text = std::move(part);
        }
      }
    }

    // Member chain.
    if (HasError() || !NextCodeByteIs(kCodeMember) || !Chainable(p, token)) break;
    ++CodePos;
    // The result so far becomes the object the next token works on, which is how a chain walks
    // from one member to the next.
    p.Object = p.Result;
    // The loop reads a byte without asking whether there is one, so a chain that breaks off after
    // the member token must end here.
    if (AtEnd()) {
      Fail(kMsgExpressionNotComplete);
      break;
    }
  }
}

// The token matters as well as the value: a result of the listed tokens can carry members, but the
// same value out of parentheses or a built-in cannot.
bool TQlbCoreSolver::Chainable(const TPrimary& p, uint8_t token) const {
  const bool object = IsObjectType(p.Result.Tag) || p.Result.Tag == etOleObject;
  switch (token) {
    case kCodeVariable:
    case kCodeVariableAlt: return object;
    case kCodeScriptProcedure:
    case kCodeProperty:
    case kCodeMethod: return IsObjectType(p.Result.Tag);
    // While nothing is evaluated, an automation member may be followed by another whatever its
    // result is tagged, so the rest of the chain is still read.
    case kCodeAutomationMember: return p.Result.Tag == etOleObject || !frame_->Evaluate;
    default: return false;
  }
}

// Works on a copy of CodePos and stores it back once the whole literal has been read. The case
// labels here must match those that DispatchToken sends on.
void TQlbCoreSolver::ReadLiteral(TPrimary& p, uint8_t token) {
  size_t position = static_cast<size_t>(CodePos);
  TQlbResult r = 0;
  switch (token) {
    case kCodeReal: {
      double value = 0;
      r = ReadCodeF64(CurrentCode, position, value);
      if (r == 0) QlbVarSetRaw(p.Result, false, etReal, std::bit_cast<uint64_t>(value));
      break;
    }
    case kCodeString: {
      uint16_t count = 0;
      r = ReadCodeU16(CurrentCode, position, count);
      // The position is 1-based and stands on the first character byte, so the last one is at
      // position + 2 * count - 1. With position 4 and count 3 the text takes bytes 4 to 9, and
      // shorter code is refused before the text is sized.
      if (r == 0 && position + 2 * size_t{count} - 1 > CurrentCode.size()) r = -kMsgExpressionNotComplete;
      if (r == 0) {
        p.Result.Tag = etString;
        p.Result.Text.resize(count);
        // Subtracting 1 turns the 1-based position into an offset; each character takes two bytes.
        const auto* bytes = reinterpret_cast<const uint8_t*>(CurrentCode.data()) + position - 1;
        for (size_t i = 0; i < count; ++i) p.Result.Text[i] = TvrMemory::GetWord(bytes, 2 * i);
        position += 2 * size_t{count};
      }
      break;
    }
    case kCodeInt64: {
      int64_t value = 0;
      r = ReadCodeI64(CurrentCode, position, value);
      if (r == 0) QlbVarSetInteger(p.Result, false, value);
      break;
    }
    case kCodeInt16: {
      uint16_t value = 0;
      r = ReadCodeU16(CurrentCode, position, value);
      // The word is taken as unsigned, so the bytes FF FF give 65,535. The 8-bit literal works
      // alike, and a negative small number needs the minus token in front.
      if (r == 0) QlbVarSetInteger(p.Result, false, value);
      break;
    }
    case kCodeInt8: {
      uint8_t value = 0;
      r = ReadCodeU8(CurrentCode, position, value);
      if (r == 0) QlbVarSetInteger(p.Result, false, value);
      break;
    }
    case kCodeTableRef: {
      uint8_t table = 0;
      r = ReadCodeU8(CurrentCode, position, table);
      // For a refused table neither the value nor the level is set, yet CodePos still moves past
      // the byte below.
      if (r == 0 && !RefusesTable(table)) {
        QlbVarSetInteger(p.Result, false, table);
        RaiseLevel(LevelOfTable(table));
      }
      break;
    }
    case kCodeAtName: {
      // The two bytes are read only to get past them; the value is an empty string whatever they
      // hold.
      uint16_t ignored = 0;
      r = ReadCodeU16(CurrentCode, position, ignored);
      if (r == 0) QlbVarSetString(p.Result, u"", false);
      break;
    }
    case kCodeTime: {
      int64_t ticks = 0;
      r = ReadCodeI64(CurrentCode, position, ticks);
      if (r == 0) QlbVarSetTime(p.Result, ticks);
      break;
    }
    case kCodeDate: {
      uint32_t packed = 0;
      r = ReadCodeU32(CurrentCode, position, packed);
      if (r == 0) QlbVarSetDate(p.Result, PackedToDayNumber(static_cast<int32_t>(packed)));
      break;
    }
    case kCodeDateTime: {
      uint32_t packed = 0;
      uint32_t ms = 0;
      r = ReadCodeU32(CurrentCode, position, packed);
      // The second half is read only when the first succeeded, so the error of the first read is
      // not overwritten.
      if (r == 0) r = ReadCodeU32(CurrentCode, position, ms);
      if (r == 0) QlbVarSetDateTime(p.Result, TQlbTimeStamp{static_cast<int32_t>(packed), static_cast<int32_t>(ms)});
      break;
    }
    default: break;
  }
  // The code readers return an error as a negative number, while Fail takes it as a positive one.
  if (r < 0) {
    Fail(static_cast<int16_t>(-r));
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
    return;
  }
  CodePos = static_cast<int32_t>(position);
}

// Every case takes the bytes that belong to its token and leaves its value in p.Result, or sets an
// error. A new token needs a case here, and one in Chainable if members may follow it.
void TQlbCoreSolver::DispatchToken(TPrimary& p, uint8_t token) {
  switch (token) {
    case kCodeOpenParen: {
      {
        TOperandOnlyPause pause(Halted);
        EvalAdditive(p.Operand);
      }
      CloseArguments();
      // The inner value was built in p.Operand and is swapped over, which spares a copy of its
      // text.
      std::swap(p.Result, p.Operand);
      return;
    }
    // A leading plus checks no type, so it lets a string through unchanged, unlike the minus
    // below.
    case kCodePlus: RunInterpreter(p.Operand), std::swap(p.Result, p.Operand); return;
    case kCodeMinus: {
      // The sign takes one operand and not a whole sum, so it binds tighter than the operators:
      // -2*3 is read as (-2)*3. A substring or member chain after the operand is applied before
      // the sign.
      RunInterpreter(p.Operand);
      std::swap(p.Result, p.Operand);
      if (HasError()) return;
      if (p.Result.Tag == etReal) {
        QlbVarSetRaw(p.Result, false, etReal, std::bit_cast<uint64_t>(-p.Result.PayloadDouble()));
      } else if (p.Result.Tag == etInteger) {
        // Two's complement: the smallest integer stays itself.
        QlbVarSetInteger(p.Result, false, static_cast<int64_t>(0 - static_cast<uint64_t>(p.Result.PayloadInt64())));
      } else {
        Fail(kMsgOperatorNotAllowed, u"- & " + EasyTypeToStr(p.Result.Tag));
      }
      return;
    }
    case kCodeNull: QlbVarSetNull(p.Result); return;
    case kCodeReal:
    case kCodeString:
    case kCodeInt64:
    case kCodeInt16:
    case kCodeInt8:
    case kCodeTableRef:
    case kCodeAtName:
    case kCodeTime:
    case kCodeDate:
    case kCodeDateTime: ReadLiteral(p, token); return;
    case kCodeVariable:
    case kCodeVariableAlt: {
      const uint16_t number = ReadCodeWord();
      if (!HasError()) ReadVariable(p, number);
      return;
    }
    case kCodeProperty: {
      const uint16_t member = ReadCodeWord();
      if (HasError()) return;
      if (QlbVarIsNull(p.Object)) {
        Fail(kMsgObjectNeeded);
        return;
      }
      // This only looks ahead and leaves the assign byte in place. At least one byte must follow
      // it: an assign byte that is the last of the code makes this a read, 233, and not a write,
      // 234.
      const bool assignment = NextCodeByteIs(kCodeAssign) && CodePos + 1 <= static_cast<int32_t>(CurrentCode.size());
      CallProcedure(p, assignment ? 234 : 233, member);
      return;
    }
    case kCodeMethod: {
      const uint16_t member = ReadCodeWord();
      if (HasError()) return;
      if (QlbVarIsNull(p.Object)) {
        Fail(kMsgObjectNeeded);
        return;
      }
      CallProcedure(p, 235, member);
      return;
    }
    case kCodeAutomationMember:
      if (p.Object.Tag == etOleObject || p.Object.Tag == etAny) {
        CallOleMember(p);
      } else {
        Fail(kMsgObjectNeeded);
      }
      return;
    case kCodeColumn: ReadColumn(p); return;
    case kCodeDateFunctions:
    case kCodeStringFunctions:
    case kCodeNumericFunctions:
    case kCodeTableFunctions:
    case kCodeTextFileFunctions:
    case kCodeSearchFunctions:
    case kCodeMiscFunctions:
    case kCodeFontFunctions: CallBuiltin(p, token); return;
    case kCodePrint:
    case kCodeAll:
    case kCodeChoice:
    case kCodeChoiceCheck:
    case kCodeNLoop:
    case kCodeSel:
    case kCodeLink:
    case kCodeExists:
    case kCodeCountRecs:
    case kCodeLinkSum:
    case kCodeExecMacro:
    case kCodeFields: RunStatement(p, token); return;
    case kCodeModuleProcedure: {
      const uint16_t number = ReadCodeWord();
      if (!HasError()) CallScriptProcedure(p, number);
      return;
    }
    case kCodeEmbedded: {
      size_t position = static_cast<size_t>(CodePos);
      std::string bytes;
      // The block is turned into a string and is not run here.
      if (ReadCodeBlock(CurrentCode, position, bytes) < 0) {
        Fail(kMsgExpressionNotComplete);
        CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
        return;
      }
      CodePos = static_cast<int32_t>(position);
      QlbVarSetString(p.Result, AnsiToWide(bytes), false);
      MarkUndetermined();
      return;
    }
    case kCodeLibraryProcedure:
    case kCodeScriptProcedure: {
      const uint16_t number = ReadCodeWord();
      if (!HasError()) CallProcedure(p, token, number);
      return;
    }
    case kCodeArrayElement: ReadArrayElement(p); return;
    case kCodeLinkPath: ReadLinkPath(p); return;
    default: Fail(kMsgTokenNotAllowed, std::u16string(1, static_cast<char16_t>(token))); return;
  }
}

// Handles both reading and assigning. An assignment has the assigned value as its own result, so a
// second assignment can stand on the right: with a := b := 3, b is set first and a then gets 3.
void TQlbCoreSolver::ReadVariable(TPrimary& p, uint16_t number) {
  TQlbVariables& variables = Variables();
  if (NextCodeByteIs(kCodeAssign)) {
    ++CodePos;
    // Refused before the right side is read, so an assignment to a constant does not evaluate it.
    if (variables.IsConstant(number)) {
      Fail(kMsgCannotAssignToConstant);
      return;
    }
    {
      TOperandOnlyPause pause(Halted);
      EvalAdditive(p.Operand);
    }
    if (!HasError() && p.Operand.Tag == etEmpty) Fail(kMsgNoValue);
    // With TrapErrors on, the variable is set even after a failed right side, unless the copy was
    // stopped. SetVariable gets the error by reference, and what it leaves there becomes the error
    // of the run.
    if (!HasError() || (TrapErrors && !Session().CopyStopped)) {
      int16_t error = CurrentError;
      SetVariable(number, p.Operand, error);
      CurrentError = error;
    }
    p.Result = p.Operand;
    return;
  }
  int32_t level = 0;
  // A negative result is an error, a positive one marks the run undetermined, and so does a level
  // above 0.
  const TQlbResult r = variables.Evaluate(number, CurrentMode, level, p.Result);
  if (r < 0) {
    Fail(static_cast<int16_t>(-r));
    return;
  }
  if (r > 0) MarkUndetermined();
  RaiseLevel(static_cast<uint16_t>(level));
  if (level > 0) MarkUndetermined();
}

// The token is followed by one byte for the slot and two for the column. The slot must be known to
// be open before its accessor is fetched, and a refused table ends the read before any field is
// touched.
void TQlbCoreSolver::ReadColumn(TPrimary& p) {
  size_t position = static_cast<size_t>(CodePos);
  uint8_t slot = 0;
  uint16_t column = 0;
  if (ReadCodeU8(CurrentCode, position, slot) < 0 || ReadCodeU16(CurrentCode, position, column) < 0) {
    Fail(kMsgExpressionNotComplete);
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
    return;
  }
  CodePos = static_cast<int32_t>(position);
  if (!IsSlotOpen(slot)) {
    Fail(kMsgInvalidTableName);
    return;
  }
  if (RefusesTable(slot)) return;
  RaiseLevel(LevelOfTable(slot));
  TQlbAccessor* accessor = AccessorOf(slot);
  TQlbRelation& relation = accessor->Relation();
  const TQlbColumnType type = relation.GetColumnType(column);
  if (NextCodeByteIs(kCodeAssign)) {
    ++CodePos;
    EvalAdditive(p.Result);
    if (HasError()) return;
    // Checked even when nothing is evaluated, so a wrong type shows up without a write.
    if (!relation.CanConvert(type, p.Result.Tag)) {
      Fail(kMsgTypeMismatch,
           EasyTypeToStr(p.Result.Tag) + u" -> " + std::u16string(ShortColumnTypeName(static_cast<int32_t>(type))));
      return;
    }
    // The value is written only in an evaluating run; otherwise the assignment has merely been
    // read and checked.
    if (frame_->Evaluate) {
      const TQlbResult r = accessor->SetFieldValue(column, p.Result);
      if (r < 0) {
        // For an unknown identifier the detail is the text of the value that was to be stored.
        Fail(static_cast<int16_t>(-r), -r == kMsgUnknownIdentifier ? AnsiToWide(QlbVarToText(p.Result)) : u"");
      }
    }
    return;
  }
  const TQlbResult r = accessor->GetFieldFromKey(CurrentMode, column, p.Result);
  if (r < 0) {
    Fail(static_cast<int16_t>(-r));
    return;
  }
  // Outside strict arithmetic an absent value becomes the default of the column's type.
  // ReadPlainColumn applies the same rule, and the two must stay alike or plain code would give
  // other results than this path.
  if (!StrictArithmetic() && p.Result.Tag == etNothing) {
    QlbVarSetDefault(p.Result, ColumnTypeToEasyType(static_cast<int32_t>(type)));
  }
}

void TQlbCoreSolver::ReadLinkPath(TPrimary& p) {
  uint8_t count = 0;
  if (!AtEnd()) count = CodeByte(CodePos);
  // The count byte is followed by one 3-byte entry for each link and one more: a count of 2 means
  // 9 bytes. With CodePos 4 on the count, the path fills bytes 5 to 13, and CodePos ends on 14.
  const size_t bytes = 3 * (size_t{count} + 1);
  if (AtEnd() || static_cast<size_t>(CodePos) + bytes > CurrentCode.size()) {
    Fail(kMsgExpressionNotComplete);
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
    return;
  }
  // CodePos is 1-based, so used as an offset it points just behind the count byte, at the first
  // entry.
  const auto* path = reinterpret_cast<const uint8_t*>(CurrentCode.data()) + CodePos;
  CodePos += static_cast<int32_t>(1 + bytes);
  // Every step reads a record: a linked table is another table.
  for (size_t step = 0; step <= count; ++step) {
    // All tables of the path are tested before the first link is followed, so a refusal in a later
    // step leaves no earlier record read.
    if (RefusesTable(path[3 * step])) return;
  }
  RaiseLevel(LevelOfTable(path[0]));
  MarkUndetermined();
  TQlbLinkKey key;
  uint16_t column = 0;
  uint16_t table = 0;
  // Fills in the key, the column and the table at the end of the path. The table stays 0 when it
  // was not named, and then there is no accessor to put back.
  const int16_t r = FollowLinkPath(std::span<const uint8_t>(path, bytes), count, key, column, table);
  // A relation that cannot be followed is a missing target too.
  int16_t error = r == -1 ? static_cast<int16_t>(kMsgRecordNotFound) : static_cast<int16_t>(r < 0 ? -r : 0);
  // FollowLinkPath leaves the position of the last table's default accessor
  // saved whenever it names that table; it is put back on every way out.
  TQlbAccessor* last = table != 0 ? Session().DefaultAccessor(table) : nullptr;
  // Restore clears the pointer, so the early call in the assignment branch and the destructor
  // together put the position back once.
  struct TPositionKeeper {
    TQlbAccessor* Accessor;
    void Restore() {
      if (Accessor != nullptr) Accessor->RestorePosition();
      Accessor = nullptr;
    }
    ~TPositionKeeper() { Restore(); }
  } keeper{last};

  if (NextCodeByteIs(kCodeAssign)) {
    ++CodePos;
    // Where nothing is evaluated no record will be written, so a missing target is no obstacle to
    // checking the right side.
    if (!frame_->Evaluate && error == kMsgRecordNotFound) error = 0;
    if (error != 0) {
      Fail(error);
      return;
    }
    // The right side may read the same table through its default accessor, so the position must be
    // back before it is evaluated. The write below does not depend on the position: it finds its
    // target by key.RecordNo.
    keeper.Restore();
    EvalAdditive(p.Result);
    if (HasError() || !frame_->Evaluate) return;
    const int16_t w = SetFieldValueAt(table, column, key.RecordNo, p.Result);
    if (w < 0) Fail(static_cast<int16_t>(-w));
    return;
  }
  // A missing record is the one error that passes here on a read; it ends as a null value below.
  if (error != 0 && error != kMsgRecordNotFound) {
    Fail(error);
    return;
  }
  if (error == 0 && last != nullptr) {
    // Reads while the accessor still stands on the record the path led to; the keeper moves it
    // back when the method returns.
    const TQlbResult g = last->GetFieldFromKey(CurrentMode, column, p.Result);
    if (g < 0) {
      Fail(static_cast<int16_t>(-g));
      return;
    }
  } else {
    QlbVarSetNull(p.Result);
  }
  // A broken link reads as null, or as zero of the column's type.
  if (!StrictArithmetic() && p.Result.Tag == etNothing && last != nullptr) {
    QlbVarSetDefault(p.Result, ColumnTypeToEasyType(static_cast<int32_t>(last->Relation().GetColumnType(column))));
  }
}

// The token is followed by the number of the array, the count of indexes and the indexes in
// brackets. The indexes are read before the array is looked up, and an assignment evaluates them
// before its right side.
void TQlbCoreSolver::ReadArrayElement(TPrimary& p) {
  const uint16_t number = ReadCodeWord();
  const uint8_t count = ReadNumberByte();
  if (HasError()) return;
  std::array<int32_t, kMaxArrayDimensions> indexes{};
  if (!ReadArrayIndexes(p, count, std::span<int32_t>(indexes))) return;
  TQlbArrayVariable* array = Variables().ArrayVariable(number);
  if (array == nullptr) {
    Fail(kMsgArrayVariableExpected);
    return;
  }
  const std::span<const int32_t> used(indexes.data(), std::min<size_t>(count, indexes.size()));
  if (NextCodeByteIs(kCodeAssign)) {
    ++CodePos;
    {
      TOperandOnlyPause pause(Halted);
      EvalAdditive(p.Operand);
    }
    // Unlike a column, an array element has its type checked only in an evaluating run.
    // SkipTypeCheck leaves the decision to SetElement.
    if (!HasError() && frame_->Evaluate) {
      if (!SkipTypeCheck && !TypesCompatible(array->Type(), p.Operand.Tag, StrictArithmetic())) {
        Fail(kMsgTypeMismatch, EasyTypeToStr(p.Operand.Tag) + u" -> " + EasyTypeToStr(array->Type()));
      } else {
        const TQlbResult r = array->SetElement(used, p.Operand);
        if (r < 0) Fail(static_cast<int16_t>(-r));
      }
    }
    // A trapped error is recorded and cleared, so the run goes on after the failed assignment, and
    // the right side is still the result.
    if (HasError() && TrapErrors) {
      RecordError(CurrentError, WideToAnsi(ErrorText()));
      CurrentError = 0;
    }
    p.Result = p.Operand;
    return;
  }
  // Indexes may be placeholders too when nothing is evaluated. In a[b[1]] with an integer array b
  // the inner element reads as 9999, so the array must not be asked for that element.
  if (!frame_->Evaluate) {
    SetTypePlaceholder(p.Result, array->Type());
    return;
  }
  const TQlbResult r = array->GetElement(used, p.Result);
  if (r < 0) Fail(static_cast<int16_t>(-r));
}

// The one gate of code from a table file: a built-in or statement whose
// catalogue row is of class 3 (it reaches files, folders, records, the
// environment, programs, or runs text as code) only has its code read as the
// checker reads it, computing and changing nothing, and the call is refused
// with 34.
bool TQlbCoreSolver::RefusedToStoredCode(uint8_t category, uint8_t number) {
  // A built-in without a catalogue row is not refused.
  const TQlbResWord* row = FindBuiltinRow(category, number);
  return row != nullptr && row->UsageClass == kUsageProcedure;
}

// acts tells whether the call would have an effect; if not, it runs unhindered even for stored
// code. run gets false when the call is refused, and true otherwise.
template <typename TRun>
void TQlbCoreSolver::RunGated(uint8_t category, uint8_t number, bool acts, TRun run) {
  if (acts && StoredCodeRefused()) {
    if (RefusedToStoredCode(category, number)) {
      // Puts both values back on every way out, an exception included. They must be captured
      // before the lines below change them, or the rest of the run would stay in checking.
      struct TKeeper {
        bool& Evaluate;
        uint8_t& Mode;
        bool WasEvaluate;
        uint8_t WasMode;
        ~TKeeper() {
          Evaluate = WasEvaluate;
          Mode = WasMode;
        }
      } keeper{frame_->Evaluate, CurrentMode, frame_->Evaluate, CurrentMode};
      frame_->Evaluate = false;
      // The record statements act in mode 3 whether or not values are kept.
      if (category == 0) CurrentMode = kCheckMode;
      // The refused call is still run through once, so that its arguments are consumed.
      run(false);
      // The built-in is named, not another table an argument would reach.
      if (CurrentError == kMsgOperationNotPermitted) CurrentError = 0;
      Fail(kMsgOperationNotPermitted, AnsiToWide(GetBuiltinName(category, number)));
      return;
    }
  }
  run(true);
}

void TQlbCoreSolver::CallBuiltin(TPrimary& p, uint8_t category) {
  const uint8_t number = ReadNumberByte();
  if (HasError()) return;
  // The flag from the gate is ignored because a refusal has already switched frame_->Evaluate off,
  // which is what the handlers are given to go by.
  RunGated(category, number, frame_->Evaluate, [&](bool) {
    const TQlbBuiltinHandler* handler = FindBuiltinHandler(category, number);
    // In these three categories an unknown number is passed over without an error and leaves the
    // result as it is. The others try the fallback of their category, and fail if there is none.
    if (handler == nullptr) {
      switch (category) {
        case kCodeDateFunctions:
        case kCodeSearchFunctions:
        case kCodeMiscFunctions: return;
        default: break;
      }
      handler = FindBuiltinFallback(category);
    }
    if (handler == nullptr) {
      Fail(kMsgTokenNotAllowed, std::u16string(1, static_cast<char16_t>(category)));
    } else if (handler->Values != nullptr) {
      CallValueHandler(p, *handler, number);
    } else {
      // This kind of handler gets the solver and the operand state, and no argument has been read
      // for it. A value handler gets its arguments ready made from CallValueHandler.
      TQlbBuiltinCall call{*this, p, number};
      handler->Code(call);
    }
  });
}

namespace {

// What a kind letter reads: its type, and whether the call must give it.
struct TArgumentKind {
  // These defaults apply to each character that is not a known letter: it reads an optional
  // argument of any type.
  TEasyType Type = etAny;
  bool Required = false;
};
// An upper-case letter stands for an argument the call must give, the lower-case one for the same
// type as an option: "I" is a required integer and "i" an optional one.
constexpr std::array<TArgumentKind, 128> BuildArgumentKinds() {
  std::array<TArgumentKind, 128> kinds{};
  constexpr std::pair<char, TEasyType> kLetters[] = {{'I', etInteger}, {'R', etReal}, {'S', etString}, {'D', etDate},
                                                     {'T', etTime}, {'M', etDateTime}, {'A', etAny}};
  for (const auto& [letter, type] : kLetters) {
    kinds[static_cast<size_t>(letter)] = {type, true};
    kinds[static_cast<size_t>(letter - 'A' + 'a')] = {type, false};
  }
  return kinds;
}
constexpr std::array<TArgumentKind, 128> kArgumentKinds = BuildArgumentKinds();

// The services of the run a value built-in gets: the solver's, and no more.
class TValueContext final : public TQlbBuiltinContext {
 public:
  // Holds a reference to the solver, so it must not outlive it; CallValueHandler makes one for
  // each call on its own stack.
  explicit TValueContext(TQlbCoreSolver& solver) : s_(solver) {}

  void SetErrorText(std::u16string_view detail) override { s_.SetErrorText(detail); }
  bool StrictArithmetic() const override { return s_.StrictArithmetic(); }
  bool TypesCompatible(TEasyType wanted, TEasyType given, bool strict) override {
    return s_.TypesCompatible(wanted, given, strict);
  }
  TQlbResult ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                              bool strict) override {
    return s_.ConvertEasyValue(destination, source, target, strict);
  }

  void Fail(int16_t error, std::u16string_view detail) override { s_.Fail(error, detail); }
  // Hands out the solver's own error by reference, so what a handler writes here is at once the
  // error of the run.
  int16_t& ErrorWord() override { return s_.CurrentError; }

  TQlbLocalSession& Session() override { return s_.Session(); }
  TQlbServices& Services() override { return s_.Services(); }
  TQlbTextOwner TextOwner() override { return TQlbTextOwner{&s_.Engine(), s_.ContextIndex()}; }

  int32_t CurrentSlot() override { return s_.GetRelations().CurrentSlot(); }
  bool IsSlotOpen(uint16_t slot) override { return s_.IsSlotOpen(slot); }
  TQlbAccessor* AccessorOf(uint16_t slot) override { return s_.AccessorOf(slot); }

  bool FullEvaluation() override { return s_.CurrentMode == kFullEvaluationMode; }
  void SetHalted(bool halted) override { s_.Halted = halted; }
  void MarkChance() override {
    s_.RaiseLevel(1);
    s_.MarkUndetermined();
  }
  int16_t EvaluateText(std::u16string_view text, TQlbVariant& value) override;
  uint16_t CreateObject(TEasyType classId) override { return s_.CreateObject(classId); }
  bool StoredCodeRefused() override { return s_.StoredCodeRefused(); }

  std::u16string EnvironmentText(std::u16string_view name) override { return s_.GetEnvironmentText(name); }
  std::u16string CgiParameterText(std::u16string_view name) override { return s_.GetCgiParameterText(name); }
  void WriteCgiText(int kind, std::u16string_view text) override { s_.WriteCgiText(kind, text); }
  // Every hook value without a return of its own ends at InitFontHook.
  const TQlbTextHookFunction& TextHook(TQlbTextHook hook) override {
    switch (hook) {
      case TQlbTextHook::kGetPara: return s_.GetParaHook;
      case TQlbTextHook::kCompile: return s_.CompileHook;
      case TQlbTextHook::kInitFont: break;
    }
    return s_.InitFontHook;
  }
  // True means that a hook was there and has been called; what it leaves in the flag is not passed
  // on.
  bool SetPara(std::string_view text) override {
    if (!s_.SetParaHook) return false;
    int32_t flag = 1;
    s_.SetParaHook(0, 0, text, flag, 0);
    return true;
  }

 private:
  TQlbCoreSolver& s_;
};

// The text compiled as a condition of the current table and run nested in
// the current run, in its mode and for its object.
int16_t TValueContext::EvaluateText(std::u16string_view text, TQlbVariant& value) {
  const auto slot = static_cast<uint16_t>(s_.GetRelations().CurrentSlot());
  std::string code;
  TQlbRelationSet used{};
  // A text that does not compile gives its error back as a positive number, and nothing is run.
  const TQlbResult compiled = s_.Services().Coder()->CompileCondition(0, slot, code, used, text);
  if (compiled < 0) return static_cast<int16_t>(-compiled);
  // Code positions count from 1, so this is the first byte of the compiled text.
  int32_t position = 1;
  uint16_t level = 0;
  const int16_t error = s_.Execute(slot, code, position, s_.CurrentMode, value, level, s_.Frame().ObjectHandle);
  // The nested run collects its level in a variable of its own. It is passed on even after an
  // error, so the outer run never counts as less dependent than what it ran.
  s_.RaiseLevel(level);
  return error;
}

}  // namespace

// The one reader of a value built-in's arguments: "(", each argument
// evaluated once into its record and converted to its kind, ")"; then the
// handler with their values. An optional argument the call leaves out is
// absent.
void TQlbCoreSolver::CallValueHandler(TPrimary& p, const TQlbBuiltinHandler& handler, uint8_t number) {
  // One set of records a depth: a call in the arguments or one the handler
  // runs has its own, and each set is kept for the next call at its depth.
  if (static_cast<size_t>(argumentsInUse_) == arguments_.size()) arguments_.push_back(std::make_unique<TQlbArguments>());
  // The sets are held by pointer, so this reference stays good when a nested call makes the list
  // grow.
  TQlbArguments& args = *arguments_[static_cast<size_t>(argumentsInUse_)];
  // The depth is raised before the arguments are read. In f(g(1)) the outer call holds set 0 while
  // g, evaluated as its argument, takes set 1.
  TDepth inUse(argumentsInUse_);
  // The set still holds the values of the last call at this depth, which would otherwise show up
  // as arguments left out here.
  args.Clear();
  std::string_view kinds = handler.Kinds;
  // A leading "=" makes the first argument the result when a later one, or the closing
  // parenthesis, fails. With "=Si" the string is read after "(", the optional integer after ",",
  // and a failure at the integer returns the string.
  const bool firstIsValue = kinds.starts_with('=');
  if (firstIsValue) kinds.remove_prefix(1);
  for (size_t i = 0; i < kinds.size(); ++i) {
    // The mask keeps the index within the 128 entries of the table.
    const TArgumentKind kind = kArgumentKinds[static_cast<uint8_t>(kinds[i]) & 127];
    bool present = false;
    if (!ReadParameter(args.Record(i), i == 0 ? kCodeOpenParen : kCodeComma, kind.Required, kind.Type, present)) {
      // At i = 0 the first argument itself failed, so there is no value to give back.
      if (i > 0 && firstIsValue) QlbVarSetString(p.Result, args.Text(0), false);
      return;
    }
    if (present) args.MarkPresent(i);
  }
  // A built-in without argument kinds is written without parentheses, so none are looked for.
  if (!kinds.empty()) {
    CloseArguments();
    if (HasError()) {
      if (firstIsValue) QlbVarSetString(p.Result, args.Text(0), false);
      return;
    }
  }
  TValueContext context(*this);
  TQlbValueCall call{args, p.Result, context, number, frame_->Evaluate};
  // The handler is also called when nothing is evaluated; the flag in the call tells it so.
  handler.Values(call);
}

// Statements pass the gate as category 0 with their token as the number. Full evaluation mode
// counts as acting here even when Evaluate is off, which CallBuiltin does not do.
void TQlbCoreSolver::RunStatement(TPrimary& p, uint8_t token) {
  RunGated(0, token, frame_->Evaluate || CurrentMode == kFullEvaluationMode, [&](bool allowed) {
    switch (token) {
      case kCodePrint: RunPrint(p); return;
      case kCodeAll: RunAlles(p); return;
      case kCodeChoice: RunChoice(p); return;
      case kCodeChoiceCheck: RunAlternatives(p); return;
      case kCodeNLoop: RunNLoop(p); return;
      // The one statement that is told directly whether the gate let it through.
      case kCodeExecMacro: RunExecMacro(p, allowed); return;
      case kCodeFields: RunFields(p); return;
      default: RunRecordStatement(p, token); return;
    }
  });
}

}  // namespace qlb
