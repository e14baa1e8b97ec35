// Miscellaneous, memo and blob functions of the engine language (category
// 207). Every function reads its own arguments, the first after "(";
// functions without an argument list read nothing. Work with effects happens
// only with the evaluate flag; without it a placeholder of the result type
// stands in.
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

namespace qlb {

namespace {

// The numbers of the functions that share a handler, which tells them apart.
enum : uint8_t {
  kFnReadMemo = 3,
  kFnCopyMemo = 5,
  kFnCopyBlob = 6,
  kFnClearBlob = 7,
  kFnNTimes = 27,
  kFnLeftStr = 35,
  kFnPlaySound = 37,
  kFnLinkBlob = 38,
  kFnMarkRel = 47,
  kFnRelIndex = 48,
  kFnMemoStr = 57,
  kFnMemo2Html = 59,
  kFnText2Clip = 61,
  kFnMemoLen = 63,
  kFnEmbedBlob = 66,
  kFnBlobSize = 67,
  kFnBitAnd = 68,
  kFnBitAndNot = 70,
  kFnGetLinkedFile = 80,
  kFnCreateOleObject = 83,
  kFnBitShl = 86,
};

constexpr size_t kNoteLimit = 255;
constexpr size_t kArgumentTextLimit = 255;

void SetReal(TQlbVariant& v, double value) { QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(value)); }

// Shifts of 64 places and more leave nothing.
uint64_t ShiftLeft(uint64_t value, int64_t count) { return count < 0 || count > 63 ? 0 : value << count; }
uint64_t ShiftRight(uint64_t value, int64_t count) { return count < 0 || count > 63 ? 0 : value >> count; }

}  // namespace

bool TQlbCoreSolver::ReadArrayReference(uint16_t& number) {
  if (HasError()) return false;
  if (!NextCodeByteIs(kCodeArrayElement) || CodePos + 3 > static_cast<int32_t>(CurrentCode.size())) {
    Fail(kMsgArrayVariableExpected);
    return false;
  }
  ++CodePos;
  number = ReadCodeWord();
  ReadNumberByte();
  if (HasError()) return false;
  if (Variables().ArrayVariable(number) == nullptr) {
    Fail(kMsgArrayVariableExpected);
    return false;
  }
  return true;
}

bool TQlbCoreSolver::ReadBlobOrMemoColumn(bool blob, uint8_t& slot, uint16_t& column) {
  if (!ExpectByte(kCodeOpenParen)) return false;
  const int16_t wrongType = blob ? kMsgBlobFieldExpected : kMsgMemoFieldExpected;
  if (!NextCodeByteIs(kCodeColumn)) {
    Fail(wrongType);
    return false;
  }
  if (!ReadFieldRef(slot, column)) {
    Fail(kMsgExpressionNotComplete);
    return false;
  }
  if (!IsSlotOpen(slot)) {
    Fail(kMsgInvalidTableName);
    return false;
  }
  RaiseLevel(LevelOfTable(slot));
  MarkUndetermined();
  TQlbRelation& relation = AccessorOf(slot)->Relation();
  if (column < 1 || column > relation.GetColumnCount()) {
    Fail(kMsgNotADataField, u"#" + AnsiToWide(std::to_string(column)));
    return false;
  }
  const TQlbColumnType type = relation.GetColumnType(column);
  const bool fits = blob ? type == kColumnBlob : type == kColumnMemo || type == kColumnWideMemo;
  if (!fits) {
    Fail(wrongType);
    return false;
  }
  return true;
}

void TQlbCoreSolver::MiscCalc(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  if (ReadFirstArgument(p, etAny)) {
    CloseArguments();
    result = p.Operand;
  }
}

void TQlbCoreSolver::MiscIsUndef(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  if (ReadFirstArgument(p, etAny)) {
    CloseArguments();
    QlbVarSetInteger(result, false, p.Operand.Tag == etNothing ? 1 : 0);
  }
}

