/*
 * Carries out arithmetic and type conversion on the script's tagged variants and maps between
 * script types, class ids, type names and column types. An operation picks its rule by the tags of
 * its operands, left tag first and then right, and sets the tag of what it produces. Results are 0
 * for success or a negated message number, with text for type mismatches left in the solver.
 * Addition and subtraction work in place on the left operand, while the multiplying and dividing
 * operations fill a separate result and set it to null on failure. Conversion runs through one
 * inner routine whose engine errors the public entry turns into the same result codes.
 */
#include "script/QlbEasyValues.h"

#include <bit>
#include <cmath>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyObjects.h"
#include "tables/QlbColumns.h"

namespace qlb {

namespace {

// Results are message numbers with the sign turned, so a caller can tell any failure from success
// by comparing with 0.
constexpr TQlbResult kRangeError = -kMsgValueOutOfAllowedRange;
constexpr TQlbResult kMismatch = -kMsgTypeMismatch;
constexpr TQlbResult kDivisionByZero = -kMsgDivisionByZero;
constexpr int64_t kTicksPerMinute = 600'000'000;
constexpr int64_t kMinutesPerDay = 1'440;
constexpr int64_t kMsPerDay64 = kMsPerDay;

// Integer +, - and x wrap at 64 bits.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, while unsigned arithmetic wraps, so the sum is formed in
  // uint64_t and cast back. The largest 64-bit integer plus 1 gives the smallest one, with no
  // error reported.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSubtract(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMultiply(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Nearest, ties to even; false for NaN and values outside the 64-bit range.
bool RoundToInt64(double x, int64_t& value) {
  // NaN and the infinities must go first: NaN fails both range comparisons below and would
  // otherwise reach the cast.
  if (!std::isfinite(x)) return false;
  const double r = std::nearbyint(x);
  // The upper bound is exclusive because it is 2^63, one more than INT64_MAX, which a double
  // cannot represent; the lower bound, -2^63, is a valid value. Casting a double outside this
  // range is undefined. With ties to even, 2.5 becomes 2 and 3.5 becomes 4.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  value = static_cast<int64_t>(r);
  return true;
}

bool IsNumeric(TEasyType tag) { return tag == etInteger || tag == etReal; }
// Relies on the scalar type constants lying in one unbroken run from etInteger to etDateTime.
bool IsScalar(TEasyType tag) { return tag >= etInteger && tag <= etDateTime; }

// Reads any tag other than etInteger as a double, so callers check IsNumeric first. Integers
// beyond 2^53 may lose their low digits here.
double AsDouble(const TQlbVariant& v) {
  return v.Tag == etInteger ? static_cast<double>(v.PayloadInt64()) : v.PayloadDouble();
}

// False, with the value untouched, for a result that is not finite.
bool SetReal(TQlbVariant& v, double value) {
  if (!std::isfinite(value)) return false;
  QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(value));
  return true;
}

// A DateTime is split over two fields of the variant, Word and the low half of the payload, so
// reading it with PayloadInt64 alone would lose part of it.
TQlbTimeStamp StampOf(const TQlbVariant& v) {
  return TQlbTimeStamp{static_cast<int32_t>(v.Word), v.PayloadLow32()};
}

// The text reads source type, then target type, as in "String->Integer". For arithmetic the
// callers pass the right operand's tag first, so it names the right type as the one that did not
// fit the left.
TQlbResult Mismatch(TQlbSolver& solver, TEasyType first, TEasyType second) {
  solver.SetErrorText(EasyTypeToStr(first) + u"->" + EasyTypeToStr(second));
  return kMismatch;
}

// Integer or Real minutes as ticks, reduced to less than one day.
bool MinutesAsDayTicks(const TQlbVariant& minutes, int64_t& ticks) {
  if (minutes.Tag == etInteger) {
    // The remainder is taken before the multiplication so that a huge minute count cannot
    // overflow. 1500 minutes become 60, then 36,000,000,000 ticks. The sign is kept: -30 gives
    // -18,000,000,000.
    ticks = minutes.PayloadInt64() % kMinutesPerDay * kTicksPerMinute;
    return true;
  }
  const double m = minutes.PayloadDouble();
  if (!std::isfinite(m)) return false;
  // The fraction is reduced in minutes first, and the second remainder covers a value just under a
  // day that the conversion to ticks rounds up to a full one.
  ticks = MinutesToTicks(std::fmod(m, static_cast<double>(kMinutesPerDay))) % kTicksPerDay;
  return true;
}

// Time arithmetic goes round the clock and never yields a date or a negative time. 23:30 plus 60
// minutes is 1470 minutes, which reduces to 30, or 00:30. 00:10 minus 30 minutes is -20, which
// gains a day and becomes 23:40. Only minutes that are not finite are refused, and the time is
// then left as it was.
TQlbResult ShiftTime(TQlbVariant& time, const TQlbVariant& minutes, bool subtract) {
  int64_t shift = 0;
  if (!MinutesAsDayTicks(minutes, shift)) return kRangeError;
  int64_t ticks = time.PayloadInt64() % kTicksPerDay + (subtract ? -shift : shift);
  ticks %= kTicksPerDay;
  // The remainder operator keeps the sign of its left side, so a negative result needs one more
  // day to fall into 0 up to a day.
  if (ticks < 0) ticks += kTicksPerDay;
  QlbVarSetTime(time, ticks);
  return 0;
}

// Whole days (Integer) or days with fraction (Real, rounded to ms) as ms.
bool DaysAsMs(const TQlbVariant& days, int64_t& ms) {
  // The builtin returns true on overflow, hence the negation: false from this function means the
  // day count does not fit in 64-bit milliseconds.
  if (days.Tag == etInteger) return !__builtin_mul_overflow(days.PayloadInt64(), kMsPerDay64, &ms);
  return RoundToInt64(days.PayloadDouble() * static_cast<double>(kMsPerDay64), ms);
}

TQlbResult ShiftDateTime(TQlbVariant& dateTime, const TQlbVariant& days, bool subtract) {
  int64_t ms = 0;
  // INT64_MIN has no positive counterpart, so it cannot be negated for a subtraction and is
  // refused beforehand.
  if (!DaysAsMs(days, ms) || (subtract && ms == INT64_MIN)) return kRangeError;
  QlbVarSetDateTime(dateTime, AddMsToTimeStamp(StampOf(dateTime), subtract ? -ms : ms));
  return 0;
}

// A Date holds whole days only, so a Real shift is rounded to the nearest day, ties to even:
// adding 1.5 moves the date by 2 days, and so does adding 2.5. A DateTime in ShiftDateTime keeps
// the fraction instead.
TQlbResult ShiftDate(TQlbVariant& date, const TQlbVariant& days, bool subtract) {
  int64_t shift = 0;
  if (days.Tag == etInteger) {
    shift = days.PayloadInt64();
  } else if (!RoundToInt64(days.PayloadDouble(), shift)) {
    return kRangeError;
  }
  const int64_t day = date.PayloadInt64();
  QlbVarSetDate(date, subtract ? WrapSubtract(day, shift) : WrapAdd(day, shift));
  return 0;
}

// Null, mismatch and the tags arithmetic leaves alone, shared by + and -.
TQlbResult OtherPair(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right) {
  // Reached when no rule fits the pair. A scalar or object on the left is a mismatch; any other
  // left tag keeps its value and the operation counts as successful. Null operands were already
  // dealt with in EasyAdd and EasySubtract.
  if (IsScalar(left.Tag) || IsObjectType(left.Tag)) return Mismatch(solver, right.Tag, left.Tag);
  return 0;
}

// The order of the operands decides the result type: a Date plus 3 is a Date, while 3 plus a Date
// is an Integer holding the day number. The left payload is copied to a local before any setter
// overwrites the variant. On failure the left value is still the original one, since each check
// comes before the write.
TQlbResult AddValues(TQlbSolver& solver, TQlbVariant& left, const TQlbVariant& right) {
  const TEasyType r = right.Tag;
  switch (left.Tag) {
    case etInteger: {
      const int64_t a = left.PayloadInt64();
      switch (r) {
        case etInteger: QlbVarSetInteger(left, false, WrapAdd(a, right.PayloadInt64())); return 0;
        case etReal: return SetReal(left, static_cast<double>(a) + right.PayloadDouble()) ? 0 : kRangeError;
        // A Time counts as its whole minutes here, so 10 plus 01:30 is 100. With a Real on the
        // left, fractions of a minute are kept.
        case etTime: QlbVarSetInteger(left, false, WrapAdd(a, TicksToWholeMinutes(right.PayloadInt64()))); return 0;
        case etDate: QlbVarSetInteger(left, false, WrapAdd(a, right.PayloadInt64())); return 0;
        case etDateTime:
          QlbVarSetDateTime(left, FloatToTimeStamp(static_cast<double>(a) + TimeStampToFloat(StampOf(right))));
          return 0;
        default: break;
      }
      break;
    }
    case etReal: {
      const double a = left.PayloadDouble();
      switch (r) {
        case etInteger:
        case etReal: return SetReal(left, a + AsDouble(right)) ? 0 : kRangeError;
        case etTime: return SetReal(left, a + TicksToMinutes(right.PayloadInt64())) ? 0 : kRangeError;
        case etDate: return SetReal(left, a + static_cast<double>(right.PayloadInt64())) ? 0 : kRangeError;
        case etDateTime: {
          const double sum = a + TimeStampToFloat(StampOf(right));
          // The sum goes to a timestamp and not through SetReal, so the finite check has to be
          // made here, before the conversion.
          if (!std::isfinite(sum)) return kRangeError;
          QlbVarSetDateTime(left, FloatToTimeStamp(sum));
          return 0;
        }
        default: break;
      }
      break;
    }
    case etTime:
      if (IsNumeric(r)) return ShiftTime(left, right, false);
      break;
    case etDate:
      if (IsNumeric(r)) return ShiftDate(left, right, false);
      break;
    case etDateTime:
      if (IsNumeric(r)) return ShiftDateTime(left, right, false);
      break;
    case etString:
      if (r == etString) {
        // Charged before the text grows, and only for the part being added. If the charge throws,
        // the left text has not changed yet.
        TStoredCodeBudget::ChargeText(static_cast<int64_t>(right.Text.size()));
        left.Text.append(right.Text);
        return 0;
      }
      break;
    default: break;
  }
  return OtherPair(solver, left, right);
}

// Unlike addition, this also accepts two values of the same date or time type and then gives a
// plain number. A String on the left has no rule and ends as a mismatch.
TQlbResult SubtractValues(TQlbSolver& solver, TQlbVariant& left, const TQlbVariant& right) {
  const TEasyType r = right.Tag;
  switch (left.Tag) {
    case etInteger: {
      const int64_t a = left.PayloadInt64();
      switch (r) {
        case etInteger: QlbVarSetInteger(left, false, WrapSubtract(a, right.PayloadInt64())); return 0;
        case etReal: return SetReal(left, static_cast<double>(a) - right.PayloadDouble()) ? 0 : kRangeError;
        case etTime:
          QlbVarSetInteger(left, false, WrapSubtract(a, TicksToWholeMinutes(right.PayloadInt64())));
          return 0;
        case etDate: QlbVarSetInteger(left, false, WrapSubtract(a, right.PayloadInt64())); return 0;
        case etDateTime:
          QlbVarSetInteger(left, false,
                           TimeStampDiffMs(FloatToTimeStamp(static_cast<double>(a)), StampOf(right)));
          return 0;
        default: break;
      }
      break;
    }
    case etReal: {
      const double a = left.PayloadDouble();
      switch (r) {
        case etInteger:
        case etReal: return SetReal(left, a - AsDouble(right)) ? 0 : kRangeError;
        case etDate: return SetReal(left, a - static_cast<double>(right.PayloadInt64())) ? 0 : kRangeError;
        case etTime: return SetReal(left, a - TicksToMinutes(right.PayloadInt64())) ? 0 : kRangeError;
        case etDateTime: {
          const double difference = a - TimeStampToFloat(StampOf(right));
          if (!std::isfinite(difference)) return kRangeError;
          QlbVarSetDateTime(left, FloatToTimeStamp(difference));
          return 0;
        }
        default: break;
      }
      break;
    }
    case etTime:
      if (IsNumeric(r)) return ShiftTime(left, right, true);
      if (r == etTime) {
        // The difference is in Real minutes and is not wrapped round the day: 08:00 minus 09:30
        // gives -90.
        return SetReal(left, TicksToMinutes(left.PayloadInt64()) - TicksToMinutes(right.PayloadInt64())) ? 0
                                                                                                      : kRangeError;
      }
      break;
    case etDate:
      if (IsNumeric(r)) return ShiftDate(left, right, true);
      if (r == etDate) {
        // Two Dates give whole days as an Integer, while the DateTime cases below give Real days
        // with a fraction.
        QlbVarSetInteger(left, false, WrapSubtract(left.PayloadInt64(), right.PayloadInt64()));
        return 0;
      }
      break;
    case etDateTime:
      if (IsNumeric(r)) return ShiftDateTime(left, right, true);
      // A Date on the right counts as its day number, that is, as midnight of that day. The
      // reverse pair, a Date minus a DateTime, has no rule and is a mismatch.
      if (r == etDate) {
        return SetReal(left, TimeStampToFloat(StampOf(left)) - static_cast<double>(right.PayloadInt64()))
                   ? 0
                   : kRangeError;
      }
      if (r == etDateTime) {
        return SetReal(left, TimeStampToFloat(StampOf(left)) - TimeStampToFloat(StampOf(right))) ? 0 : kRangeError;
      }
      break;
    default: break;
  }
  return OtherPair(solver, left, right);
}

// An operand of Div and Mod as a 64-bit integer: Real operands are refused
// under the strict flag, else rounded.
TQlbResult DivOperand(TQlbSolver& solver, const TQlbVariant& v, int64_t& value) {
  if (v.Tag == etInteger) {
    value = v.PayloadInt64();
    return 0;
  }
  // Returns the bare code without setting an error text, because only IntDivide knows both operand
  // types.
  if (solver.StrictArithmetic()) return kMismatch;
  return RoundToInt64(v.PayloadDouble(), value) ? 0 : kRangeError;
}

// Shared core of Div and Mod. Null is not numeric, so unlike in EasyMultiply a null operand is a
// mismatch. Real operands are rounded before dividing: 7.5 Div 2.5 becomes 8 / 2 = 4. The quotient
// is cut toward zero and the remainder takes the dividend's sign, so -7 Div 3 is -2 and -7 Mod 3
// is -1.
TQlbResult IntDivide(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right, TQlbVariant& result,
                     bool remainder) {
  if (!IsNumeric(left.Tag) || !IsNumeric(right.Tag)) {
    QlbVarSetNull(result);
    return Mismatch(solver, right.Tag, left.Tag);
  }
  TQlbResult r = 0;
  int64_t divisor = 0;
  int64_t dividend = 0;
  // The divisor is judged before the dividend, which decides the error reported when both are bad:
  // under the strict flag 1.5 Div 0 is a division by zero, while 1.5 Div 0.0 is a mismatch, as the
  // strict test precedes the test for a Real zero.
  if (right.Tag == etInteger) {
    divisor = right.PayloadInt64();
    if (divisor == 0) r = kDivisionByZero;
  } else if (solver.StrictArithmetic()) {
    r = kMismatch;
  } else if (right.PayloadDouble() == 0.0) {
    r = kDivisionByZero;
  } else {
    r = DivOperand(solver, right, divisor);
    // A divisor that rounds to 0 is out of range, not a division by zero.
    if (r == 0 && divisor == 0) r = kRangeError;
  }
  if (r == 0) r = DivOperand(solver, left, dividend);
  // This quotient would be 2^63, which does not fit. C++ leaves both the division and the
  // remainder undefined for this pair, so Mod is refused as well.
  if (r == 0 && dividend == INT64_MIN && divisor == -1) r = kRangeError;
  if (r != 0) {
    QlbVarSetNull(result);
    if (r == kMismatch) return Mismatch(solver, right.Tag, left.Tag);
    return r;
  }
  QlbVarSetInteger(result, false, remainder ? dividend % divisor : dividend / divisor);
  return 0;
}

// Widens character by character, which is right only for ASCII; it is used here for the digits and
// sign from std::to_string.
std::u16string AsciiToWide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Picks the rule by source tag and then target type; a pair without a rule breaks out of both
// switches to the mismatch at the end. Some failures return a code and others throw, so callers go
// through ConvertEasyValue. Destination and source may be the same variant, which is why values
// are read into locals before the destination is set.
TQlbResult ConvertValue(TQlbSolver& solver, TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                        bool strict) {
  const TEasyType tag = source.Tag;
  if (tag == etNothing) {
    // Converting null always succeeds. The strict flag matters only here: it keeps the null, where
    // otherwise the target type's default value is stored.
    if (strict) {
      QlbVarSetNull(destination);
    } else {
      QlbVarSetDefault(destination, target);
    }
    return 0;
  }
  switch (tag) {
    case etInteger: {
      const int64_t i = source.PayloadInt64();
      switch (target) {
        case etInteger: QlbVarSetInteger(destination, false, i); return 0;
        case etReal: QlbVarSetRaw(destination, false, etReal, std::bit_cast<uint64_t>(static_cast<double>(i))); return 0;
        case etTime:
          // Only 0 to 1439 minutes are accepted: 90 gives 01:30, but 1440 is refused and does not
          // wrap as it would in ShiftTime.
          if (i < 0 || i >= kMinutesPerDay) return kRangeError;
          QlbVarSetTime(destination, i * kTicksPerMinute);
          return 0;
        case etDate:
          if (i < 0 || i > kMaxEasyDayNumber) return kRangeError;
          QlbVarSetDate(destination, i);
          return 0;
        case etDateTime:
          // The range check must precede the cast to 32 bits below, which could otherwise turn a
          // huge number into a plausible day.
          if (i < 0 || i > kMaxEasyDayNumber) return kRangeError;
          QlbVarSetDateTime(destination, MakeTimeStamp(static_cast<int32_t>(i), 0));
          return 0;
        case etString: QlbVarSetString(destination, AsciiToWide(std::to_string(i)), false); return 0;
        default: break;
      }
      break;
    }
    case etReal: {
      const double x = source.PayloadDouble();
      switch (target) {
        case etInteger: {
          int64_t i = 0;
          if (!RoundToInt64(x, i)) return kRangeError;
          QlbVarSetInteger(destination, false, i);
          return 0;
        }
        case etReal: QlbVarSetRaw(destination, false, etReal, std::bit_cast<uint64_t>(x)); return 0;
        case etTime:
          // Written as a negated "in range" test so that NaN, for which every comparison is false,
          // is refused too. The Date and DateTime cases use the same form.
          if (!(x >= 0 && x < static_cast<double>(kMinutesPerDay))) return kRangeError;
          QlbVarSetTime(destination, MinutesToTicks(x));
          return 0;
        case etDate: {
          if (!(x >= 0 && x <= static_cast<double>(kMaxEasyDayNumber))) return kRangeError;
          int64_t day = 0;
          // The result can be ignored, since the check above has already ruled out the values
          // RoundToInt64 refuses. Rounding cannot pass the last day either, because the bound
          // itself is a whole number.
          RoundToInt64(x, day);
          QlbVarSetDate(destination, day);
          return 0;
        }
        case etDateTime:
          // The bound is one higher than for a Date, and exclusive, so that times within the last
          // day are still accepted. The fraction becomes the time of day: 2.5 is noon on day 2.
          if (!(x >= 0 && x < static_cast<double>(kMaxEasyDayNumber + 1))) return kRangeError;
          QlbVarSetDateTime(destination, FloatToTimeStamp(x));
          return 0;
        case etString: QlbVarSetString(destination, AnsiToWide(FloatToCompactText(x)), false); return 0;
        default: break;
      }
      break;
    }
    case etTime: {
      const int64_t ticks = source.PayloadInt64();
      switch (target) {
        case etInteger: QlbVarSetInteger(destination, false, TicksToWholeMinutes(ticks)); return 0;
        case etReal: SetReal(destination, TicksToMinutes(ticks)); return 0;
        case etTime: QlbVarSetTime(destination, ticks); return 0;
        case etDateTime: QlbVarSetDateTime(destination, TicksToTimeStamp(ticks)); return 0;
        case etString: QlbVarSetString(destination, AnsiToWide(TicksToTimeText(3, ticks)), false); return 0;
        default: break;
      }
      break;
    }
    case etDate: {
      const int64_t day = source.PayloadInt64();
      switch (target) {
        case etInteger: QlbVarSetInteger(destination, false, day); return 0;
        case etReal: SetReal(destination, static_cast<double>(day)); return 0;
        case etDate: QlbVarSetDate(destination, day); return 0;
        case etDateTime: QlbVarSetDateTime(destination, MakeTimeStamp(static_cast<int32_t>(day), 0)); return 0;
        case etString:
          QlbVarSetString(destination,
                          AnsiToWide(PackedDateToFixedText(DayNumberToPacked(static_cast<int32_t>(day)))), false);
          return 0;
        default: break;
      }
      break;
    }
    case etDateTime: {
      const TQlbTimeStamp stamp = StampOf(source);
      switch (target) {
        // The stamp stores its date in packed form, while Date and Integer values use day numbers,
        // so it has to be translated. The time of day is dropped.
        case etInteger: QlbVarSetInteger(destination, false, PackedToDayNumber(stamp.Date)); return 0;
        case etDate: QlbVarSetDate(destination, PackedToDayNumber(stamp.Date)); return 0;
        case etReal: SetReal(destination, TimeStampToFloat(stamp)); return 0;
        case etTime: QlbVarSetTime(destination, MsToTicks(stamp.Time)); return 0;
        case etDateTime: QlbVarSetDateTime(destination, stamp); return 0;
        case etString: QlbVarSetString(destination, AnsiToWide(TimeStampToFixedText(stamp, 3)), false); return 0;
        default: break;
      }
      break;
    }
    case etString: {
      if (target == etString) {
        // A String converted in place is already right, so the text is not set from itself.
        if (&destination != &source) QlbVarSetString(destination, source.Text, false);
        return 0;
      }
      // Keeps targets outside the scalar types away from the empty-text rule: an empty String
      // converted to an object type is a mismatch, not a null.
      if (target < etInteger || target > etDateTime) break;
      // Empty text becomes null with success for every scalar target but String, whatever the
      // strict flag says.
      if (source.Text.empty()) {
        QlbVarSetNull(destination);
        return 0;
      }
      switch (target) {
        case etInteger: {
          int64_t i = 0;
          if (WideToInt64(source.Text, i) != 0) {
            // The text is copied before the destination is nulled, because both may be the same
            // variant and the message still needs it. The null is set here since the throw skips
            // any later step.
            const std::string text = WideToAnsi(source.Text);
            QlbVarSetNull(destination);
            throw EConvertError("'" + text + "' is not a valid integer value");
          }
          QlbVarSetInteger(destination, false, i);
          return 0;
        }
        case etReal: {
          double x = 0;
          // Unlike the Integer case, unreadable text does not throw: it ends as a "String->Real"
          // mismatch. Text that reads as an infinity or NaN is treated the same way.
          if (WideToFloat(source.Text, x) != 0 || !std::isfinite(x)) break;
          QlbVarSetRaw(destination, false, etReal, std::bit_cast<uint64_t>(x));
          return 0;
        }
        case etTime: {
          int64_t ticks = 0;
          // The time and date parsers report failure by raising an engine error that carries the
          // source text; ConvertEasyValue then nulls the destination.
          if (ParseTimeTicks(WideToAnsi(source.Text), ticks) != 0) RaiseEngineError(kMsgInvalidTime, source.Text);
          QlbVarSetTime(destination, ticks);
          return 0;
        }
        case etDate: {
          int32_t packed = 0;
          if (ParseDateText(WideToAnsi(source.Text), packed) != 0) RaiseEngineError(kMsgInvalidDate, source.Text);
          QlbVarSetDate(destination, PackedToDayNumber(packed));
          return 0;
        }
        case etDateTime: {
          TQlbTimeStamp stamp;
          if (ParseDateTimeText(WideToAnsi(source.Text), stamp) != 0) {
            RaiseEngineError(kMsgInvalidTimestamp, source.Text);
          }
          QlbVarSetDateTime(destination, stamp);
          return 0;
        }
        default: break;
      }
      break;
    }
    default: {
      if (!IsObjectType(tag)) return 0;  // empty, automation objects, bytes, lists: unchanged
      // An object value keeps its handle in Word. As a number it converts to that handle, and as
      // text handle 7 becomes "Object#7".
      const uint32_t handle = source.Word;
      if (target == etInteger) {
        QlbVarSetInteger(destination, false, handle);
        return 0;
      }
      if (target == etReal) {
        SetReal(destination, handle);
        return 0;
      }
      if (target == etString) {
        QlbVarSetString(destination, u"Object#" + AsciiToWide(std::to_string(handle)), false);
        return 0;
      }
      // An object may go to its own type, to etObject or to an ancestor class, and handle 0, no
      // object, goes to any object type. The reverse is a mismatch: a value typed etObject with a
      // live handle cannot become a specific class, because the test looks at the value's type and
      // not at the object behind the handle.
      if (IsObjectType(target) &&
          (handle == 0 || target == tag || target == etObject ||
           IsClassAncestor(EasyTypeToClassId(tag), EasyTypeToClassId(target)))) {
        // The destination takes the target type, so the value's tag no longer tells the more
        // specific class.
        QlbVarSetObject(destination, target, handle, false);
        return 0;
      }
      break;
    }
  }
  return Mismatch(solver, tag, target);
}

}  // namespace

