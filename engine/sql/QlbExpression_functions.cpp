// Built-in functions of the engine language called from SQL: argument
// preparation against the catalogue signature, and the calls.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbResWords.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// An amount computed in binary reals (9.995 * 10 = 99.94999999999999) is
// rounded as the decimal it stands for: read to the 15 digits a real holds
// for certain, then rounded half up as a stored amount is.
double RoundAmount(double number, int64_t precision) {
  // A precision below 1 asks for no decimals, and an infinity or NaN has no decimal digits to read
  // back, so both go straight to FnRound.
  if (precision < 1 || !std::isfinite(number)) return FnRound(number, precision);
  char text[40];
  // With the 9.995 * 10 case, 15 significant digits print as "99.95". Rounding that to one decimal
  // sees a true half and gives 100.0, where the raw binary value would give 99.9.
  std::snprintf(text, sizeof text, "%.15g", number);
  return FnRound(std::strtod(text, nullptr), precision);
}

}  // namespace

namespace {

// A built-in is identified by its category and its number together. Numbers repeat between
// categories, so a number means nothing alone: 1 is the day function under dates and the absolute
// value under numbers.
constexpr uint8_t kCategoryDates = 200;
constexpr uint8_t kCategoryStrings = 201;
constexpr uint8_t kCategoryNumbers = 202;
constexpr uint8_t kCategoryTables = 203;
constexpr uint8_t kCategorySearch = 206;
constexpr uint8_t kCategoryMisc = 207;
// This number counts only within kCategoryTables, and kStr only within kCategoryMisc.
constexpr uint8_t kCurrentRecordId = 72;
constexpr uint8_t kStr = 30;

uint8_t ColumnTypeOfEasy(TEasyType type) {
  const int32_t column = EasyTypeToColumnType(type);
  // A negative result means the type has no column counterpart. It is caught before the narrowing
  // cast, which would turn -1 into 255 and pass it off as a column type.
  return column < 0 ? kSqlTypeUnknown : static_cast<uint8_t>(column);
}

// The null and unknown codes belong to SQL expressions and are answered here; the remaining codes
// go through the column type mapping.
TEasyType EasyTypeOfCode(uint8_t type) {
  if (type == kSqlTypeNull) return etNothing;
  if (type == kSqlTypeUnknown) return etEmpty;
  return ColumnTypeToEasyType(type);
}

std::string EasyName(TEasyType type) { return WideToAnsi(EasyTypeToStr(type)); }

// A real loses its fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. For other tags the
// payload is taken as an integer unchanged.
int64_t IntegerOf(const TQlbVariant& v) {
  return v.Tag == etReal ? static_cast<int64_t>(v.PayloadDouble()) : v.PayloadInt64();
}

// An empty text yields the zero character, which Call reads as "not given" when it picks the
// decimal character for kStr.
char16_t FirstChar(const TQlbVariant& v) { return v.Text.empty() ? u'\0' : v.Text[0]; }

}  // namespace

std::u16string TQlbCoreFunction::Name() const { return AnsiToWide(GetBuiltinName(category_, number_)); }

bool TQlbCoreFunction::IsConstant() const {
  for (const auto& argument : arguments_) {
    if (!argument->IsConstant()) return false;
  }
  return true;
}

std::unique_ptr<TQlbFunction> TQlbCoreFunction::Clone() const {
  return std::unique_ptr<TQlbFunction>(new TQlbCoreFunction(*this));
}

void TQlbCoreFunction::GetSqlText(std::u16string& text) const {
  text += Name();
  // Before Prepare the table's name is still the argument's text.
  const TQlbFactor* argument = arguments_.empty() ? nullptr : arguments_[0]->SingleFactor();
  const std::u16string table = !tableName_.empty() || argument == nullptr ? tableName_ : argument->GetLiteralText();
  // Once Prepare has run, the argument literal holds a relation number. The table name is printed
  // instead, so that the SQL text can be parsed and prepared again.
  if (IsCurrentRecordId() && !table.empty()) {
    text.append(u"(").append(table).append(u")");
    return;
  }
  AppendArgumentTexts(text, true);
}