void TQlbCoreSolver::MiscTestBit(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  int64_t value = 0;
  int64_t position = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, value) ||
      !ReadIntegerParam(p, kCodeComma, true, 0, position)) {
    return;
  }
  CloseArguments();
  const uint32_t low = static_cast<uint32_t>(value);
  QlbVarSetInteger(result, false, (low >> (static_cast<uint64_t>(position) & 31)) & 1);
}

void TQlbCoreSolver::MiscToHtml(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  std::u16string text;
  std::u16string keep;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", text) ||
      !ReadStringParam(p, kCodeComma, false, u"", keep)) {
    return;
  }
  CloseArguments();
  QlbVarSetString(result, HtmlEncodeWide(text, keep), false);
}

void TQlbCoreSolver::MiscNote(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  if (ReadFirstArgument(p, etString) && ExpectByte(kCodeCloseParen)) {
    if (!SkipTypeCheck) Note = p.Operand.Text.substr(0, kNoteLimit);
    QlbVarSetString(result, p.Operand.Text, false);
    return;
  }
  CurrentError = 0;
  QlbVarSetString(result, Note, false);
}

void TQlbCoreSolver::MiscBitAnd(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  if (!ExpectByte(kCodeOpenParen)) return;
  const bool arrays = CodePos + 4 <= static_cast<int32_t>(CurrentCode.size()) &&
                      CodeByte(CodePos) == kCodeArrayElement && CodeByte(CodePos + 4) != kCodeOpenBracket;
  if (arrays) {
    uint16_t a = 0;
    uint16_t b = 0;
    if (!ReadArrayReference(a) || !ExpectByte(kCodeComma) || !ReadArrayReference(b)) return;
    CloseArguments();
    if (HasError()) return;
    if (evaluate) {
      const char operation = number == kFnBitAnd ? 'D' : number == kFnBitAndNot ? 'F' : 'G';
      const int32_t r = LinkSetOperation(Variables(), operation, a, b);
      if (r < 0) {
        Fail(static_cast<int16_t>(-r));
        return;
      }
    }
    QlbVarSetInteger(result, false, 0);
    return;
  }
  if (!ReadArgument(p, etInteger)) return;
  const uint64_t left = static_cast<uint64_t>(p.Operand.PayloadInt64());
  int64_t right = 0;
  if (!ReadIntegerParam(p, kCodeComma, true, 0, right)) return;
  CloseArguments();
  const uint64_t r = static_cast<uint64_t>(right);
  const uint64_t value = number == kFnBitAnd ? left & r : number == kFnBitAndNot ? left & ~r : left | r;
  QlbVarSetInteger(result, false, static_cast<int64_t>(value));
}

void TQlbCoreSolver::MiscBitXor(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  int64_t a = 0;
  int64_t b = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, a) || !ReadIntegerParam(p, kCodeComma, true, 0, b)) return;
  CloseArguments();
  QlbVarSetInteger(result, false, a ^ b);
}

void TQlbCoreSolver::MiscBitNot(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  int64_t a = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, a)) return;
  CloseArguments();
  QlbVarSetInteger(result, false, ~a);
}

void TQlbCoreSolver::MiscBitShl(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  int64_t a = 0;
  int64_t n = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, a) || !ReadIntegerParam(p, kCodeComma, false, 1, n)) return;
  CloseArguments();
  const uint64_t value = static_cast<uint64_t>(a);
  QlbVarSetInteger(result, false,
                   static_cast<int64_t>(number == kFnBitShl ? ShiftLeft(value, n) : ShiftRight(value, n)));
}

void TQlbCoreSolver::MiscFileNo(TPrimary& p, uint8_t) {
  QlbVarSetInteger(p.Result, false, GetRelations().CurrentSlot());
}

void TQlbCoreSolver::MiscMaxFile(TPrimary& p, uint8_t) {
  QlbVarSetInteger(p.Result, false, std::max(Session().HighestRelationSlot(), 0));
}

void TQlbCoreSolver::MiscFindTable(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  if (ReadFirstArgument(p, etString)) {
    CloseArguments();
    if (!HasError()) QlbVarSetInteger(result, false, Session().RelationNumberByName(WideToAnsi(p.Operand.Text)));
  }
}