// The sum replaces the left operand. A null on either side makes it null and still counts as
// success.
TQlbResult EasyAdd(TQlbSolver& solver, TQlbVariant& left, const TQlbVariant& right) {
  if (left.Tag == etNothing || right.Tag == etNothing) {
    QlbVarSetNull(left);
    return 0;
  }
  const TQlbResult r = AddValues(solver, left, right);
  // No range failure sets a text of its own, so the solver's text is cleared to keep an earlier
  // failure's words from being paired with this code.
  if (r == kRangeError) solver.ClearErrorText();
  return r;
}

TQlbResult EasySubtract(TQlbSolver& solver, TQlbVariant& left, const TQlbVariant& right) {
  if (left.Tag == etNothing || right.Tag == etNothing) {
    QlbVarSetNull(left);
    return 0;
  }
  const TQlbResult r = SubtractValues(solver, left, right);
  if (r == kRangeError) solver.ClearErrorText();
  return r;
}

// Two Integers stay Integer and wrap at 64 bits; as soon as one side is Real the product is Real,
// so 3 times 0.5 is 1.5. A null operand gives null with success.
TQlbResult EasyMultiply(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right, TQlbVariant& result) {
  if (left.Tag == etNothing || right.Tag == etNothing) {
    QlbVarSetNull(result);
    return 0;
  }
  if (!IsNumeric(left.Tag) || !IsNumeric(right.Tag)) {
    QlbVarSetNull(result);
    return Mismatch(solver, right.Tag, left.Tag);
  }
  if (left.Tag == etInteger && right.Tag == etInteger) {
    QlbVarSetInteger(result, false, WrapMultiply(left.PayloadInt64(), right.PayloadInt64()));
    return 0;
  }
  if (SetReal(result, AsDouble(left) * AsDouble(right))) return 0;
  QlbVarSetNull(result);
  return kRangeError;
}

