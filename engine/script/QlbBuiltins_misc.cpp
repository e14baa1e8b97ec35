// The miscellaneous functions (category 207) but the memo and blob ones.
// Most get their arguments as values; those that take an array variable, a
// column or a form told apart by its arguments' code (BitAnd, Note, Subst,
// Str, FSum, ExecProg) read their own. Work with effects happens only with
// the evaluate flag; without it a placeholder of the result type stands in.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbStream.h"
#include "foundation/vrMemory.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbDBaseSeam.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbMarkRel.h"
#include "script/QlbResWords.h"
#include "script/QlbText.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb::builtins {

namespace {

// The numbers of the functions that share a handler, which tells them apart.
enum : uint8_t {
  // A handler tests for some of its numbers and takes any other as its last case: in NTimes a
  // number that is neither 27 nor 35 gives the right part of the text.
  kFnNTimes = 27,
  kFnLeftStr = 35,
  kFnMarkRel = 47,
  kFnRelIndex = 48,
  kFnText2Clip = 61,
  kFnBitAnd = 68,
  kFnBitAndNot = 70,
  kFnCreateOleObject = 83,
  kFnBitShl = 86,
};

// The number of characters Note stores; the text it returns is not cut.
constexpr size_t kNoteLimit = 255;
// The number of characters of a program's name that ExecProg passes on.
constexpr size_t kArgumentTextLimit = 255;


// Shifts of 64 places and more leave nothing.
uint64_t ShiftLeft(uint64_t value, int64_t count) { return count < 0 || count > 63 ? 0 : value << count; }
// The range test must come first, because C++ leaves a shift by a negative count or by 64 and more
// undefined. The value is unsigned, so zeros move in from the left: the bits of -1 shifted right
// by 60 give 15.
uint64_t ShiftRight(uint64_t value, int64_t count) { return count < 0 || count > 63 ? 0 : value >> count; }

}  // namespace

// The solver has already evaluated the argument, so the expression's value and type are simply
// handed on.
void Calc(TQlbValueCall& call) { call.Result = call.Args.Value(0); }

// The test is on the type tag, not on the content: an Integer 0 or an empty String is defined and
// gives 0.
void IsUndef(TQlbValueCall& call) { SetInteger(call, call.Args.Value(0).Tag == etNothing ? 1 : 0); }

void TestBit(TQlbValueCall& call) {
  // Just the low 32 bits of the value can be tested.
  const uint32_t low = static_cast<uint32_t>(call.Args.Integer(0));
  // The mask takes the bit number modulo 32, which keeps the shift in range: 33 tests bit 1 and -1
  // tests bit 31. For the value 5, bit 2 gives 1 and bit 1 gives 0.
  SetInteger(call, (low >> (static_cast<uint64_t>(call.Args.Integer(1)) & 31)) & 1);
}

void ToHtml(TQlbValueCall& call) {
  // The charge is made before the encoder builds its text, and on the longest possible outcome:
  // 100 characters are charged as 600.
  const std::u16string_view text = call.Args.Text(0);
  // An encoded character takes up to six.
  TStoredCodeBudget::ChargeText(6 * static_cast<int64_t>(text.size()));
  SetString(call, HtmlEncodeWide(text, call.Args.Text(1)));
}

// Setter and getter in one. With a text argument it stores the note and returns the text; when no
// such argument can be read, it returns the stored note.
void Note(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  if (s.ReadFirstArgument(p, etString) && s.ExpectByte(kCodeCloseParen)) {
    // With SkipTypeCheck set the stored note stays as it was, though the call still returns its
    // argument.
    if (!s.SkipTypeCheck) s.Note = p.Operand.Text.substr(0, kNoteLimit);
    QlbVarSetString(result, p.Operand.Text, false);
    return;
  }
  // The attempt to read an argument has left an error that would stop the expression, so it is
  // cleared before the getter answers.
  s.CurrentError = 0;
  QlbVarSetString(result, s.Note, false);
}

