// The grammar of value expressions: chains of terms and factors, literals,
// columns, parameters, calls of the engine language's built-in functions,
// the dialect's own functions (EXTRACT, TRIM, SUBSTRING and CAST with their
// own forms), user aggregates and CASE.
#include <charconv>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbResWords.h"
#include "script/QlbTextScan.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"

namespace qlb {

namespace {

// Builds an expression tree by recursive descent over one token of lookahead, the shared pair
// token_ and tokenText_. An expression asks for term chains, a term chain asks for factors, and a
// factor comes back to the expression for parentheses, arguments and CASE branches, so precedence
// follows from the call depth. Each method starts on the first unread token and stops on the first
// one it can't use, which its caller then checks. NextToken replaces the current text, so whatever
// is needed from a token is taken before moving on. Errors are raised through calls that the code
// relies on not to return.
constexpr uint8_t kSqlTypeTime = 7;
constexpr uint8_t kSqlTypeDate = 8;
constexpr uint8_t kSqlTypeTimeStamp = 9;
constexpr uint8_t kCategoryTables = 203;
constexpr uint8_t kCurrentRecordId = 72;
constexpr uint8_t kSqlTypeFloat = 4;
constexpr uint8_t kSqlTypeChar = 5;
constexpr uint8_t kSqlTypeVarChar = 6;
constexpr uint8_t kSqlTypeAutoInc = 11;
constexpr uint8_t kSqlTypeWChar = 14;
constexpr uint8_t kSqlTypeVarWChar = 15;
constexpr uint8_t kSqlTypeLink = 18;
constexpr uint8_t kSqlTypeRelation = 19;
constexpr uint8_t kSqlTypeEnum = 20;

// Counts a level of nesting for as long as it lives.
class TNestingGuard {
 public:
  // Keeps a reference to the parser's own counter, so guards on nested calls add up. The guard
  // must not outlive that counter.
  TNestingGuard(int32_t& depth, int32_t limit, TSqlParser& parser) : depth_(depth) {
    if (++depth_ > limit) {
      // A constructor left by an exception never gets its destructor run, so the level is given
      // back by hand here. Without this the counter would stay one too high after a refused
      // statement.
      --depth_;
      parser.RaiseError(kMsgSyntaxError, "");
    }
  }
  ~TNestingGuard() { --depth_; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  int32_t& depth_;
};

// The number a token's text gives; `fallback` for a text that is no 32-bit
// integer.
int32_t IntegerOrDefault(std::u16string_view text, int32_t fallback) {
  // The conversion must consume the whole text and fit 32 bits: "40" gives 40, while "40.5",
  // "40x", an empty text and "3000000000" give the fallback.
  const std::string ansi = WideToAnsi(text);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(ansi.data(), ansi.data() + ansi.size(), value);
  return error == std::errc() && end == ansi.data() + ansi.size() ? value : fallback;
}

struct TExtractField {
  std::string_view Name;
  uint8_t Code;
};

// The names must be written in lower case, because the lookup folds only the letters of the text
// it is given. Each name leads to its own function code, so EXTRACT leaves no trace of itself in
// the tree.
constexpr TExtractField kExtractFields[] = {
    {"year", kSqlFnYear},       {"month", kSqlFnMonth},   {"day", kSqlFnDay},
    {"weekday", kSqlFnWeekday}, {"weekdayname", kSqlFnWeekdayName},
    {"week", kSqlFnWeek},       {"hour", kSqlFnHour},     {"minute", kSqlFnMinute},
    {"second", kSqlFnSecond},   {"millisecond", kSqlFnMillisecond},
};

// Returns 0 for a name that is not in the table, so 0 must not be used as a field's code.
uint8_t ExtractCodeByName(std::string_view name) {
  for (const TExtractField& field : kExtractFields) {
    // Comparing lengths first keeps "week" from matching "weekday" and makes the index into
    // field.Name valid in the loop below.
    if (name.size() != field.Name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = (name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i]) == field.Name[i];
    }
    if (same) return field.Code;
  }
  return 0;
}

}  // namespace

void TSqlParser::ExpectEnd() { Check(kTokEndOfStatement); }

// Brings a table qualifier down to the bare table name. The path goes first and the extension
// second: "data/orders.dat" becomes "orders.dat" and then "orders". Another extension stays, so
// "orders.old" is returned whole.
std::u16string TSqlParser::ReduceQualifier(std::u16string_view qualifier) {
  const size_t cut = qualifier.find_last_of(u"\\:/");
  std::u16string reduced(cut == std::u16string_view::npos ? qualifier : qualifier.substr(cut + 1));
  // A table written by its file name: only a trailing ".dat" goes.
  if (reduced.size() >= 4 && CompareWideFolded(std::u16string_view(reduced).substr(reduced.size() - 4), u".dat") == 0) {
    reduced.resize(reduced.size() - 4);
  }
  return reduced;
}

std::unique_ptr<TQlbExpression> TSqlParser::ParseExpression() {
  // The chain is built in a loop: a long sum must not take the stack.
  auto head = std::make_unique<TQlbExpression>(ParseTermChain());
  // The raw pointer marks the last link, which the chain owns. Moving a unique_ptr does not move
  // the object it holds, so the pointer remains valid after SetNext takes the link over.
  TQlbExpression* tail = head.get();
  while (token_ == kTokPlus || token_ == kTokMinus) {
    const uint8_t op = token_ == kTokPlus ? TQlbExpression::kAdd : TQlbExpression::kSubtract;
    NextToken();
    auto next = std::make_unique<TQlbExpression>(ParseTermChain());
    TQlbExpression* added = next.get();
    // The operator is stored on the left link together with its right neighbour. For 1 + 2 * 3 - 4
    // the links are 1, then add 2 * 3, then subtract 4, in the order written.
    tail->SetNext(op, std::move(next));
    tail = added;
  }
  return head;
}

// Works as ParseExpression does, one level deeper: * / DIV and MOD are consumed here before the
// caller sees a plus or minus, which makes them bind tighter.
std::unique_ptr<TQlbTerm> TSqlParser::ParseTermChain() {
  auto head = std::make_unique<TQlbTerm>(ParseFactor());
  TQlbTerm* tail = head.get();
  for (;;) {
    uint8_t op = 0;
    switch (token_) {
      case kTokStar: op = TQlbTerm::kMultiply; break;
      case kTokSlash: op = TQlbTerm::kDivide; break;
      case kTokDiv: op = TQlbTerm::kIntDivide; break;
      case kTokMod: op = TQlbTerm::kModulo; break;
      // A token that is no operator of this level ends the chain and stays unread for the caller.
      default: return head;
    }
    NextToken();
    auto next = std::make_unique<TQlbTerm>(ParseFactor());
    TQlbTerm* added = next.get();
    tail->SetNext(op, std::move(next));
    tail = added;
  }
}

std::unique_ptr<TQlbFactor> TSqlParser::ParseFactor() {
  // Parentheses, function arguments and CASE branches come back through this method, so one count
  // here bounds the recursion for them. The guard also stays alive during ParseCase.
  TNestingGuard guard(nesting_, kMaxNesting, *this);
  // One sign at most is read and kept beside the factor, not merged into a literal's text. A
  // second sign reaches the switch and is refused, so - -5 fails while -(-5) parses.
  uint8_t sign = TQlbFactor::kNoSign;
  if (token_ == kTokPlus) {
    sign = TQlbFactor::kPlus;
    NextToken();
  } else if (token_ == kTokMinus) {
    sign = TQlbFactor::kMinus;
    NextToken();
  }
  if (token_ == kTokCase) return ParseCase(sign);
  auto factor = std::make_unique<TQlbSimpleFactor>();
  factor->Sign = sign;
  switch (token_) {
    case kTokOpen:
      NextToken();
      factor->SetExpression(ParseExpression());
      Expect(kTokClose);
      return factor;
    case kTokString:
      factor->SetLiteral(tokenText_, kColumnWideString);
      NextToken();
      return factor;
    case kTokTrue:
    case kTokFalse:
      factor->SetLiteral(tokenText_, kColumnBoolean);
      NextToken();
      return factor;
    case kTokNull:
      factor->SetLiteral(tokenText_, kSqlTypeNull);
      NextToken();
      return factor;
    case kTokParameter:
      factor->SetParameter(WideToAnsi(tokenText_));
      NextToken();
      return factor;
    case kTokNumber: {
      std::u16string number = tokenText_;
      // Only the local copy gets the point as separator, because it is what the converter reads.
      // The literal below keeps the text as written.
      if (LocaleSeparator) {
        // The cast to unsigned char matters where char is signed: a separator above 127 would
        // otherwise widen to a wrong 16-bit value and match nothing.
        const char16_t separator = static_cast<unsigned char>(FormatSettings().DecimalSeparator);
        for (char16_t& c : number) {
          if (c == separator) c = u'.';
        }
      }
      TQlbVariant value;
      const TQlbResult r = StrToEasyValue(number, value);
      // The date and time readers refuse with 1, which names no message.
      if (r < 0) RaiseError(r < -1 ? static_cast<uint16_t>(-r) : uint16_t{kMsgInvalidNumber}, WideToAnsi(tokenText_));
      // The converted value serves only to find the literal's type. A negative result means that
      // no column type corresponds, and the literal is then marked kSqlTypeUnknown.
      const int32_t type = EasyTypeToColumnType(value.Tag);
      factor->SetLiteral(tokenText_, type < 0 ? kSqlTypeUnknown : static_cast<uint8_t>(type));
      NextToken();
      return factor;
    }
    case kTokIdentifier: {
      // An identifier is tried as a date or time literal, an SQL function, a built-in function and
      // a user aggregate, in that order, and the first match wins. Only when none matches is it a
      // column. A kTokName token enters at its own case below and skips these lookups, so a column
      // sharing a function's name can be reached that way.
      const std::string name = WideToAnsi(tokenText_);
      const uint8_t sqlType = SqlTypeByName(name);
      if (sqlType == kSqlTypeTime || sqlType == kSqlTypeDate || sqlType == kSqlTypeTimeStamp) {
        NextToken();
        // Once one of the three type words is recognised, a string must follow. The word is not
        // given back to be read as a column.
        Check(kTokString);
        factor->SetLiteral(tokenText_, sqlType == kSqlTypeTime   ? kColumnTime
                                       : sqlType == kSqlTypeDate ? kColumnDate
                                                                 : kColumnTimeStamp);
        NextToken();
        return factor;
      }
      if (const uint8_t code = SqlFunctionByName(name); code != 0) {
        factor->SetFunction(ParseSqlFunctionCall(code));
        return factor;
      }
      uint8_t category = 0;
      uint8_t number = 0;
      if (IsBuiltinFunction(name, category, number)) {
        factor->SetFunction(ParseBuiltinCall(category, number));
        return factor;
      }
      int32_t classId = 0;
      if (IsUserAggregate(name, classId)) {
        factor->SetFunction(ParseUserAggregateCall(classId));
        return factor;
      }
    }
      [[fallthrough]];
    case kTokName: {
      // Copied before NextToken, since the dot has to be seen before it is known whether this is
      // the column itself or its table.
      const std::u16string first = tokenText_;
      NextToken();
      if (token_ != kTokDot) {
        factor->SetColumn(first);
        return factor;
      }
      NextToken();
      CheckName();
      // Only the qualifier is reduced. The column name after the dot is passed on exactly as the
      // token holds it.
      factor->SetColumn(ReduceQualifier(first), tokenText_);
      NextToken();
      return factor;
    }
    default:
      RaiseUnexpected(kTokIdentifier);
  }
}

std::unique_ptr<TQlbFunction> TSqlParser::ParseBuiltinCall(uint8_t category, uint8_t number) {
  auto function = std::make_unique<TQlbCoreFunction>(category, number);
  NextToken();
  // The argument here is a bare identifier stored as a string literal. Sent through
  // ParseExpression it would become a column reference instead.
  if (category == kCategoryTables && number == kCurrentRecordId) {
    Expect(kTokOpen);
    Check(kTokIdentifier);
    function->AddArgument(std::make_unique<TQlbExpression>(TQlbSimpleFactor::CreateLiteral(tokenText_, kColumnWideString)));
    NextToken();
    Expect(kTokClose);
    return function;
  }
  // An index of 0 or less counts as not found and leaves both limits at 0.
  const int32_t index = FindBuiltinIndex(category, number);
  const int32_t required = index > 0 ? GetBuiltinParamCount(index) : 0;
  const int32_t maximum = index > 0 ? CountBuiltinParams(index) : 0;
  // Returns before any parenthesis is read, so a function without required parameters is written
  // as its name alone.
  if (required <= 0) return function;
  Expect(kTokOpen);
  int32_t read = 0;
  for (; read < required; ++read) {
    if (read > 0) Expect(kTokComma);
    function->AddArgument(ParseExpression());
  }
  // Optional arguments are read only while a comma follows. With 1 required and 3 at most, f(a)
  // and f(a, b, c) parse, and a fourth argument fails because its comma stands where the closing
  // parenthesis is expected.
  while (read < maximum && token_ == kTokComma) {
    NextToken();
    function->AddArgument(ParseExpression());
    ++read;
  }
  Expect(kTokClose);
  return function;
}

// ---------------------------------------------------------------------------
// SQL functions, user aggregates and column types

std::unique_ptr<TQlbFunction> TSqlParser::ParseSqlFunctionCall(uint8_t code) {
  NextToken();
  switch (code) {
    case kSqlFnSubstring: {
      auto function = std::make_unique<TSqlStdFunction>(code);
      Expect(kTokOpen);
      function->AddArgument(ParseExpression());
      Expect(kTokFrom);
      function->AddArgument(ParseExpression());
      if (token_ == kTokFor) {
        NextToken();
        function->AddArgument(ParseExpression());
      } else if (token_ != kTokClose) {
        // After the second argument either FOR or the closing parenthesis may stand. The error
        // names FOR, which a plain Expect(kTokClose) would not do.
        RaiseUnexpected(kTokFor);
      }
      Expect(kTokClose);
      return function;
    }
    case kSqlFnPick: {
      Expect(kTokOpen);
      // The argument stands before FROM, but the function object takes the condition in its
      // constructor, so the argument is held until the condition has been parsed.
      auto argument = ParseExpression();
      Expect(kTokFrom);
      auto function = std::make_unique<TSqlPickFunction>(ParseSearchCondition());
      function->AddArgument(std::move(argument));
      Expect(kTokClose);
      return function;
    }
    case kSqlFnExtract: {
      Expect(kTokOpen);
      Check(kTokIdentifier);
      const std::string field = WideToAnsi(tokenText_);
      // The field name selects the function: EXTRACT(YEAR FROM d) becomes a kSqlFnYear function
      // with d as its single argument.
      const uint8_t variant = ExtractCodeByName(field);
      if (variant == 0) RaiseError(kMsgUnknownIdentifier, field);
      auto function = std::make_unique<TSqlStdFunction>(variant);
      NextToken();
      Expect(kTokFrom);
      function->AddArgument(ParseExpression());
      Expect(kTokClose);
      return function;
    }
    case kSqlFnTrim: {
      Expect(kTokOpen);
      uint8_t variant = kSqlFnTrimBoth;
      const bool specified = token_ == kTokLeading || token_ == kTokTrailing || token_ == kTokBoth;
      if (token_ == kTokLeading) variant = kSqlFnTrimLeading;
      if (token_ == kTokTrailing) variant = kSqlFnTrimTrailing;
      if (specified) NextToken();
      // The tree holds the text to strip first and the source second, whichever form was written.
      // TRIM(x) and TRIM(LEADING FROM x) both get a single space as first argument, and
      // TRIM(LEADING '0' FROM x) gets '0'. Without LEADING, TRAILING or BOTH no FROM is read.
      auto function = std::make_unique<TSqlStdFunction>(variant);
      if (specified && token_ == kTokString) {
        function->AddArgument(ParseExpression());
      } else {
        function->AddArgument(std::make_unique<TQlbExpression>(TQlbSimpleFactor::CreateLiteral(u" ", kColumnString)));
      }
      if (specified) Expect(kTokFrom);
      function->AddArgument(ParseExpression());
      Expect(kTokClose);
      return function;
    }
    case kSqlFnCast: {
      Expect(kTokOpen);
      auto argument = ParseExpression();
      Expect(kTokAs);
      // The target uses the same type grammar as a column definition, so sizes and precisions are
      // written as in CREATE TABLE.
      auto function = std::make_unique<TSqlCastFunction>(ParseColumnType());
      function->AddArgument(std::move(argument));
      Expect(kTokClose);
      return function;
    }
    default:
      break;
  }
  auto function = std::make_unique<TSqlStdFunction>(code);
  const int32_t count = SqlFunctionArgumentCount(SqlFunctionIndex(code));
  if (count <= 0) return function;
  Expect(kTokOpen);
  if (code == kSqlFnCount && token_ == kTokStar) {
    // COUNT(*) is turned into a count of the constant 1, which is never null, so no row drops out
    // for a null argument.
    function->AddArgument(std::make_unique<TQlbExpression>(TQlbSimpleFactor::CreateLiteral(u"1", kColumnLongInt)));
    NextToken();
  } else {
    // The count is exact: these functions have no optional arguments, and one too few or too many
    // fails at the comma or the closing parenthesis.
    for (int32_t n = 0; n < count; ++n) {
      if (n > 0) Expect(kTokComma);
      function->AddArgument(ParseExpression());
    }
  }
  Expect(kTokClose);
  return function;
}

std::unique_ptr<TQlbFunction> TSqlParser::ParseUserAggregateCall(int32_t classId) {
  const auto id = static_cast<TEasyType>(classId);
  TMemberAttributes calculate;
  GetEasyMemberAttributes(id, FindEasyMember(id, "Calculate"), calculate);
  // Entry 0 of the signature is the result and the parameters follow it. A signature of 3 entries
  // therefore declares 2 parameters, and an empty one gives no result type.
  const TEasyType result = calculate.Signature.empty() ? TEasyType{etEmpty} : calculate.Signature[0].Type;
  const int32_t column = EasyTypeToColumnType(result);
  auto function = std::make_unique<TSqlUserAggregate>(column < 0 ? kSqlTypeUnknown : static_cast<uint8_t>(column),
                                                      static_cast<uint16_t>(classId));
  NextToken();
  // The empty case is split off because size() is unsigned and subtracting 1 from 0 would wrap
  // around.
  const auto declared = static_cast<int32_t>(calculate.Signature.empty() ? 0 : calculate.Signature.size() - 1);
  ParseCallArguments(*function, calculate.RequiredParams, declared);
  return function;
}

// Reads the required arguments, then optional ones up to the maximum. With nothing required it
// consumes no token at all, not even a parenthesis.
void TSqlParser::ParseCallArguments(TQlbFunction& function, int32_t required, int32_t maximum) {
  if (required <= 0) return;
  Expect(kTokOpen);
  int32_t read = 0;
  for (; read < required; ++read) {
    if (read > 0) Expect(kTokComma);
    function.AddArgument(ParseExpression());
  }
  while (read < maximum && token_ == kTokComma) {
    NextToken();
    function.AddArgument(ParseExpression());
    ++read;
  }
  Expect(kTokClose);
}

// Reads a type name, its options in parentheses and the trailing null rule. The name is left
// empty, because CAST has none and ParseColumnDefinition fills it in afterwards.
std::unique_ptr<TQlbSqlColumnDefinition> TSqlParser::ParseColumnType() {
  Check(kTokIdentifier);
  const uint8_t code = SqlTypeByName(WideToAnsi(tokenText_));
  if (code == 0) RaiseUnexpected(kTokDataType);
  auto definition = std::make_unique<TQlbSqlColumnDefinition>("", code);
  NextToken();
  switch (code) {
    case kSqlTypeAutoInc:
      // Accepted are no parentheses, a number, a string, or a string with a number after a comma.
      // The string goes to Text and the number to Precision, so ('A', 5) gives "A" and 5, while
      // ('A') keeps 1.
      definition->Precision = 1;
      if (token_ != kTokOpen) break;
      NextToken();
      if (token_ != kTokNumber && token_ != kTokString) RaiseUnexpected(kTokString);
      if (token_ == kTokString) {
        definition->Text = WideToAnsi(tokenText_);
        NextToken();
        if (token_ == kTokComma) {
          NextToken();
          Check(kTokNumber);
        }
      }
      if (token_ != kTokNumber && token_ != kTokClose) RaiseUnexpected(kTokNumber);
      if (token_ == kTokNumber) {
        definition->Precision = IntegerOrDefault(tokenText_, 1);
        NextToken();
      }
      Expect(kTokClose);
      break;
    case kSqlTypeLink:
    case kSqlTypeRelation:
      Expect(kTokOpen);
      if (token_ != kTokIdentifier && token_ != kTokName) RaiseUnexpected(kTokIdentifier);
      definition->Text = WideToAnsi(tokenText_);
      NextToken();
      Expect(kTokClose);
      break;
    case kSqlTypeFloat:
      if (token_ == kTokPrecision) NextToken();
      definition->Precision = 4;
      if (token_ != kTokOpen) break;
      NextToken();
      Check(kTokNumber);
      definition->Precision = IntegerOrDefault(tokenText_, 4);
      NextToken();
      Expect(kTokClose);
      break;
    case kSqlTypeEnum:
      Expect(kTokOpen);
      while (token_ == kTokIdentifier || token_ == kTokName) {
        // The names are gathered in one text with commas between them: (red, green) gives
        // "red,green".
        if (!definition->Text.empty()) definition->Text += ',';
        definition->Text += WideToAnsi(tokenText_);
        NextToken();
        if (token_ == kTokComma) NextToken();
      }
      Check(kTokClose);
      NextToken();
      break;
    case kSqlTypeChar:
    case kSqlTypeVarChar:
    case kSqlTypeWChar:
    case kSqlTypeVarWChar:
      Expect(kTokOpen);
      Check(kTokNumber);
      definition->Size = IntegerOrDefault(tokenText_, 0);
      NextToken();
      Check(kTokClose);
      NextToken();
      break;
    case kSqlTypeTime: {
      definition->Precision = 3;
      if (token_ == kTokPrecision) NextToken();
      if (token_ != kTokOpen) break;
      NextToken();
      Check(kTokNumber);
      const int32_t precision = IntegerOrDefault(tokenText_, 0);
      // Only 2, 3 and 4 are taken over. Another value raises no error and leaves the 3 set above,
      // so a written 6 ends up as 3.
      if (precision >= 2 && precision <= 4) definition->Precision = precision;
      NextToken();
      Expect(kTokClose);
      break;
    }
    default:
      break;
  }
  if (code == kSqlTypeAutoInc) {
    // For this type Nullable records whether UNIQUE follows, and NOT NULL is not read at all.
    // Other types touch the field only when NOT NULL is written.
    definition->Nullable = token_ == kTokUnique;
    if (definition->Nullable) NextToken();
  } else if (token_ == kTokNot) {
    NextToken();
    Expect(kTokNull);
    definition->Nullable = false;
  }
  return definition;
}

std::unique_ptr<TQlbFactor> TSqlParser::ParseCase(uint8_t sign) {
  auto operation = std::make_unique<TQlbSqlCaseOperation>();
  operation->Sign = sign;
  NextToken();
  if (token_ != kTokWhen) {
    // Simple CASE: each WHEN compares a copy of the operand with its value.
    const auto operand = ParseExpression();
    do {
      Expect(kTokWhen);
      auto factor = std::make_unique<TQlbBooleanFactor>();
      factor->Operator = kCondEqual;
      factor->SetLeft(operand->CreateCopy());
      factor->SetRight(ParseExpression());
      operation->AddCondition(std::make_unique<TQlbSearchCondition>(std::move(factor)));
      Expect(kTokThen);
      operation->AddResult(ParseExpression());
    } while (token_ == kTokWhen);
  } else {
    do {
      Expect(kTokWhen);
      operation->AddCondition(ParseSearchCondition());
      Expect(kTokThen);
      operation->AddResult(ParseExpression());
    } while (token_ == kTokWhen);
  }
  if (token_ == kTokElse) {
    NextToken();
    // ELSE adds a result without a condition. Two WHEN branches with an ELSE give 2 conditions and
    // 3 results, and that surplus is what marks the ELSE.
    operation->AddResult(ParseExpression());
  }
  Expect(kTokEnd);
  return operation;
}

}  // namespace qlb