// The quotient is Real even for two Integers: 6 / 2 gives 3.0. There is no rule for null here, so
// a null operand is a mismatch, unlike in EasyMultiply.
TQlbResult EasyDivide(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right, TQlbVariant& result) {
  if (!IsNumeric(left.Tag) || !IsNumeric(right.Tag)) {
    QlbVarSetNull(result);
    return Mismatch(solver, right.Tag, left.Tag);
  }
  const double divisor = AsDouble(right);
  // Tested before dividing so that a zero divisor, negative zero included, gets its own code and
  // not the range error that an infinite quotient would give.
  if (divisor == 0.0) {
    QlbVarSetNull(result);
    return kDivisionByZero;
  }
  if (SetReal(result, AsDouble(left) / divisor)) return 0;
  QlbVarSetNull(result);
  return kRangeError;
}

TQlbResult EasyIntDiv(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right, TQlbVariant& result) {
  return IntDivide(solver, left, right, result, false);
}

TQlbResult EasyMod(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right, TQlbVariant& result) {
  return IntDivide(solver, left, right, result, true);
}

// Puts engine errors into the form of returned failures: the description goes to the solver and
// the error code comes back negated. Other exception types pass through to the caller.
TQlbResult ConvertEasyValue(TQlbSolver& solver, TQlbVariant& destination, const TQlbVariant& source,
                            TEasyType target, bool strict) {
  TQlbResult r = 0;
  try {
    r = ConvertValue(solver, destination, source, target, strict);
  } catch (const EQlbEngine& e) {
    solver.SetErrorText(e.Description);
    r = static_cast<TQlbResult>(-e.ErrorCode);
  }
  // Covers both returned codes and caught errors, so a failed conversion leaves null and not the
  // old value, even when converting in place.
  if (r != 0) QlbVarSetNull(destination);
  return r;
}