// Serves three numbers in two forms: on two integers it combines their bits, on two whole arrays
// it runs a set operation. The form is chosen from the code ahead, before any argument is read.
void BitAnd(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  const uint8_t number = call.Number;
  TQlbVariant& result = p.Result;
  const bool evaluate = s.Frame().Evaluate;
  if (!s.ExpectByte(kCodeOpenParen)) return;
  // Looks ahead without consuming anything. An array's code byte and the bytes of its reference
  // take four places; an open bracket after them means a single element, which goes to the integer
  // form, and anything else means the array as a whole.
  const bool arrays = s.CodePos + 4 <= static_cast<int32_t>(s.CurrentCode.size()) &&
                      s.CodeByte(s.CodePos) == kCodeArrayElement && s.CodeByte(s.CodePos + 4) != kCodeOpenBracket;
  if (arrays) {
    uint16_t a = 0;
    uint16_t b = 0;
    if (!s.ReadArrayReference(a) || !s.ExpectByte(kCodeComma) || !s.ReadArrayReference(b)) return;
    s.CloseArguments();
    if (s.HasError()) return;
    if (evaluate) {
      // The letter follows the same split by number as the integer form below: 68 gives D, 70
      // gives F and any other number G.
      const char operation = number == kFnBitAnd ? 'D' : number == kFnBitAndNot ? 'F' : 'G';
      const int32_t r = LinkSetOperation(s.Variables(), operation, a, b);
      // A negative return is an error number with its sign turned, so -12 would be reported as
      // error 12.
      if (r < 0) {
        s.Fail(static_cast<int16_t>(-r));
        return;
      }
    }
    // Reached while only checking as well, so the array form has an Integer value in both passes.
    QlbVarSetInteger(result, false, 0);
    return;
  }
  if (!s.ReadArgument(p.Operand, etInteger)) return;
  // The first operand must be saved here, because the next read overwrites p.Operand.
  const uint64_t left = static_cast<uint64_t>(p.Operand.PayloadInt64());
  bool present = false;
  if (!s.ReadParameter(p.Operand, kCodeComma, true, etInteger, present)) return;
  const uint64_t r = static_cast<uint64_t>(p.Operand.PayloadInt64());
  s.CloseArguments();
  // 68 keeps the common bits, 70 removes the second operand's bits from the first, and any other
  // number unites them. For 12 and 10 that is 8, 4 and 14.
  const uint64_t value = number == kFnBitAnd ? left & r : number == kFnBitAndNot ? left & ~r : left | r;
  QlbVarSetInteger(result, false, static_cast<int64_t>(value));
}

void BitXor(TQlbValueCall& call) { SetInteger(call, call.Args.Integer(0) ^ call.Args.Integer(1)); }

// All 64 bits are turned, so 0 gives -1 and 5 gives -6.
void BitNot(TQlbValueCall& call) { SetInteger(call, ~call.Args.Integer(0)); }

void BitShl(TQlbValueCall& call) {
  // Taken as unsigned, so a right shift of a negative number does not carry its sign along.
  const uint64_t value = static_cast<uint64_t>(call.Args.Integer(0));
  // A left-out count shifts by one place.
  const int64_t n = call.Args.Integer(1, 1);
  SetInteger(call, static_cast<int64_t>(call.Number == kFnBitShl ? ShiftLeft(value, n) : ShiftRight(value, n)));
}

void FileNo(TQlbValueCall& call) { SetInteger(call, call.Context.CurrentSlot()); }

// A negative slot number from the session is raised to 0.
void MaxFile(TQlbValueCall& call) { SetInteger(call, std::max(call.Context.Session().HighestRelationSlot(), 0)); }

void FindTable(TQlbValueCall& call) {
  SetInteger(call, call.Context.Session().RelationNumberByName(WideToAnsi(call.Args.Text(0))));
}

void UserNo(TQlbValueCall& call) { SetInteger(call, call.Context.Services().SessionNumber()); }

void PrivDir(TQlbValueCall& call) { SetString(call, AnsiToWide(call.Context.Services().PrivateDirectory())); }

void NHandles(TQlbValueCall& call) { SetInteger(call, FreeScriptTextHandles()); }

void NetId(TQlbValueCall& call) {
  // While only checking, an empty text stands in and the services are not asked.
  SetString(call, call.Evaluate ? AnsiToWide(call.Context.Services().SessionName()) : u"");
}

void Halt(TQlbValueCall& call) {
  SetInteger(call, 1);
  // The value is 1 in both passes, but the evaluate flag itself is passed on, so a checking pass
  // hands over false and does not stop the run.
  call.Context.SetHalted(call.Evaluate);
}