void TQlbCoreSolver::MiscUserNo(TPrimary& p, uint8_t) {
  QlbVarSetInteger(p.Result, false, Services().SessionNumber());
}

void TQlbCoreSolver::MiscPrivDir(TPrimary& p, uint8_t) {
  QlbVarSetString(p.Result, AnsiToWide(Services().PrivateDirectory()), false);
}

void TQlbCoreSolver::MiscNHandles(TPrimary& p, uint8_t) {
  QlbVarSetInteger(p.Result, false, FreeScriptTextHandles());
}

void TQlbCoreSolver::MiscNetId(TPrimary& p, uint8_t) {
  const bool evaluate = Frame().Evaluate;
  QlbVarSetString(p.Result, evaluate ? AnsiToWide(Services().SessionName()) : u"", false);
}

void TQlbCoreSolver::MiscHalt(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  QlbVarSetInteger(result, false, 1);
  Halted = evaluate;
}

void TQlbCoreSolver::MiscCreateObject(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  std::u16string name;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", name)) return;
  CloseArguments();
  if (HasError()) return;
  if (number == kFnCreateOleObject) {
    // Automation objects do not exist here: creating one always fails.
    if (evaluate) {
      Fail(kMsgUnknownClass, name);
    } else {
      QlbVarSetOleObject(result, nullptr, false);
    }
    return;
  }
  const TEasyType classId = EasyClassIdByName(WideToAnsi(name));
  if (classId <= 0) {
    Fail(kMsgUnknownClass, name);
    return;
  }
  QlbVarSetObject(result, ClassIdToEasyType(classId), CreateObject(classId), false);
}

void TQlbCoreSolver::MiscText2Clip(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  QlbVarSetInteger(result, false, 0);
  if (!evaluate) return;
  if (number == kFnText2Clip) {
    MemTextToClipboard();
  } else {
    MemTextFromClipboard();
  }
}

void TQlbCoreSolver::MiscGotoXY(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  int64_t x = 0;
  int64_t y = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, x) || !ReadIntegerParam(p, kCodeComma, true, 0, y)) return;
  CloseArguments();
  // No host sets the cursor handlers: the placeholder stands.
  QlbVarSetInteger(result, false, 1);
}

void TQlbCoreSolver::MiscWhereX(TPrimary& p, uint8_t) {
  QlbVarSetInteger(p.Result, false, 0);
}

void TQlbCoreSolver::MiscHigh(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  int64_t dimension = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, dimension)) return;
  if (dimension < 1 || dimension > static_cast<int64_t>(kMaxArrayDimensions)) {
    Fail(kMsgInvalidParameter, u"Dimension");
    return;
  }
  uint16_t array = 0;
  if (!ExpectByte(kCodeComma) || !ReadArrayReference(array)) return;
  CloseArguments();
  if (!HasError()) {
    QlbVarSetInteger(result, false, Variables().ArrayBound(array, static_cast<uint8_t>(dimension - 1)));
  }
}

void TQlbCoreSolver::MiscRedim(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  uint16_t array = 0;
  if (!ExpectByte(kCodeOpenParen) || !ReadArrayReference(array)) return;
  std::array<int64_t, kMaxArrayDimensions> ranks{};
  if (!ReadIntegerParam(p, kCodeComma, true, 0, ranks[0])) return;
  for (size_t k = 1; k < ranks.size(); ++k) {
    if (!ReadIntegerParam(p, kCodeComma, false, 0, ranks[k])) return;
  }
  CloseArguments();
  QlbVarClear(result);
  if (HasError() || !evaluate) return;
  TQlbArrayDims dims;
  dims.Count = Variables().ArrayDimensions(array);
  for (size_t k = 0; k < ranks.size(); ++k) {
    dims.UpperBounds[k] = static_cast<int32_t>(std::clamp<int64_t>(ranks[k], -1, INT32_MAX));
  }
  const TQlbResult r = Variables().Redim(array, dims);
  if (r < 0) Fail(static_cast<int16_t>(-r));
}

