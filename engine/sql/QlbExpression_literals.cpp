// Variables, errors and literal texts of the expression tree.
#include "sql/QlbExpression.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbEasyValues.h"
#include "tables/QlbColumns.h"

namespace qlb {

namespace {

// The engine reads number texts with "." and no thousands separator; the
// format settings' form is turned into that.
bool LocaleTextToFloat(std::u16string_view text, double& value) {
  const TQlbFormatSettings& settings = FormatSettings();
  std::u16string plain;
  for (char16_t c : text) {
    // Tested ahead of the decimal separator and the point, so a "." that groups thousands is
    // dropped here and never reaches the refusal below. With "." for thousands and "," for
    // decimals, "1.234,5" becomes "1234.5".
    if (settings.ThousandSeparator != '\0' && c == static_cast<unsigned char>(settings.ThousandSeparator)) continue;
    if (c == static_cast<unsigned char>(settings.DecimalSeparator)) {
      plain += u'.';
    } else if (c == u'.') {
      return false;  // a point that is not the separator is no part of a number here
    } else {
      plain += c;
    }
  }
  return WideToFloat(plain, value) == 0;
}

// A date or time text is mostly plain ASCII, the same in 8-bit text: set
// once per run, it is not sent through the code page.
std::string ShortAnsi(std::u16string_view text) {
  std::string ansi(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // The first character beyond ASCII gives up the byte copy, and the whole text goes through the
    // code page instead.
    if (text[i] >= 0x80) return WideToAnsi(text);
    ansi[i] = static_cast<char>(text[i]);
  }
  return ansi;
}

// The form a date parameter mostly has, YYYY-MM-DD, read as the full
// parser reads it; false for any other text, which that parser then takes.
bool ReadIsoDate(std::u16string_view text, int32_t& packed) {
  if (text.size() != 10 || text[4] != u'-' || text[7] != u'-') return false;
  int fields[3] = {0, 0, 0};
  // Each entry is the position just past a field. The inner loop stops there, and the extra step
  // after it passes over the dash.
  const int ends[3] = {4, 7, 10};
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    for (; at < static_cast<size_t>(ends[k]); ++at) {
      if (text[at] < u'0' || text[at] > u'9') return false;
      fields[k] = fields[k] * 10 + (text[at] - u'0');
    }
    ++at;
  }
  const int year = fields[0], month = fields[1], day = fields[2];
  // The month is checked first, so DaysInMonth is asked only about months 1 to 12. "2023-02-30"
  // fails here and is left to the full parser's verdict.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  packed = PackDate(year, month, day);
  return true;
}

[[noreturn]] void RaiseWithText(int16_t code, std::u16string_view text) { RaiseEngineError(code, text); }

}  // namespace

std::string_view SqlTypeDisplayName(uint8_t type) {
  return ColumnTypeName(type == kSqlTypeNull ? -1 : static_cast<int32_t>(type));
}

TQlbSqlVariable::TQlbSqlVariable(std::string_view name, std::unique_ptr<TQlbColumnDef> columnDef)
    : name_(name), columnDef_(std::move(columnDef)) {}

TQlbSqlVariable::~TQlbSqlVariable() = default;

uint8_t TQlbSqlVariable::GetType() const {
  return columnDef_ != nullptr ? static_cast<uint8_t>(columnDef_->Type) : kSqlTypeUnknown;
}

void TQlbSqlVariable::SetColumnDef(std::unique_ptr<TQlbColumnDef> columnDef) { columnDef_ = std::move(columnDef); }

TQlbSqlVariable* TQlbSqlVariableList::FindByName(std::string_view name) const {
  // No two names fold alike (declaring refuses it): a name spelt as declared
  // is found without folding, as a parameter is set before each run.
  for (const auto& variable : items_) {
    if (variable->Name() == name) return variable.get();
  }
  for (const auto& variable : items_) {
    if (CompareAnsiFolded(variable->Name(), name) == 0) return variable.get();
  }
  return nullptr;
}

void RaiseExpressionError(int16_t code, std::string_view description) {
  RaiseEngineError(code, AnsiToWide(description));
}