void CreateObject(TQlbValueCall& call) {
  const std::u16string_view name = call.Args.Text(0);
  if (call.Number == kFnCreateOleObject) {
    // Automation objects do not exist here: creating one always fails.
    if (call.Evaluate) {
      call.Fail(kMsgUnknownClass, name);
    } else {
      // A null object gives the checking pass a value of the right type without raising the error
      // that evaluation raises.
      QlbVarSetOleObject(call.Result, nullptr, false);
    }
    return;
  }
  const TEasyType classId = EasyClassIdByName(WideToAnsi(name));
  // An id of 0 or less means that no class has this name. The test does not depend on the evaluate
  // flag, so a wrong name is already reported while checking.
  if (classId <= 0) {
    call.Fail(kMsgUnknownClass, name);
    return;
  }
  // The value carries the object's number as the run's context returns it, tagged with the type
  // that belongs to the class.
  QlbVarSetObject(call.Result, ClassIdToEasyType(classId), call.Context.CreateObject(classId), false);
}

void Text2Clip(TQlbValueCall& call) {
  // Set before the evaluate test, so the checking pass leaves an Integer too.
  SetInteger(call, 0);
  if (!call.Evaluate) return;
  // 61 copies the memory text to the clipboard; the other number of this handler goes the opposite
  // way.
  if (call.Number == kFnText2Clip) {
    MemTextToClipboard();
  } else {
    MemTextFromClipboard();
  }
}

void GotoXY(TQlbValueCall& call) {
  // No host sets the cursor handlers: the placeholder stands.
  SetInteger(call, 1);
}

void WhereX(TQlbValueCall& call) { SetInteger(call, 0); }

void High(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  bool present = false;
  if (!s.ReadParameter(p.Operand, kCodeOpenParen, true, etInteger, present)) return;
  const int64_t dimension = p.Operand.PayloadInt64();
  // Scripts count dimensions from 1 and ArrayBound counts from 0, so dimension 1 asks for bound 0
  // below. Testing the range here keeps the subtraction from going below 0 and the cast to one
  // byte from losing anything.
  if (dimension < 1 || dimension > static_cast<int64_t>(kMaxArrayDimensions)) {
    s.Fail(kMsgInvalidParameter, u"Dimension");
    return;
  }
  uint16_t array = 0;
  if (!s.ExpectByte(kCodeComma) || !s.ReadArrayReference(array)) return;
  s.CloseArguments();
  if (!s.HasError()) {
    QlbVarSetInteger(result, false, s.Variables().ArrayBound(array, static_cast<uint8_t>(dimension - 1)));
  }
}

// Reads the array and up to kMaxArrayDimensions new upper bounds, then resizes the array when
// evaluating. It yields no value.
void Redim(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  const bool evaluate = s.Frame().Evaluate;
  uint16_t array = 0;
  if (!s.ExpectByte(kCodeOpenParen) || !s.ReadArrayReference(array)) return;
  // The first rank is required, a left-out one 0.
  std::array<int64_t, kMaxArrayDimensions> ranks{};
  for (size_t k = 0; k < ranks.size(); ++k) {
    bool present = false;
    // Just the first bound (k == 0) is demanded; the argument list may end after any later one.
    if (!s.ReadParameter(p.Operand, kCodeComma, k == 0, etInteger, present)) return;
    if (present) ranks[k] = p.Operand.PayloadInt64();
  }
  s.CloseArguments();
  // The cleared result is the function's outcome in both passes, so an expression cannot go on
  // computing with it.
  QlbVarClear(result);
  if (s.HasError() || !evaluate) return;
  TQlbArrayDims dims;
  // The number of dimensions comes from the array itself, not from how many bounds the call gave.
  dims.Count = s.Variables().ArrayDimensions(array);
  for (size_t k = 0; k < ranks.size(); ++k) {
    // Clamped before narrowing to 32 bits, so 5000000000 becomes 2147483647 instead of wrapping
    // round, and -7 becomes -1.
    dims.UpperBounds[k] = static_cast<int32_t>(std::clamp<int64_t>(ranks[k], -1, INT32_MAX));
  }
  const TQlbResult r = s.Variables().Redim(array, dims);
  if (r < 0) s.Fail(static_cast<int16_t>(-r));
}