void TQlbCoreSolver::MiscInArray(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  if (!ReadFirstArgument(p, etAny)) return;
  uint16_t array = 0;
  if (!ExpectByte(kCodeComma) || !ReadArrayReference(array)) return;
  CloseArguments();
  if (HasError()) return;
  const TEasyType type = Variables().ArrayVariable(array)->Type();
  if (!TypesCompatible(type, p.Operand.Tag, StrictArithmetic())) {
    Fail(kMsgTypeMismatch, EasyTypeToStr(p.Operand.Tag) + u" -> " + EasyTypeToStr(type));
    return;
  }
  if (qlb::ConvertEasyValue(*this, p.Operand, p.Operand, type, StrictArithmetic()) < 0) {
    Fail(kMsgTypeMismatch, EasyTypeToStr(p.Operand.Tag) + u" -> " + EasyTypeToStr(type));
    return;
  }
  if (!evaluate) {
    QlbVarSetInteger(result, false, 0);
    return;
  }
  int64_t found = -1;
  switch (type) {
    case etInteger: found = Variables().FindInIntegerArray(array, p.Operand.PayloadInt64()); break;
    case etReal: found = Variables().FindInRealArray(array, p.Operand.PayloadDouble()); break;
    case etString: {
      // An element holds at most 255 characters: a longer text is in no
      // element, though its first 255 characters may be.
      const std::string text = WideToAnsi(p.Operand.Text);
      if (text.size() <= kMaxElementText) found = Variables().FindInStringArray(array, text);
      break;
    }
    default: return;
  }
  QlbVarSetInteger(result, false, found >= 0 ? 1 : 0);
}

void TQlbCoreSolver::MiscStrSort(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  uint16_t array = 0;
  if (!ExpectByte(kCodeOpenParen) || !ReadArrayReference(array) || !ReadCommaArgument(p, etReal)) return;
  const int64_t index = RoundOperandToInt64(p.Operand);
  CloseArguments();
  if (HasError()) return;
  SetReal(result, 0.0);
  const TEasyType type = Variables().ArrayVariable(array)->Type();
  if (type != etString) {
    Fail(kMsgTypeMismatch, EasyTypeToStr(type) + u"->String");
    return;
  }
  if (!evaluate) return;
  const TQlbResult r =
      Variables().SortStringArray(array, static_cast<int32_t>(std::clamp<int64_t>(index, -1, INT32_MAX)));
  if (r != 0) Fail(static_cast<int16_t>(r < 0 ? -r : r));
}

void TQlbCoreSolver::MiscClrArray(TPrimary&, uint8_t) {
  const bool evaluate = Frame().Evaluate;
  uint16_t array = 0;
  if (!ExpectByte(kCodeOpenParen) || !ReadArrayReference(array)) return;
  CloseArguments();
  if (!HasError() && evaluate) Variables().ClearArray(Variables().ResolveNumber(array));
}

void TQlbCoreSolver::MiscSubst(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  if (!ReadFirstArgument(p, etString)) return;
  const std::u16string oldString = p.Operand.Text;
  if (!ReadCommaArgument(p, etAny)) return;
  if (p.Operand.Tag == etString) {
    const std::u16string replacement = p.Operand.Text;
    const int64_t html = ReadNextIntegerOr(p, 0);
    CloseArguments();
    if (HasError()) return;
    QlbVarSetInteger(result, false, evaluate ? MemTextReplace(oldString, replacement, static_cast<int32_t>(html)) : 0);
    return;
  }
  if (p.Operand.Tag != etInteger && p.Operand.Tag != etReal) return;
  const int64_t slot = RoundOperandToInt64(p.Operand);
  if (!ReadCommaArgument(p, etInteger)) return;
  const int64_t column = p.Operand.PayloadInt64();
  const int64_t flag = ReadNextIntegerOr(p, 0);
  CloseArguments();
  if (HasError()) return;
  const uint16_t table = slot >= 1 && slot <= 254 ? static_cast<uint16_t>(slot) : 0;
  QlbVarSetInteger(result, false, evaluate ? FnSubstColumn(*this, oldString, table, column, flag) : 0);
}

