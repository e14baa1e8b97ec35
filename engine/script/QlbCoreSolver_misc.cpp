// The memo and blob functions of the engine language (category 207) and the
// readers the category's handlers share (the other functions of the
// category are in QlbBuiltins_misc.cpp). Work with effects happens only with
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
  kFnPlaySound = 37,
  kFnLinkBlob = 38,
  kFnMemoStr = 57,
  kFnMemo2Html = 59,
  kFnMemoLen = 63,
  kFnEmbedBlob = 66,
  kFnBlobSize = 67,
  kFnGetLinkedFile = 80,
};

void SetReal(TQlbVariant& v, double value) { QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(value)); }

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