void InArray(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  const bool evaluate = s.Frame().Evaluate;
  // The array's type is known only after the second argument, so the searched value is read as it
  // is and converted later.
  if (!s.ReadFirstArgument(p, etAny)) return;
  uint16_t array = 0;
  if (!s.ExpectByte(kCodeComma) || !s.ReadArrayReference(array)) return;
  s.CloseArguments();
  if (s.HasError()) return;
  const TEasyType type = s.Variables().ArrayVariable(array)->Type();
  // Whether the types go together is asked first; the conversion after it can still fail on the
  // value itself. Both cases name the given and the wanted type in the same message.
  if (!s.TypesCompatible(type, p.Operand.Tag, s.StrictArithmetic())) {
    s.Fail(kMsgTypeMismatch, EasyTypeToStr(p.Operand.Tag) + u" -> " + EasyTypeToStr(type));
    return;
  }
  if (qlb::ConvertEasyValue(s, p.Operand, p.Operand, type, s.StrictArithmetic()) < 0) {
    s.Fail(kMsgTypeMismatch, EasyTypeToStr(p.Operand.Tag) + u" -> " + EasyTypeToStr(type));
    return;
  }
  // Placed after the type tests, so a mismatch is found while checking and just the search is left
  // out.
  if (!evaluate) {
    QlbVarSetInteger(result, false, 0);
    return;
  }
  // The searches return a position, and position 0 is a hit. That is why -1 stands for not found
  // and the result tests for >= 0.
  int64_t found = -1;
  switch (type) {
    case etInteger: found = s.Variables().FindInIntegerArray(array, p.Operand.PayloadInt64()); break;
    case etReal: found = s.Variables().FindInRealArray(array, p.Operand.PayloadDouble()); break;
    case etString: {
      // An element holds at most 255 characters: a longer text is in no
      // element, though its first 255 characters may be.
      const std::string text = WideToAnsi(p.Operand.Text);
      if (text.size() <= kMaxElementText) found = s.Variables().FindInStringArray(array, text);
      break;
    }
    default: return;
  }
  QlbVarSetInteger(result, false, found >= 0 ? 1 : 0);
}

void StrSort(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  const bool evaluate = s.Frame().Evaluate;
  uint16_t array = 0;
  if (!s.ExpectByte(kCodeOpenParen) || !s.ReadArrayReference(array) || !s.ReadCommaArgument(p, etReal)) return;
  // The index is read as a Real and rounded, so a computed index with a fraction is accepted.
  const int64_t index = s.RoundOperandToInt64(p.Operand);
  s.CloseArguments();
  if (s.HasError()) return;
  SetReal(result, 0.0);
  const TEasyType type = s.Variables().ArrayVariable(array)->Type();
  // Sorting works on String arrays alone, and this is tested before the evaluate flag so that
  // checking reports it.
  if (type != etString) {
    s.Fail(kMsgTypeMismatch, EasyTypeToStr(type) + u"->String");
    return;
  }
  if (!evaluate) return;
  const TQlbResult r =
      s.Variables().SortStringArray(array, static_cast<int32_t>(std::clamp<int64_t>(index, -1, INT32_MAX)));
  // Any outcome but 0 is a failure here; a positive one is already the error number, a negative
  // one has its sign turned.
  if (r != 0) s.Fail(static_cast<int16_t>(r < 0 ? -r : r));
}

void ClrArray(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  const bool evaluate = s.Frame().Evaluate;
  uint16_t array = 0;
  if (!s.ExpectByte(kCodeOpenParen) || !s.ReadArrayReference(array)) return;
  s.CloseArguments();
  // The reference read from the code is resolved to the array's actual number first, as ClearArray
  // is given that number. The function leaves no value.
  if (!s.HasError() && evaluate) s.Variables().ClearArray(s.Variables().ResolveNumber(array));
}