void TQlbCoreSolver::MiscDbfToDat(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  std::u16string source;
  std::u16string target;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", source) ||
      !ReadStringParam(p, kCodeComma, true, u"", target)) {
    return;
  }
  CloseArguments();
  if (HasError()) return;
  QlbVarSetInteger(result, false, 0);
  // The import has recorded its failure; 9999 stops the expression with it.
  if (evaluate &&
      RunDBaseImport(Session(), WideToAnsi(source.substr(0, 255)), WideToAnsi(target.substr(0, 255))) != 0) {
    Fail(EQlbEngine::kAlreadyRecorded);
  }
}

void TQlbCoreSolver::MiscFSum(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  if (!ExpectByte(kCodeOpenParen)) return;
  uint8_t slot = 0;
  uint16_t column = 0;
  if (NextCodeByteIs(kCodeColumn) && CodePos + 3 <= static_cast<int32_t>(CurrentCode.size())) {
    slot = CodeByte(CodePos + 1);
    column = static_cast<uint16_t>(CodeByte(CodePos + 2) | (CodeByte(CodePos + 3) << 8));
  } else {
    // The sum runs over the columns from the first argument's on.
    Fail(kMsgNotADataField);
    return;
  }
  if (!ReadArgument(p, etReal) || !ReadCommaArgument(p, etInteger)) return;
  int64_t count = p.Operand.PayloadInt64();
  CloseArguments();
  if (HasError()) return;
  double sum = 0.0;
  TQlbAccessor* accessor = AccessorOf(slot);
  const int32_t columns = accessor->Relation().GetColumnCount();
  TQlbVariant value;
  for (int32_t n = column; CurrentError == 0 && count > 0 && n <= columns; ++n) {
    const TQlbResult r = accessor->GetFieldFromKey(kFullEvaluationMode, n, value);
    if (r < 0) {
      Fail(static_cast<int16_t>(-r));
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

void TQlbCoreSolver::MiscMarkRel(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  int64_t table = 0;
  int64_t second = 0;
  int64_t third = 0;
  int64_t fourth = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, table) || !ReadIntegerParam(p, kCodeComma, true, 0, second) ||
      !ReadIntegerParam(p, kCodeComma, false, 0, third) ||
      (number == kFnMarkRel && !ReadIntegerParam(p, kCodeComma, false, 0, fourth))) {
    return;
  }
  CloseArguments();
  if (HasError()) return;
  QlbVarSetInteger(result, false, 0);
  if (!evaluate) return;
  if (number == kFnRelIndex) {
    auto* relations = dynamic_cast<TQlbTable*>(Session().Relation(static_cast<int32_t>(table)));
    if (!IsSlotOpen(static_cast<uint16_t>(table)) || relations == nullptr || !relations->RelationTable) return;
    const TQlbResult redefined = relations->RedefineIndex(static_cast<int16_t>(static_cast<uint8_t>(second)),
                                                          static_cast<uint16_t>(third) != 0);
    QlbVarSetInteger(result, false, static_cast<int16_t>(redefined));
    return;
  }
  auto* relations = dynamic_cast<TQlbTable*>(Session().Relation(static_cast<int32_t>(second)));
  if (AccessorOf(static_cast<uint16_t>(table)) == nullptr || !IsSlotOpen(static_cast<uint16_t>(second)) ||
      relations == nullptr || !relations->RelationTable) {
    Fail(kMsgInvalidTableName, u"");
    return;
  }
  QlbVarSetInteger(result, false,
                   FnMarkRel(*this, static_cast<uint16_t>(table), static_cast<uint16_t>(second),
                             static_cast<uint16_t>(third), static_cast<uint16_t>(fourth)));
}

void TQlbCoreSolver::MiscRound(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  double value = 0.0;
  int64_t precision = 0;
  if (!ReadRealParam(p, kCodeOpenParen, true, 0.0, value) ||
      !ReadIntegerParam(p, kCodeComma, false, 0, precision)) {
    return;
  }
  CloseArguments();
  if (HasError()) return;
  const double rounded = FnRound(value, precision);
  if (precision > 0) {
    SetReal(result, rounded);
  } else {
    TQlbVariant real;
    SetReal(real, rounded);
    QlbVarSetInteger(result, false, RoundOperandToInt64(real));
  }
}

void TQlbCoreSolver::MiscNTimes(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  std::u16string text;
  int64_t count = 0;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", text) || !ReadIntegerParam(p, kCodeComma, true, 0, count)) {
    return;
  }
  CloseArguments();
  if (HasError()) return;
  QlbVarSetString(result,
                  number == kFnNTimes  ? FnNTimes(text, count)
                  : number == kFnLeftStr ? FnLeftStr(text, count)
                                         : FnRightStr(text, count),
                  false);
}