void TQlbCoreFunction::GetScriptText(std::u16string& text) const {
  text += Name();
  AppendArgumentTexts(text, false);
}

// Fits the arguments to the catalogue signature, where entry 0 is the result and entry n + 1 is
// parameter n. It may run more than once on the same object: padding stops at the full parameter
// count, and the table name survives in tableName_.
void TQlbCoreFunction::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  TMemberAttributes attributes;
  FindBuiltinSignature(category_, number_, attributes);
  const TEasyMemberSignature& signature = attributes.Signature;
  const int32_t index = FindBuiltinIndex(category_, number_);
  // An index of 0 or less means the catalogue has no such function, so no arguments are added.
  const size_t parameters = index > 0 ? static_cast<size_t>(CountBuiltinParams(index)) : 0;
  // Missing trailing arguments take their type's zero value.
  for (size_t n = arguments_.size(); n < parameters && n + 1 < signature.size(); ++n) {
    TQlbVariant zero;
    QlbVarSetDefault(zero, signature[n + 1].Type);
    // The zero value travels as text and becomes an ordinary literal of the parameter's column
    // type. A three-parameter function called with one argument gains literals typed from
    // signature entries 2 and 3.
    AddArgument(std::make_unique<TQlbExpression>(
        TQlbSimpleFactor::CreateLiteral(AnsiToWide(QlbVarToText(zero)), ColumnTypeOfEasy(signature[n + 1].Type))));
  }
  // This has to follow the padding, so that the added literals are already in the argument list,
  // and precede the loop below, which reads the argument types.
  TQlbFunction::Prepare(context, options, resolver);
  ResultType = signature.empty() ? kSqlTypeUnknown : ColumnTypeOfEasy(signature[0].Type);

  for (size_t n = 0; n < arguments_.size() && n + 1 < signature.size(); ++n) {
    TQlbExpression& argument = *arguments_[n];
    const TEasyType wanted = signature[n + 1].Type;
    if (n == 0 && IsCurrentRecordId()) {
      // The name written is kept: a later Prepare resolves it again.
      auto* literal = dynamic_cast<TQlbSimpleFactor*>(argument.SingleFactor());
      // Only the first pass demands a string literal. On later passes the literal has already been
      // overwritten with a number, so the same test would reject it.
      if (tableName_.empty()) {
        if (literal == nullptr || !literal->IsLiteral() || literal->Type != kColumnWideString) {
          RaiseExpressionError(kMsgTypeMismatch, EasyName(EasyTypeOfCode(argument.Type)) + "-> Table Name");
        }
        tableName_ = literal->Text();
      }
      const std::string name = WideToAnsi(tableName_);
      TQlbLocalSession* session = context.Session();
      // Without a session the slot stays 0, which is reported as an unknown identifier just like a
      // name the session cannot find. Valid slots start at 1.
      const int32_t slot = session != nullptr ? session->RelationNumberByName(name) : 0;
      if (slot < 1) RaiseExpressionError(kMsgUnknownIdentifier, name);
      literal->SetLiteral(AnsiToWide(std::to_string(slot)), kColumnHugeInt);
      // The literal has just changed both text and type, so it is prepared again before Evaluate
      // can read it.
      argument.Prepare(context, options, resolver);
      continue;
    }
    // An enum column passed to kStr stays unconverted, because Call needs the column itself to
    // hand its relation and column number to FnStr.
    if (n == 0 && category_ == kCategoryMisc && number_ == kStr && argument.IsSingleColumn() &&
        argument.Type == kColumnEnum) {
      continue;
    }
    const TEasyType given = EasyTypeOfCode(argument.Type);
    if (given == wanted) continue;
    // Three outcomes for a type that differs: a compatible one is kept and told what is expected,
    // a lone literal is retyped in place, and anything else raises a mismatch naming both types.
    if (solver_ != nullptr && solver_->TypesCompatible(wanted, given, solver_->StrictArithmetic())) {
      argument.SetExpectedType(wanted);
    } else if (argument.IsSingleLiteral()) {
      // The literal's text stays as written and only its type changes, so it must be prepared
      // again under the new type.
      argument.SingleFactor()->Type = ColumnTypeOfEasy(wanted);
      argument.Prepare(context, options, resolver);
    } else {
      RaiseExpressionError(kMsgTypeMismatch, EasyName(given) + "->" + EasyName(wanted));
    }
  }
  values_.resize(arguments_.size());
}