// Two forms told apart by the type of the second argument: a text replaces within the memory text,
// a number names a table whose column is to be treated.
void Subst(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  const bool evaluate = s.Frame().Evaluate;
  if (!s.ReadFirstArgument(p, etString)) return;
  // Copied because the following reads reuse p.Operand.
  const std::u16string oldString = p.Operand.Text;
  if (!s.ReadCommaArgument(p, etAny)) return;
  if (p.Operand.Tag == etString) {
    const std::u16string replacement = p.Operand.Text;
    const int64_t html = s.ReadNextIntegerOr(p, 0);
    s.CloseArguments();
    if (s.HasError()) return;
    QlbVarSetInteger(result, false, evaluate ? MemTextReplace(oldString, replacement, static_cast<int32_t>(html)) : 0);
    return;
  }
  if (p.Operand.Tag != etInteger && p.Operand.Tag != etReal) return;
  // A table number may come as a Real and is rounded to a whole slot.
  const int64_t slot = s.RoundOperandToInt64(p.Operand);
  if (!s.ReadCommaArgument(p, etInteger)) return;
  const int64_t column = p.Operand.PayloadInt64();
  const int64_t flag = s.ReadNextIntegerOr(p, 0);
  s.CloseArguments();
  if (s.HasError()) return;
  // Slots outside 1 to 254 become 0 before the number is narrowed, so 65537 is not mistaken for
  // slot 1.
  const uint16_t table = slot >= 1 && slot <= 254 ? static_cast<uint16_t>(slot) : 0;
  QlbVarSetInteger(result, false, evaluate ? FnSubstColumn(s, oldString, table, column, flag) : 0);
}

void DbfToDat(TQlbValueCall& call) {
  SetInteger(call, 0);
  // The import has recorded its failure; 9999 stops the expression with it.
  if (call.Evaluate && RunDBaseImport(call.Context.Session(), WideToAnsi(call.Args.Text(0).substr(0, 255)),
                                      WideToAnsi(call.Args.Text(1).substr(0, 255))) != 0) {
    call.Fail(EQlbEngine::kAlreadyRecorded);
  }
}

// Adds up the numeric columns of the current record, from the given column on, until the wanted
// count is reached or the columns end.
void FSum(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  if (!s.ExpectByte(kCodeOpenParen)) return;
  uint8_t slot = 0;
  uint16_t column = 0;
  // The reference is decoded by looking ahead, because reading the argument would give the
  // column's value and not its number. The slot follows the code byte, then the column number with
  // its low byte first: bytes 5 and 1 mean column 261.
  if (s.NextCodeByteIs(kCodeColumn) && s.CodePos + 3 <= static_cast<int32_t>(s.CurrentCode.size())) {
    slot = s.CodeByte(s.CodePos + 1);
    column = static_cast<uint16_t>(s.CodeByte(s.CodePos + 2) | (s.CodeByte(s.CodePos + 3) << 8));
  } else {
    // The sum runs over the columns from the first argument's on.
    s.Fail(kMsgNotADataField);
    return;
  }
  // A refused table ends the call here, before its accessor is fetched.
  if (s.RefusesTable(slot)) return;
  // Reading the first argument moves past the column reference; its value is not used, since the
  // count then overwrites p.Operand.
  if (!s.ReadArgument(p.Operand, etReal) || !s.ReadCommaArgument(p, etInteger)) return;
  int64_t count = p.Operand.PayloadInt64();
  s.CloseArguments();
  if (s.HasError()) return;
  double sum = 0.0;
  TQlbAccessor* accessor = s.AccessorOf(slot);
  const int32_t columns = accessor->Relation().GetColumnCount();
  TQlbVariant value;
  // Columns count from 1, so the last one is included. Just Real and Integer values use up the
  // count: with 2.5, a text and 4 in a row and a count of 2, the text is passed over and the sum
  // is 6.5.
  for (int32_t n = column; s.CurrentError == 0 && count > 0 && n <= columns; ++n) {
    const TQlbResult r = accessor->GetFieldFromKey(kFullEvaluationMode, n, value);
    if (r < 0) {
      s.Fail(static_cast<int16_t>(-r));
      break;
    }
    if (value.Tag == etReal) {
      sum += value.PayloadDouble();
      --count;
    } else if (value.Tag == etInteger) {
      sum += static_cast<double>(value.PayloadInt64());
      --count;
    }
  }
  SetReal(result, sum);
}