bool WholeSumOverflows(const TQlbVariant& left, const TQlbVariant& right, bool subtract) {
  // Only a sum of two whole numbers can overflow here. With a real or any other tag on either side
  // the answer is false.
  if (left.Tag != etInteger || right.Tag != etInteger) return false;
  int64_t result = 0;
  // The builtins return true when the exact result does not fit 64 bits: INT64_MAX + 1 overflows,
  // INT64_MAX - 1 does not. The result itself is thrown away, as this is a test only.
  return subtract ? __builtin_sub_overflow(left.PayloadInt64(), right.PayloadInt64(), &result)
                  : __builtin_add_overflow(left.PayloadInt64(), right.PayloadInt64(), &result);
}

void CheckWholeSum(const TQlbVariant& left, const TQlbVariant& right, bool subtract) {
  if (WholeSumOverflows(left, right, subtract)) RaiseExpressionError(kMsgValueOutOfAllowedRange, "");
}

void CheckWholeProduct(const TQlbVariant& left, const TQlbVariant& right) {
  if (left.Tag != etInteger || right.Tag != etInteger) return;
  int64_t result = 0;
  if (__builtin_mul_overflow(left.PayloadInt64(), right.PayloadInt64(), &result)) {
    RaiseExpressionError(kMsgValueOutOfAllowedRange, "");
  }
}

void NegateSqlValue(TQlbVariant& value) {
  // The lowest 64-bit number has no positive counterpart: 2^63 is one more than INT64_MAX. It must
  // be refused before the negation.
  if (value.Tag == etInteger && value.PayloadInt64() == INT64_MIN) {
    RaiseExpressionError(kMsgValueOutOfAllowedRange, "");
  }
  QlbVarNegate(value);
}

// Returns 1 when the whole number is the smaller one, 2 when both are equal, 3 when it is the
// greater one.
int16_t CompareWholeWithReal(int64_t whole, double real) {
  // 2^63 and beyond, as doubles; a whole number converted to a double could
  // round onto the real it is compared with.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (real >= kTwoTo63) return 1;
  // -2^63 itself still fits 64 bits, so only numbers below it are decided here.
  if (real < -kTwoTo63) return 3;
  const double truncated = std::trunc(real);
  const auto part = static_cast<int64_t>(truncated);
  if (whole != part) return whole < part ? 1 : 3;
  // The whole parts are equal, so the fraction decides. 2 against 2.5 gives 1, as 2 < 2.5; -2
  // against -2.5 gives 3, as the cut-off -2 lies above -2.5.
  return truncated < real ? 1 : (truncated > real ? 3 : 2);
}

void NumberToColumnText(TQlbSolver& solver, const TQlbColumnDef& column, TQlbVariant& value) {
  if (value.Tag != etInteger && value.Tag != etReal) return;
  // Negative zero compares equal to 0.0 as well. All bits zero are the double +0.0, so no sign is
  // left to show up in the text.
  if (value.Tag == etReal && value.PayloadDouble() == 0.0) value.SetPayloadInt64(0);
  solver.ClearErrorText();
  // The value is converted in place. A negative result is the negated message code, raised with
  // the column's name.
  if (const TQlbResult r = ConvertEasyValue(solver, value, value, etString, true); r < 0) {
    RaiseExpressionError(static_cast<int16_t>(-r), column.Name);
  }
  // The length is known only after the conversion. A number whose text does not fit the column is
  // refused, not cut.
  if (value.Text.size() > static_cast<size_t>(MaxTextLength(column.Type, column.Size, column.HasNullByte()))) {
    RaiseExpressionError(kMsgValueOutOfAllowedRange, column.Name);
  }
}

