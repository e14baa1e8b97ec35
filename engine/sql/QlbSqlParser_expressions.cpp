// The grammar of value expressions: chains of terms and factors, literals,
// columns, parameters and calls of the engine language's built-in functions.
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "script/QlbEasyValues.h"
#include "script/QlbResWords.h"
#include "script/QlbTextScan.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"

namespace qlb {

namespace {

constexpr uint8_t kSqlTypeTime = 7;
constexpr uint8_t kSqlTypeDate = 8;
constexpr uint8_t kSqlTypeTimeStamp = 9;
constexpr uint8_t kCategoryTables = 203;
constexpr uint8_t kCurrentRecordId = 72;

// Counts a level of nesting for as long as it lives.
class TNestingGuard {
 public:
  TNestingGuard(int32_t& depth, int32_t limit, TSqlParser& parser) : depth_(depth) {
    if (++depth_ > limit) {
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

}  // namespace

void TSqlParser::ExpectEnd() { Check(kTokEndOfStatement); }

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
  TQlbExpression* tail = head.get();
  while (token_ == kTokPlus || token_ == kTokMinus) {
    const uint8_t op = token_ == kTokPlus ? TQlbExpression::kAdd : TQlbExpression::kSubtract;
    NextToken();
    auto next = std::make_unique<TQlbExpression>(ParseTermChain());
    TQlbExpression* added = next.get();
    tail->SetNext(op, std::move(next));
    tail = added;
  }
  return head;
}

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
  TNestingGuard guard(nesting_, kMaxNesting, *this);
  uint8_t sign = TQlbFactor::kNoSign;
  if (token_ == kTokPlus) {
    sign = TQlbFactor::kPlus;
    NextToken();
  } else if (token_ == kTokMinus) {
    sign = TQlbFactor::kMinus;
    NextToken();
  }
  if (token_ == kTokCase) RaiseError(kMsgFreeText, "CASE is not available");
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
      if (LocaleSeparator) {
        const char16_t separator = static_cast<unsigned char>(FormatSettings().DecimalSeparator);
        for (char16_t& c : number) {
          if (c == separator) c = u'.';
        }
      }
      TQlbVariant value;
      const TQlbResult r = StrToEasyValue(number, value);
      // The date and time readers refuse with 1, which names no message.
      if (r < 0) RaiseError(r < -1 ? static_cast<uint16_t>(-r) : uint16_t{kMsgInvalidNumber}, WideToAnsi(tokenText_));
      const int32_t type = EasyTypeToColumnType(value.Tag);
      factor->SetLiteral(tokenText_, type < 0 ? kSqlTypeUnknown : static_cast<uint8_t>(type));
      NextToken();
      return factor;
    }
    case kTokIdentifier: {
      const std::string name = WideToAnsi(tokenText_);
      const uint8_t sqlType = SqlTypeByName(name);
      if (sqlType == kSqlTypeTime || sqlType == kSqlTypeDate || sqlType == kSqlTypeTimeStamp) {
        NextToken();
        Check(kTokString);
        factor->SetLiteral(tokenText_, sqlType == kSqlTypeTime   ? kColumnTime
                                       : sqlType == kSqlTypeDate ? kColumnDate
                                                                 : kColumnTimeStamp);
        NextToken();
        return factor;
      }
      if (SqlFunctionByName(name) != 0) RaiseError(kMsgFreeText, "The SQL function " + name + " is not available");
      uint8_t category = 0;
      uint8_t number = 0;
      if (IsBuiltinFunction(name, category, number)) {
        factor->SetFunction(ParseBuiltinCall(category, number));
        return factor;
      }
      int32_t classId = 0;
      if (IsUserAggregate(name, classId)) RaiseError(kMsgFreeText, "The aggregate " + name + " is not available");
    }
      [[fallthrough]];
    case kTokName: {
      const std::u16string first = tokenText_;
      NextToken();
      if (token_ != kTokDot) {
        factor->SetColumn(first);
        return factor;
      }
      NextToken();
      CheckName();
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
  if (category == kCategoryTables && number == kCurrentRecordId) {
    Expect(kTokOpen);
    Check(kTokIdentifier);
    function->AddArgument(std::make_unique<TQlbExpression>(TQlbSimpleFactor::CreateLiteral(tokenText_, kColumnWideString)));
    NextToken();
    Expect(kTokClose);
    return function;
  }
  const int32_t index = FindBuiltinIndex(category, number);
  const int32_t required = index > 0 ? GetBuiltinParamCount(index) : 0;
  const int32_t maximum = index > 0 ? CountBuiltinParams(index) : 0;
  if (required <= 0) return function;
  Expect(kTokOpen);
  int32_t read = 0;
  for (; read < required; ++read) {
    if (read > 0) Expect(kTokComma);
    function->AddArgument(ParseExpression());
  }
  while (read < maximum && token_ == kTokComma) {
    NextToken();
    function->AddArgument(ParseExpression());
    ++read;
  }
  Expect(kTokClose);
  return function;
}

}  // namespace qlb