void TQlbCoreSolver::MiscExchange(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  std::u16string text;
  std::u16string from;
  std::u16string to;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", text) || !ReadStringParam(p, kCodeComma, true, u"", from) ||
      !ReadStringParam(p, kCodeComma, true, u"", to)) {
    return;
  }
  CloseArguments();
  if (!HasError()) QlbVarSetString(result, FnExchange(text, from, to), false);
}

void TQlbCoreSolver::MiscFillStr(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  std::u16string text;
  std::u16string pattern;
  int64_t length = 0;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", text) ||
      !ReadStringParam(p, kCodeComma, false, u"", pattern) ||
      !ReadIntegerParam(p, kCodeComma, false, 0, length)) {
    return;
  }
  CloseArguments();
  if (!HasError()) QlbVarSetString(result, FnFillStr(text, pattern, length), false);
}

void TQlbCoreSolver::MiscHexStr(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  int64_t value = 0;
  int64_t digits = 0;
  if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, value) ||
      !ReadIntegerParam(p, kCodeComma, false, 0, digits)) {
    return;
  }
  CloseArguments();
  if (!HasError()) QlbVarSetString(result, FnHexStr(value, digits), false);
}

void TQlbCoreSolver::MiscStr(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  if (!ExpectArgumentByte(kCodeOpenParen)) return;
  // An enumeration column prints its value's name.
  const TQlbRelation* enumRelation = nullptr;
  uint16_t enumColumn = 0;
  if (NextCodeByteIs(kCodeColumn) && CodePos + 3 <= static_cast<int32_t>(CurrentCode.size())) {
    const uint8_t slot = CodeByte(CodePos + 1);
    const auto column = static_cast<uint16_t>(CodeByte(CodePos + 2) | (CodeByte(CodePos + 3) << 8));
    if (IsSlotOpen(slot) && AccessorOf(slot)->Relation().GetColumnType(column) == kColumnEnum) {
      enumRelation = &AccessorOf(slot)->Relation();
      enumColumn = column;
    }
  }
  if (!ReadArgument(p, etAny)) return;
  const TQlbVariant value = p.Operand;
  const int64_t width = ReadNextIntegerOr(p, 1);
  const int64_t precision = ReadNextIntegerOr(p, 0);
  char16_t thousands = 0;
  char16_t fill = u' ';
  char16_t decimal = AnsiToWide(std::string(1, Session().SeparatorChar()))[0];
  if (ReadNextChar(p, thousands) && ReadNextChar(p, fill)) ReadNextChar(p, decimal);
  CloseArguments();
  if (HasError()) return;
  int16_t error = 0;
  FnStr(*this, value, width, precision, thousands, fill, decimal, error, result, enumRelation, enumColumn);
  if (error != 0) Fail(error, ErrorText());
}

void TQlbCoreSolver::MiscNewGuid(TPrimary& p, uint8_t) {
  const bool evaluate = Frame().Evaluate;
  QlbVarSetString(p.Result, FnNewGuid(evaluate), false);
}

void TQlbCoreSolver::MiscToday(TPrimary& p, uint8_t) {
  FnToday(p.Result);
}