void LiteralTextToValue(std::u16string_view text, uint8_t type, const TQlbColumnDef* columnDef, bool localeFallback,
                        TQlbVariant& value) {
  // Booleans, dates, times, GUIDs and enum names are read from this bounded part; texts, numbers
  // and blobs use the whole literal.
  const std::u16string_view shortText = text.substr(0, kShortStringMax);
  switch (type) {
    case kColumnChar:
    case kColumnString:
    case kColumnMemo:
    case kColumnWideString:
    case kColumnWideMemo:
      QlbVarSetString(value, text, false);
      return;
    case kColumnSmallInt:
    case kColumnByte:
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt:
    case kColumnHugeInt: {
      int64_t number = 0;
      if (WideToInt64(text, number) != 0) RaiseWithText(kMsgInvalidNumber, text);
      QlbVarSetInteger(value, false, number);
      return;
    }
    case kColumnFloat: {
      double number = 0;
      // The plain form with "." goes first, so a text it accepts is never read by the format
      // settings. The second reading takes place only when the caller allows it.
      if (WideToFloat(text, number) != 0 && !(localeFallback && LocaleTextToFloat(text, number))) {
        RaiseWithText(kMsgInvalidNumber, text);
      }
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(number));
      return;
    }
    case kColumnBoolean: {
      const std::string ansi = WideToAnsi(shortText);
      if (CompareShortFolded(ansi, "Ja") == 0 || CompareShortFolded(ansi, "True") == 0) {
        QlbVarSetInteger(value, false, 1);
      } else if (CompareShortFolded(ansi, "Nein") == 0 || CompareShortFolded(ansi, "False") == 0) {
        QlbVarSetInteger(value, false, 0);
      } else {
        RaiseExpressionError(kMsgTypeMismatch, "\"" + ansi + "\"->" + std::string(SqlTypeDisplayName(kColumnBoolean)));
      }
      return;
    }
    case kColumnDate: {
      int32_t packed = 0;
      // Three readings in turn: the ISO form, the full date parser, and, if allowed, a time stamp
      // of which only the date part is kept.
      if (!ReadIsoDate(shortText, packed) && ParseDateText(ShortAnsi(shortText), packed) != 0) {
        TQlbTimeStamp stamp;
        if (!localeFallback || !WideToTimeStamp(shortText, stamp)) RaiseWithText(kMsgInvalidDate, shortText);
        packed = stamp.Date;
      }
      QlbVarSetDate(value, PackedToDayNumber(packed));
      return;
    }
    case kColumnEnum: {
      int64_t ordinal = 0;
      // A text that reads as a number is taken as the ordinal itself; only other texts are looked
      // up among the enum's values.
      if (WideToInt64(text, ordinal) != 0) {
        ordinal = 0;
        if (const auto* enumDef = dynamic_cast<const TQlbEnumColumnDef*>(columnDef)) {
          ordinal = enumDef->IndexOfValue(WideToAnsi(shortText));
        }
      }
      // Ordinals count from 1. A name that was not found, or a column definition that is no enum,
      // leaves a number below that and is refused.
      if (ordinal < 1) RaiseWithText(kMsgUnknownIdentifier, text);
      QlbVarSetInteger(value, false, ordinal);
      return;
    }
    case kColumnBlob:
      // The length is given in bytes, two for each UTF-16 unit.
      QlbVarSetPrefixedBytes(value, text, 0, false, text.size() * 2);
      return;
    case kColumnRelation:
      QlbVarSetNull(value);
      return;
    case kColumnTime: {
      int32_t ms = 0;
      if (ParseTimeMs(ShortAnsi(shortText), ms) != 0) {
        TQlbTimeStamp stamp;
        if (!localeFallback || !WideToTimeStamp(shortText, stamp)) RaiseWithText(kMsgInvalidTime, shortText);
        ms = stamp.Time;
      }
      // Milliseconds become units of 100 nanoseconds: 1000 ms give 10,000,000. The value is
      // widened first, since a whole day, 864,000,000,000 units, exceeds 32 bits.
      QlbVarSetTime(value, static_cast<int64_t>(ms) * 10000);
      return;
    }
    case kColumnTimeStamp: {
      TQlbTimeStamp stamp;
      if (ParseDateTimeText(ShortAnsi(shortText), stamp) != 0 &&
          !(localeFallback && WideToTimeStamp(shortText, stamp))) {
        RaiseWithText(kMsgInvalidTimestamp, shortText);
      }
      QlbVarSetDateTime(value, stamp);
      return;
    }
    case kColumnGuid: {
      std::u16string upper(shortText);
      // Upper case gives the same value for a GUID however its hex letters were typed.
      WideUpperCaseLatin1(upper);
      QlbVarSetString(value, upper, false);
      return;
    }
    default:
      // A type without a case above leaves the value as the caller passed it.
      return;
  }
}

}  // namespace qlb