// Serves two functions whose relation table stands in different places: for 48 it is the first
// argument, otherwise the second.
void MarkRel(TQlbValueCall& call) {
  TQlbBuiltinContext& s = call.Context;
  const int64_t table = call.Args.Integer(0);
  const int64_t second = call.Args.Integer(1);
  const int64_t third = call.Args.Integer(2);
  const int64_t fourth = call.Args.Integer(3);
  SetInteger(call, 0);
  if (!call.Evaluate) return;
  if (call.Number == kFnRelIndex) {
    // The cast gives null both for a slot without a relation and for a relation that is not a
    // TQlbTable, so one null test covers the two.
    auto* relations = dynamic_cast<TQlbTable*>(s.Session().Relation(static_cast<int32_t>(table)));
    // In this form an unsuitable table is no error: the call ends with the 0 set above.
    if (!s.IsSlotOpen(static_cast<uint16_t>(table)) || relations == nullptr || !relations->RelationTable) return;
    const TQlbResult redefined = relations->RedefineIndex(static_cast<int16_t>(static_cast<uint8_t>(second)),
                                                          static_cast<uint16_t>(third) != 0);
    // The routine's outcome becomes the function's value, a negative one included, and does not
    // stop the run.
    SetInteger(call, static_cast<int16_t>(redefined));
    return;
  }
  auto* relations = dynamic_cast<TQlbTable*>(s.Session().Relation(static_cast<int32_t>(second)));
  // The first table needs an accessor; the second must be open and be a relation table. Unlike the
  // index form, a miss here stops the expression.
  if (s.AccessorOf(static_cast<uint16_t>(table)) == nullptr || !s.IsSlotOpen(static_cast<uint16_t>(second)) ||
      relations == nullptr || !relations->RelationTable) {
    call.Fail(kMsgInvalidTableName, u"");
    return;
  }
  SetInteger(call, FnMarkRel(s, static_cast<uint16_t>(table), static_cast<uint16_t>(second),
                             static_cast<uint16_t>(third), static_cast<uint16_t>(fourth)));
}

void Round(TQlbValueCall& call) {
  const int64_t precision = call.Args.Integer(1);
  const double rounded = FnRound(call.Args.Real(0), precision);
  // The precision decides the type of the value as well: above 0 it is a Real, at 0 or below an
  // Integer.
  if (precision > 0) {
    SetReal(call, rounded);
  } else {
    // The solver's rounding takes a variant, so the double is wrapped in a temporary one.
    TQlbVariant real;
    SetReal(real, rounded);
    SetInteger(call, TQlbCoreSolver::RoundOperandToInt64(real));
  }
}

// Three text functions with the same arguments, a text and a count, told apart by the number.
void NTimes(TQlbValueCall& call) {
  const std::u16string_view text = call.Args.Text(0);
  const int64_t count = call.Args.Integer(1);
  SetString(call, call.Number == kFnNTimes    ? FnNTimes(text, count)
                  : call.Number == kFnLeftStr ? FnLeftStr(text, count)
                                              : FnRightStr(text, count));
}

void Exchange(TQlbValueCall& call) {
  SetString(call, FnExchange(call.Args.Text(0), call.Args.Text(1), call.Args.Text(2)));
}

void FillStr(TQlbValueCall& call) {
  SetString(call, FnFillStr(call.Args.Text(0), call.Args.Text(1), call.Args.Integer(2)));
}

void HexStr(TQlbValueCall& call) { SetString(call, FnHexStr(call.Args.Integer(0), call.Args.Integer(1))); }

// Turns a value into text through FnStr, with optional width, precision, thousands sign, fill
// character and decimal sign in this order.
void Str(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  if (!s.ExpectArgumentByte(kCodeOpenParen)) return;
  // An enumeration column prints its value's name.
  const TQlbRelation* enumRelation = nullptr;
  uint16_t enumColumn = 0;
  // Looks ahead only: the column reference stays in the code, and ReadArgument below reads the
  // same bytes to get the value.
  if (s.NextCodeByteIs(kCodeColumn) && s.CodePos + 3 <= static_cast<int32_t>(s.CurrentCode.size())) {
    const uint8_t slot = s.CodeByte(s.CodePos + 1);
    const auto column = static_cast<uint16_t>(s.CodeByte(s.CodePos + 2) | (s.CodeByte(s.CodePos + 3) << 8));
    // The open test comes first because the accessor is used at once.
    if (s.IsSlotOpen(slot) && s.AccessorOf(slot)->Relation().GetColumnType(column) == kColumnEnum) {
      enumRelation = &s.AccessorOf(slot)->Relation();
      enumColumn = column;
    }
  }
  if (!s.ReadArgument(p.Operand, etAny)) return;
  // Copied because the readers of the optional arguments work on the same p.
  const TQlbVariant value = p.Operand;
  const int64_t width = s.ReadNextIntegerOr(p, 1);
  const int64_t precision = s.ReadNextIntegerOr(p, 0);
  char16_t thousands = 0;
  char16_t fill = u' ';
  // The decimal sign defaults to the session's separator, one ANSI character widened before use.
  char16_t decimal = AnsiToWide(std::string(1, s.Session().SeparatorChar()))[0];
  // The signs are read in order and the chain ends at the first read that gives false, so those
  // behind it keep their defaults: no thousands sign being 0, the fill a blank.
  if (s.ReadNextChar(p, thousands) && s.ReadNextChar(p, fill)) s.ReadNextChar(p, decimal);
  s.CloseArguments();
  if (s.HasError()) return;
  int16_t error = 0;
  // FnStr is shared with SQL and knows just a routine host, so the solver is wrapped. The detail
  // it sets goes through the wrapper into the solver, where ErrorText finds it below.
  TQlbSolverRoutines routines(s);
  FnStr(routines, value, width, precision, thousands, fill, decimal, error, result, enumRelation, enumColumn);
  if (error != 0) s.Fail(error, s.ErrorText());
}