// ---------------------------------------------------------------------------
// Type names and mappings

std::u16string EasyTypeToStr(TEasyType type) {
  switch (type) {
    case etInteger: return u"Integer";
    case etReal: return u"Real";
    case etString: return u"String";
    case etTime: return u"Time";
    case etDate: return u"Date";
    case etDateTime: return u"DateTime";
    case etObject: return u"Object";
    case etOleObject: return u"OleObject";
    case etNothing: return u"Nothing";
    default: break;
  }
  // Class ids serve directly as types, so what is not a built-in type is looked up in the class
  // registry.
  if (const TEasyObjectClass* c = TEasyObjectClasses::GetClass(type)) return AnsiToWide(c->Name());
  return u"<Unknown type>";
}

// Keywords are compared before the registry is asked, so a class named like a built-in type cannot
// be reached by that name. "Number" is a second name for Real. A name found nowhere yields class
// id 0 and so etEmpty.
TEasyType TypeNameToEasyType(std::string_view name) {
  struct TKeyword {
    std::string_view Name;
    TEasyType Type;
  };
  static constexpr TKeyword kKeywords[] = {
      {"Integer", etInteger}, {"Real", etReal},          {"Number", etReal},
      {"Time", etTime},       {"Date", etDate},          {"DateTime", etDateTime},
      {"String", etString},   {"Object", etObject},      {"OleObject", etOleObject},
      {"Bit", etBit},
  };
  for (const TKeyword& keyword : kKeywords) {
    if (CompareShortFolded(keyword.Name, name) == 0) return keyword.Type;
  }
  return ClassIdToEasyType(EasyClassIdByName(name));
}

// Class ids from kFirstClassId up are types as they stand; only 0 and the id of etObject need
// translating. Any other small number breaks the precondition.
TEasyType ClassIdToEasyType(TEasyType classId) {
  if (classId == 0) return etEmpty;
  if (classId == kObjectClassId) return etObject;
  Precondition(classId >= kFirstClassId, "Invalid class id in ClassIdToEasyType");
  return classId;
}

// The inverse of ClassIdToEasyType for object types. Built-in types other than etObject have no
// class and give 0.
TEasyType EasyTypeToClassId(TEasyType type) {
  if (type == etObject) return kObjectClassId;
  return type < kFirstClassId ? 0 : type;
}

// Returns -1 for types without a column type, such as objects, null and etBit, so callers must
// check before using the result.
int32_t EasyTypeToColumnType(TEasyType type) {
  switch (type) {
    case etInteger: return kColumnHugeInt;
    case etReal: return kColumnFloat;
    case etString: return kColumnWideString;
    case etTime: return kColumnTime;
    case etDate: return kColumnDate;
    case etDateTime: return kColumnTimeStamp;
    default: return -1;
  }
}

}  // namespace qlb