// Arguments are evaluated left to right, and the first null makes the whole result null. Later
// arguments are then not evaluated and the function is not called.
void TQlbCoreFunction::Evaluate(TQlbVariant& value, int16_t& level) {
  values_.resize(arguments_.size());
  for (size_t n = 0; n < arguments_.size(); ++n) {
    arguments_[n]->Evaluate(values_[n], level);
    if (values_[n].Tag == etNothing) {
      QlbVarSetNull(value);
      return;
    }
  }
  Call(value);
}

// Runs the built-in on the arguments already in values_, choosing by category and then by number.
// Results arrive through the set helpers or are written by the routine itself, which reports
// failure through error.
void TQlbCoreFunction::Call(TQlbVariant& result) {
  Precondition(solver_ != nullptr, "SQL function evaluated before Prepare");
  TQlbSolver& solver = *solver_;
  TQlbSolverRoutines routines(solver);
  // An index past the end yields an empty variant, so a case may ask for an optional argument
  // without checking the count.
  auto arg = [this](size_t n) -> const TQlbVariant& {
    static const TQlbVariant kNone;
    return n < values_.size() ? values_[n] : kNone;
  };
  // The view points into values_ and holds only while that vector is left unchanged.
  auto text = [&](size_t n) -> std::u16string_view { return arg(n).Text; };
  auto stamp = [&](size_t n) { return QlbVarToTimeStamp(arg(n)); };
  int16_t error = 0;
  // Cleared first so that any text raised with an error at the end comes from this call and not an
  // earlier one.
  solver.ClearErrorText();
  auto setString = [&](std::u16string s) { QlbVarSetString(result, s, false); };
  auto setInteger = [&](int64_t i) { QlbVarSetInteger(result, false, i); };
  // The variant keeps a real as its 64-bit pattern, so the bits are copied rather than converted
  // to an integer.
  auto setReal = [&](double d) { QlbVarSetRaw(result, false, etReal, std::bit_cast<uint64_t>(d)); };
  bool known = true;
  switch (category_) {
    case kCategoryDates:
      switch (number_) {
        case 1: setInteger(FnDay(stamp(0))); break;
        case 2: setInteger(FnMonth(stamp(0))); break;
        case 3: setInteger(FnYear(stamp(0))); break;
        case 4: FnTimeStr(routines, stamp(0), IntegerOf(arg(1)), true, error, result); break;
        case 5: setString(FnDateStr(stamp(0))); break;
        case 6: setString(FnDayOfWeek(stamp(0))); break;
        case 7: setInteger(FnWeek(stamp(0))); break;
        case 8: FnDateTimeStr(routines, stamp(0), IntegerOf(arg(1)), true, error, result); break;
        case 9: FnDateTimeVal(routines, text(0), true, error, result); break;
        case 15:
          QlbVarSetDateTime(result, MakeTimeStamp(static_cast<int32_t>(arg(0).PayloadInt64()), arg(1).PayloadInt64()));
          break;
        case 17:
          FnMakeDate(routines, true, error, result, IntegerOf(arg(0)), IntegerOf(arg(1)),
                     IntegerOf(arg(2)));
          break;
        case 18:
          FnMakeTime(routines, true, error, result, IntegerOf(arg(0)), IntegerOf(arg(1)),
                     IntegerOf(arg(2)), IntegerOf(arg(3)));
          break;
        case 19:
          FnMakeDateTime(routines, true, error, result, IntegerOf(arg(0)), IntegerOf(arg(1)),
                         IntegerOf(arg(2)), IntegerOf(arg(3)), IntegerOf(arg(4)), IntegerOf(arg(5)),
                         IntegerOf(arg(6)));
          break;
        default: known = false; break;
      }
      break;
    case kCategoryStrings:
      switch (number_) {
        case 3: setString(FnUpper(text(0))); break;
        case 46: setString(FnLower(text(0))); break;
        case 5: setInteger(FnLength(text(0))); break;
        case 47: FnRealVal(routines, text(0), true, error, result); break;
        default: known = false; break;
      }
      break;
    case kCategoryNumbers:
      switch (number_) {
        case 1: setReal(FnAbs(QlbVarAsFloat(arg(0)))); break;
        case 4: setInteger(FnRandom(IntegerOf(arg(0)))); break;
        case 10: setString(FnChr(IntegerOf(arg(0)))); break;
        case 11: setString(FnDigitStr(QlbVarAsFloat(arg(0)))); break;
        default: known = false; break;
      }
      break;
    case kCategoryTables:
      if (number_ == kCurrentRecordId) {
        auto* core = dynamic_cast<TQlbCoreSolver*>(&solver);
        Precondition(core != nullptr, "CurrentRecordId needs the interpreter");
        // The argument is the relation number that Prepare put in place of the table name,
        // narrowed to 16 bits.
        setInteger(TQlbCoreSolver::FnCurrentRecordId(*core, static_cast<uint16_t>(arg(0).PayloadInt64() & 0xFFFF)));
      } else {
        known = false;
      }
      break;
    case kCategorySearch:
      switch (number_) {
        case 1: setInteger(FnPos(text(0), text(1))); break;
        case 2: setInteger(FnScan(text(0), text(1))); break;
        case 15: setString(FnLTrim(text(0), u" ")); break;
        case 16: setString(FnRTrim(text(0), u" ")); break;
        default: known = false; break;
      }
      break;
    case kCategoryMisc:
      switch (number_) {
        case 22: setReal(RoundAmount(QlbVarAsFloat(arg(0)), IntegerOf(arg(1)))); break;
        case 27: setString(FnNTimes(text(0), IntegerOf(arg(1)))); break;
        case 28: setString(FnExchange(text(0), text(1), text(2))); break;
        case kStr: {
          const auto* column = arguments_.empty() ? nullptr : dynamic_cast<const TQlbSimpleFactor*>(
                                                                  arguments_[0]->SingleFactor());
          // Matches the exception made in Prepare, and also requires an accessor, since the
          // relation is reached through it. Width, decimals and fill characters are passed as zero
          // here.
          if (column != nullptr && column->IsColumn() && column->Type == kColumnEnum && column->Accessor() != nullptr) {
            FnStr(routines, arg(0), 0, 0, u'\0', u'\0', separator_, error, result, &column->Accessor()->Relation(),
                  column->ColumnNumber());
          } else {
            // A sixth argument overrides the decimal character; if it is absent or empty,
            // separator_ is used.
            const char16_t decimal = FirstChar(arg(5)) != u'\0' ? FirstChar(arg(5)) : separator_;
            FnStr(routines, arg(0), IntegerOf(arg(1)), IntegerOf(arg(2)), FirstChar(arg(3)), FirstChar(arg(4)),
                  decimal, error, result);
          }
          break;
        }
        case 33: QlbVarSetDate(result, PackedToDayNumber(TodayPacked())); break;
        case 34: QlbVarSetTime(result, CurrentTimeTicks()); break;
        case 35: setString(FnLeftStr(text(0), IntegerOf(arg(1)))); break;
        case 36: setString(FnRightStr(text(0), IntegerOf(arg(1)))); break;
        case 73: setString(FnFillStr(text(0), text(1), IntegerOf(arg(2)))); break;
        case 88: setString(FnHexStr(IntegerOf(arg(0)), IntegerOf(arg(1)))); break;
        case 90: setString(FnNewGuid(true)); break;
        default: known = false; break;
      }
      break;
    default:
      known = false;
      break;
  }
  // An unmatched category or number falls through to here, so a new built-in needs its own case
  // above even if the catalogue already lists it.
  if (!known) RaiseExpressionError(kMsgUnknownIdentifier, WideToAnsi(Name()));
  // Tested after the switch because the routines report failure through error and may still have
  // touched the result, which the caller must not use.
  if (error != 0) RaiseEngineError(error, solver.ErrorText());
}

}  // namespace qlb