void NewGuid(TQlbValueCall& call) { SetString(call, FnNewGuid(call.Evaluate)); }

void Today(TQlbValueCall& call) { FnToday(call.Result); }

void Now(TQlbValueCall& call) { FnNow(call.Result); }

// Runs a program from one of three sources, recognised by the code ahead: a Memo column, an array
// or a text with its name. The first two leave a Real, the third an Integer.
void ExecProg(TQlbBuiltinCall& call) {
  TQlbCoreSolver& s = call.Solver;
  TQlbPrimary& p = call.P;
  TQlbVariant& result = p.Result;
  const bool evaluate = s.Frame().Evaluate;
  if (!s.ExpectByte(kCodeOpenParen)) return;
  int16_t error = 0;
  // The order of the tests matters: the slot byte is looked at once the code is known to be long
  // enough, and the column's type once the slot is known to be open. A column of another type
  // falls through to the text form.
  if (s.NextCodeByteIs(kCodeColumn) && s.CodePos + 3 <= static_cast<int32_t>(s.CurrentCode.size()) &&
      s.IsSlotOpen(s.CodeByte(s.CodePos + 1)) &&
      s.AccessorOf(s.CodeByte(s.CodePos + 1))->Relation().GetColumnType(static_cast<uint16_t>(
          s.CodeByte(s.CodePos + 2) | (s.CodeByte(s.CodePos + 3) << 8))) == kColumnMemo) {
    uint8_t slot = 0;
    uint16_t column = 0;
    s.ReadFieldRef(slot, column);
    // The placeholder is set before the arguments are closed, so the checking pass has its value
    // when it returns below.
    SetReal(result, 0.0);
    s.CloseArguments();
    if (s.HasError() || !evaluate) return;
    std::string memo;
    const TQlbResult r = s.AccessorOf(slot)->ReadMemo(column, memo);
    if (r < 0) {
      s.Fail(static_cast<int16_t>(-r));
      return;
    }
    // The memo's text goes in as the program itself, with array number 0 and an empty name; the
    // other two forms fill just the array or just the name.
    SetReal(result, static_cast<double>(FnExecProg(s, 0, u"", memo, true, error)));
  } else if (s.NextCodeByteIs(kCodeArrayElement)) {
    uint16_t array = 0;
    if (!s.ReadArrayReference(array)) return;
    SetReal(result, 0.0);
    s.CloseArguments();
    if (s.HasError() || !evaluate) return;
    SetReal(result, static_cast<double>(FnExecProg(s, array, u"", "", true, error)));
  } else {
    if (!s.ReadArgument(p.Operand, etString)) {
      // The error of the failed read is replaced by one saying that a memo field was expected.
      s.CurrentError = 0;
      s.Fail(kMsgMemoFieldExpected);
      return;
    }
    const std::u16string name = p.Operand.Text.substr(0, kArgumentTextLimit);
    // The optional second argument is read to move past it in the code; its value is not used.
    s.ReadNextIntegerOr(p, 1);
    s.CloseArguments();
    if (s.HasError()) return;
    QlbVarSetInteger(result, false, 0);
    if (!evaluate) return;
    QlbVarSetInteger(result, false, FnExecProg(s, 0, name, "", true, error));
  }
  // The three forms collect their error in one variable, raised here with the detail the routine
  // left in the solver.
  if (error != 0) s.Fail(error, s.ErrorText());
}

}  // namespace qlb::builtins