void TQlbCoreSolver::MiscNow(TPrimary& p, uint8_t) {
  FnNow(p.Result);
}

void TQlbCoreSolver::MiscExecProg(TPrimary& p, uint8_t) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  if (!ExpectByte(kCodeOpenParen)) return;
  int16_t error = 0;
  if (NextCodeByteIs(kCodeColumn) && CodePos + 3 <= static_cast<int32_t>(CurrentCode.size()) &&
      IsSlotOpen(CodeByte(CodePos + 1)) &&
      AccessorOf(CodeByte(CodePos + 1))->Relation().GetColumnType(static_cast<uint16_t>(
          CodeByte(CodePos + 2) | (CodeByte(CodePos + 3) << 8))) == kColumnMemo) {
    uint8_t slot = 0;
    uint16_t column = 0;
    ReadFieldRef(slot, column);
    SetReal(result, 0.0);
    CloseArguments();
    if (HasError() || !evaluate) return;
    std::string memo;
    const TQlbResult r = AccessorOf(slot)->ReadMemo(column, memo);
    if (r < 0) {
      Fail(static_cast<int16_t>(-r));
      return;
    }
    SetReal(result, static_cast<double>(FnExecProg(*this, 0, u"", memo, true, error)));
  } else if (NextCodeByteIs(kCodeArrayElement)) {
    uint16_t array = 0;
    if (!ReadArrayReference(array)) return;
    SetReal(result, 0.0);
    CloseArguments();
    if (HasError() || !evaluate) return;
    SetReal(result, static_cast<double>(FnExecProg(*this, array, u"", "", true, error)));
  } else {
    if (!ReadArgument(p, etString)) {
      CurrentError = 0;
      Fail(kMsgMemoFieldExpected);
      return;
    }
    const std::u16string name = p.Operand.Text.substr(0, kArgumentTextLimit);
    ReadNextIntegerOr(p, 1);
    CloseArguments();
    if (HasError()) return;
    QlbVarSetInteger(result, false, 0);
    if (!evaluate) return;
    QlbVarSetInteger(result, false, FnExecProg(*this, 0, name, "", true, error));
  }
  if (error != 0) Fail(error, ErrorText());
}

void TQlbCoreSolver::CallMemoBlobFunction(TPrimary& p, uint8_t number) {
  TQlbVariant& result = p.Result;
  const bool evaluate = Frame().Evaluate;
  const bool memo = number == kFnReadMemo || number == kFnCopyMemo || number == kFnMemoStr ||
                    number == kFnMemo2Html || number == kFnMemoLen;
  uint8_t slot = 0;
  uint16_t column = 0;
  if (!ReadBlobOrMemoColumn(!memo, slot, column)) return;
  TQlbAccessor& accessor = *AccessorOf(slot);
  int16_t error = 0;
  switch (number) {
    case kFnReadMemo:
    case kFnCopyMemo: {
      std::u16string name;
      int64_t mode = 0;
      int64_t unused = 0;
      if (!ReadStringParam(p, kCodeComma, true, u"", name) || !ReadIntegerParam(p, kCodeComma, false, 0, mode) ||
          !ReadIntegerParam(p, kCodeComma, false, 0, unused)) {
        return;
      }
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(result, false, 0);
      if (!evaluate) return;
      const int16_t r = number == kFnReadMemo ? FnReadMemo(*this, slot, column, name, mode, true, error)
                                              : FnCopyMemo(*this, slot, column, name, true, error);
      QlbVarSetInteger(result, false, r);
      break;
    }
    case kFnCopyBlob: {
      std::u16string name;
      if (!ReadStringParam(p, kCodeComma, true, u"", name)) return;
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(result, false, 0);
      if (!evaluate) return;
      QlbVarSetInteger(result, false, FnCopyBlob(*this, slot, column, name, true, error));
      break;
    }
    case kFnLinkBlob:
    case kFnEmbedBlob: {
      std::u16string name;
      int64_t format = 0;
      if (!ReadStringParam(p, kCodeComma, true, u"", name) || !ReadIntegerParam(p, kCodeComma, false, 0, format)) {
        return;
      }
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(result, false, 0);
      if (!evaluate) return;
      QlbVarSetInteger(result, false,
                       number == kFnLinkBlob ? FnLinkBlob(*this, slot, column, name, format, true, error)
                                             : FnEmbedBlob(*this, slot, column, name, format, true, error));
      break;
    }
    case kFnClearBlob: {
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(result, false, 0);
      if (!evaluate) return;
      const TQlbResult r = accessor.SetMemoString(column, "");
      if (r < 0) error = static_cast<int16_t>(-r);
      break;
    }
    case kFnBlobSize: {
      if (!AcceptCodeByte(kCodeCloseParen)) {
        SetReal(result, 0.0);
        return;
      }
      const int64_t size = accessor.BlobSize(column);
      if (size < 0) {
        Fail(static_cast<int16_t>(-size));
        return;
      }
      QlbVarSetInteger(result, false, size - 2);
      return;
    }
    case kFnGetLinkedFile: {
      CloseArguments();
      if (HasError()) return;
      const bool run = CurrentMode == kFullEvaluationMode;
      QlbVarSetString(result, run ? FnGetLinkedFile(*this, slot, column, true, error) : u"", false);
      break;
    }
    case kFnPlaySound: {
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(result, false, 0);
      if (!evaluate) return;
      std::string data;
      const int32_t format = accessor.BlobFormat(column);
      if (format < 0 || accessor.ReadBlob(column, data) < 0) {
        QlbVarSetInteger(result, false, -1);
        return;
      }
      if ((format + 1) / 2 != 3) return;
      bool started = false;
      if (format == 5) {
        // The host gets the bytes, never the name: read beneath the folder,
        // no link swapped in later can lead it out.
        std::string path;
        std::string sound;
        const int16_t refused = ReadLinkedBlob(accessor, column, data, path, sound);
        if (refused != 0) {
          Fail(refused, AnsiToWide(path));
          return;
        }
        started = SoundHook && SoundHook(sound, true);
      } else {
        started = SoundHook && data.size() > 2 && SoundHook(std::string_view(data).substr(2), true);
      }
      QlbVarSetInteger(result, false, started ? 0 : -2);
      return;
    }
    case kFnMemoStr: {
      const int64_t length = ReadNextIntegerOr(p, 255);
      CloseArguments();
      if (HasError()) return;
      std::u16string text;
      if (CurrentMode == kFullEvaluationMode) {
        const int32_t maximum = length > 0 ? static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)) : -1;
        TQlbResult r = 0;
        if (accessor.Relation().GetColumnType(column) == kColumnMemo) {
          std::string ansi;
          r = accessor.ReadMemo(column, ansi, maximum);
          text = AnsiToWide(ansi);
        } else {
          r = accessor.ReadWideMemo(column, text, maximum);
        }
        if (r < 0) error = static_cast<int16_t>(-r);
      }
      QlbVarSetString(result, text, false);
      break;
    }
    case kFnMemoLen: {
      CloseArguments();
      if (HasError()) return;
      int64_t length = 0;
      if (CurrentMode == kFullEvaluationMode) {
        TQlbRelation& relation = accessor.Relation();
        const uint8_t* record = accessor.RecordBuffer();
        length = relation.GetColumnType(column) == kColumnMemo ? relation.GetMemoSizeOfRecord(record, column)
                                                                : relation.GetBlobSizeOfRecord(record, column) / 2;
      }
      QlbVarSetInteger(result, false, length);
      break;
    }
    case kFnMemo2Html: {
      for (int i = 0; i < 5; ++i) {
        if (!ReadCommaArgument(p, etString)) return;
      }
      CloseArguments();
      // No host sets the conversion handler: the placeholder stands.
      if (!HasError()) SetReal(result, 0.0);
      return;
    }
    default: return;
  }
  if (error != 0) Fail(error, ErrorText());
}

}  // namespace qlb
