// Statement arguments and aggregates: the catalogue entries whose argument is
// stored in a form of its own (counted blocks, relation sets, the Choice
// alternatives table), run once at compile time, or turned into a statistic
// variable of the variable store. Calls the compiler recursively, the
// solver's Execute in mode 0 and the variable store.
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbParse.h"
#include "script/QlbVars.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Counts the alternatives only; the selector in front of them is not included.
constexpr size_t kMaxChoiceAlternatives = 100;

bool IsNumericOrTemporal(TEasyType t) {
  return t == etInteger || t == etReal || t == etTime || t == etDate || t == etDateTime;
}

}  // namespace

// Functions 1 to 3 and 5 to 8 keep a numeric or time type, 4 and 11 keep a numeric one, 9 and 12
// give an integer for every type but etAny, and 10 gives a real. So function 10 over integers
// yields etReal, while function 4 over a date sets the error.
TEasyType TQlbCoreCoder::AggregateResultType(uint8_t function, TEasyType argumentType, int16_t& error) {
  error = 0;
  switch (function) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8:
      if (IsNumericOrTemporal(argumentType)) return argumentType;
      break;
    case 4: case 11:
      if (argumentType == etInteger || argumentType == etReal) return argumentType;
      break;
    case 9: case 12:
      if (argumentType != etAny) return etInteger;
      break;
    case 10:
      if (argumentType == etInteger || argumentType == etReal) return etReal;
      break;
    default:
      // A function number outside the list gives etAny without an error.
      return etAny;
  }
  error = kMsgAggregateNotNumeric;
  return etAny;
}

// Executes code in check mode to learn its result or to find errors early. Zero covers both a
// constant result and code that is not constant, so the caller cannot tell the two apart from the
// return value.
int16_t TQlbCoreCoder::RunOnce(std::string_view code, TQlbVariant& result) {
  TQlbSolver* solver = ResolverSolver();
  if (solver == nullptr) return kMsgFreeText;
  int32_t position = 1;
  uint16_t level = 0;
  const int16_t error = solver->Execute(CurrentRelation, code, position, kCheckMode, result, level, 0);
  // -1 only says that the code is not constant.
  if (error > 0) ErrorDetail = solver->ErrorText();
  return error > 0 ? error : 0;
}

TEasyType TQlbCoreCoder::CodeResultType(uint16_t classId, std::string_view code, int16_t& error) {
  (void)classId;
  error = 0;
  // A single column, alone or followed by a comma, gets its type from the table definition and
  // needs no run. The four bytes are the form that ResolveFieldPath writes.
  if (code.size() >= 4 && static_cast<uint8_t>(code[0]) == kCodeColumn && (code.size() == 4 || code[4] == ',')) {
    size_t position = 1;
    uint8_t table = 0;
    uint16_t column = 0;
    ReadCodeColumnRef(code, position, table, column);
    if (TQlbRelation* relation = OpenTable(table); relation != nullptr && column >= 1 &&
                                                   column <= relation->GetColumnCount())
      return ColumnTypeToEasyType(relation->GetColumnType(column));
  }
  // Other code is run once and the tag of its result is the type. The tag is returned after an
  // error too, so callers have to test error first.
  TQlbVariant result;
  error = RunOnce(code, result);
  return result.Tag;
}

int16_t TQlbCoreCoder::StatisticVariable(uint8_t function, uint16_t group, std::string_view argumentCode,
                                         const TQlbRelationSet& argumentRelations, uint16_t& number) {
  // The group takes one byte in the key below; a larger number would be cut and fall together with
  // another group.
  if (group > 255) return kMsgSyntaxError;
  TQlbVariables* variables = ResolverVariables();
  if (variables == nullptr) return kMsgFreeText;
  TQlbRelationSet tables = argumentRelations;
  // If the argument starts with a variable, its number is read low byte first: bytes 44 and 1 mean
  // 44 + 256 = 300. The relations of a defined variable are then added, so that the statistic also
  // depends on the tables its definition reads.
  if (argumentCode.size() >= 3 && static_cast<uint8_t>(argumentCode[0]) == kCodeVariable) {
    const uint16_t referenced = static_cast<uint16_t>(static_cast<uint8_t>(argumentCode[1]) |
                                                      (static_cast<uint8_t>(argumentCode[2]) << 8));
    TQlbVariable* variable = variables->GetVariable(referenced);
    if (TQlbVariables::VariableKind(variable) == kVarKindDefined)
      RelationSetAdd(tables, static_cast<TQlbSingleVariable*>(variable)->RelationSet);
  }
  int16_t error = 0;
  const TEasyType argumentType = CodeResultType(EasyTypeToClassId(CurrentEasyType), argumentCode, error);
  if (error != 0) return error;
  const TEasyType resultType = AggregateResultType(function, argumentType, error);
  if (error != 0) {
    // Removes a detail left by earlier steps, which would not belong to this error.
    ErrorDetail.clear();
    return error;
  }
  std::string key;
  // The key is category, function, group and argument code. The same aggregate written twice
  // therefore finds the existing variable and shares its statistic; a four-byte column argument
  // gives a key of seven bytes.
  key += static_cast<char>(kCodeAggregates);
  key += static_cast<char>(function);
  key += static_cast<char>(group);
  key += argumentCode;
  number = variables->FindVariable(key);
  if (number == 0) {
    const TQlbResult added = variables->AddStatisticLocal(key, resultType, tables, 0);
    if (added < 0) return static_cast<int16_t>(-added);
    number = static_cast<uint16_t>(added);
    // Inside a procedure the new variable moves to that procedure. A nonzero return is its new
    // number there and must replace the old one in the emitted code.
    if (CurrentProcedure != 0) {
      if (const uint16_t declared = variables->MoveToProcedure(CurrentProcedure, number); declared != 0)
        number = declared;
    }
  }
  return 0;
}

// Expects the two-byte aggregate entry at the end of Code and puts a variable reference in its
// place. On an error Code keeps the entry.
TQlbResult TQlbCoreCoder::EmitAggregateVariable(uint8_t function, uint16_t group, std::string_view argumentCode,
                                                const TQlbRelationSet& argumentRelations) {
  // A copy of its own, independent of the buffer behind the view.
  const std::string argument(argumentCode);
  uint16_t number = 0;
  const int16_t error = StatisticVariable(function, group, argument, argumentRelations, number);
  if (error != 0) return -error;
  if (Code.size() >= 2) Code.resize(Code.size() - 2);
  EmitOp16(Code, kCodeVariable, number);
  return 0;
}

// Finds out which entry it serves from the last one or two bytes of Code, then takes the bracketed
// source text, compiles it separately and stores it in the form that entry needs. On success the
// position is past the closing bracket.
void TQlbCoreCoder::CompileStatementArgument(int32_t& position) {
  if (Code.empty()) return;
  const uint8_t token = static_cast<uint8_t>(Code.back());
  const bool statement = token == kCodePrint || token == kCodeChoice || (token >= kCodeNLoop && token <= kCodeLinkSum);
  const bool aggregate = !statement && Code.size() >= 2 &&
                         static_cast<uint8_t>(Code[Code.size() - 2]) == kCodeAggregates;
  if (!statement && !aggregate) return;
  const int32_t end = static_cast<int32_t>(Source.size());
  auto at = [&](int32_t p) -> char16_t { return p >= 1 && p <= end ? Source[static_cast<size_t>(p) - 1] : u'\0'; };

  uint32_t group = 0;
  // Only functions 4 to 10 take a group in square brackets, as in "[12]"; without one the group is
  // 0.
  if (aggregate && token >= 4 && token <= 10) {
    while (IsCoderBlank(at(position))) ++position;
    if (at(position) == u'[') {
      ++position;
      while (IsCoderBlank(at(position))) ++position;
      while (at(position) >= u'0' && at(position) <= u'9') {
        group = group * 10 + static_cast<uint32_t>(at(position) - u'0');
        // Holds the value at 65536, so a long row of digits cannot overflow: the next step gives
        // at most 655369 and is cut back again. The check after the bracket then refuses it.
        if (group > 65535) group = 65536;
        ++position;
      }
      while (IsCoderBlank(at(position))) ++position;
      if (at(position) != u']') return SetCompileError(kMsgExpected, u"]");
      ++position;
      // A group shares its statistic with no other.
      if (group > 255) return SetCompileError(kMsgSyntaxError, u"");
    }
  }
  while (IsCoderBlank(at(position))) ++position;
  if (at(position) != u'(') return SetCompileError(kMsgNotEnoughArguments, u"");
  const int32_t open = position;
  if (const TQlbResult matched = MatchBracketsWide(Source, position); matched != 0)
    return SetCompileError(static_cast<int16_t>(matched), ErrorDetail);
  // The text between the brackets. With "(" at 5 and ")" at 9 the position is 10, so three
  // characters starting at position 6 are taken.
  std::u16string text = Source.substr(static_cast<size_t>(open), static_cast<size_t>(position - open - 2));

  bool moduleEnd = false;
  if (token == kCodeExecMacro && statement) {
    if (text.empty()) return SetCompileError(kMsgNotEnoughArguments, u"");
    // The module name ends at the first ",".
    const size_t comma = text.find(u',');
    // Without a comma the whole text is the module name, and the argument compiled later is empty.
    std::u16string name = text.substr(0, comma);
    while (!name.empty() && IsCoderBlank(name.front())) name.erase(0, 1);
    while (!name.empty() && IsCoderBlank(name.back())) name.pop_back();
    // The hook must accept the module before its argument is compiled; without a hook no module
    // can be found.
    if (name.empty() || !ModuleHook || !ModuleHook(name)) return SetCompileError(kMsgModuleNotFound, name);
    // The stored form is an opening bracket, the name as a string, the argument code and the
    // closing bracket added in the switch below.
    EmitByte(Code, kCodeOpenParen);
    EmitByte(Code, kCodeString);
    if (const TQlbResult result = EmitWideBlock(Code, name); result != 0)
      return SetCompileError(static_cast<int16_t>(-result), u"");
    text = comma == std::u16string::npos ? std::u16string() : text.substr(comma + 1);
    moduleEnd = true;
  }

  std::string argument;
  TQlbRelationSet used{};
  int32_t nested = 1;
  // Compiles into a separate string with its own relation set. The result can then be measured,
  // run or used as a key before anything of it reaches Code.
  if (const TQlbResult result = Compile(EasyTypeToClassId(CurrentEasyType), CurrentRelation, AllowedRelations,
                                        argument, used, text, nested);
      result != 0)
    return SetCompileError(static_cast<int16_t>(-result), ErrorDetail);

  if (aggregate) {
    uint16_t number = 0;
    if (const int16_t error = StatisticVariable(token, static_cast<uint16_t>(group), argument, used, number); error != 0)
      return SetCompileError(error, ErrorDetail);
    // The two entry bytes give way to a three-byte variable reference. The argument itself lives
    // on only in the variable's key, and its relations in the variable.
    Code.resize(Code.size() - 2);
    EmitOp16(Code, kCodeVariable, number);
    return;
  }

  // False means that the block could not be written and the error is set; callers return at once.
  auto counted = [&](std::string_view block) -> bool {
    if (EmitCountedBlock(Code, block) == 0) return true;
    SetCompileError(kMsgExpressionTooLong, u"");
    return false;
  };
  switch (token) {
    case kCodeChoice:
    case kCodeNLoop: {
      // A trial program of one token and the argument. Choice is checked with a token of its own,
      // whose run delivers the offsets; NLoop is checked with its normal token and only the error
      // counts.
      std::string check(1, static_cast<char>(token == kCodeChoice ? kCodeChoiceCheck : kCodeNLoop));
      check += argument;
      RelationSetAdd(UsedRelations, used);
      TQlbVariant result;
      if (const int16_t error = RunOnce(check, result); error != 0) return SetCompileError(error, ErrorDetail);
      if (token == kCodeChoice) {
        // The run's text holds the 1-based end offsets of the selector and
        // of every alternative in the argument code.
        if (result.Tag != etString || result.Text.size() <= 1) return SetCompileError(kMsgNotEnoughArguments, u"");
        if (result.Text.size() - 1 > kMaxChoiceAlternatives) return SetCompileError(kMsgExpressionTooLong, u"");
        // The offset table is written before the argument, whose code follows without a length and
        // ends with a zero byte.
        if (EmitWideBlock(Code, result.Text) != 0) return SetCompileError(kMsgExpressionTooLong, u"");
        Code += argument;
        EmitByte(Code, 0);
      } else {
        // In contrast to Choice, the loop stores its argument as a counted block, between a marker
        // and a closing zero byte.
        EmitByte(Code, kCodeLoopMarker);
        if (!counted(argument)) return;
        EmitByte(Code, 0);
      }
      break;
    }
    case kCodeExecMacro:
      Code += argument;
      EmitByte(Code, kCodeCloseParen);
      break;
    case kCodePrint:
    case kCodeFields:
      // These entries report their tables to the surrounding expression through UsedRelations,
      // while the default branch writes the relation set into the code in front of the block.
      if (!counted(argument)) return;
      RelationSetAdd(UsedRelations, used);
      break;
    default:
      EmitRelationSet(Code, used);
      if (!counted(argument)) return;
      // The suffix must be a capital S directly after the bracket. The test of the next character
      // keeps a word such as "Sum" from losing its first letter.
      if (at(position) == u'S' && !IsIdentCharWide(at(position + 1))) {
        EmitByte(Code, kCodeRecordSuffix);
        ++position;
      }
      break;
  }
  if (moduleEnd && ModuleEndHook) ModuleEndHook();
}

// Reduces a call of a user aggregate class to a variable reference. Class and argument code form
// the key, so equal calls share one variable and one object.
void TQlbCoreCoder::CompileUserAggregate(uint16_t classId, int32_t& position) {
  const int32_t end = static_cast<int32_t>(Source.size());
  int32_t p = position;
  while (p <= end && IsCoderBlank(Source[static_cast<size_t>(p) - 1])) ++p;
  std::string arguments;
  if (p <= end && Source[static_cast<size_t>(p) - 1] == u'(') {
    const size_t before = Code.size();
    position = p;
    if (const TQlbResult result = CompileArgumentList(position); result != 0)
      return SetCompileError(static_cast<int16_t>(-result), ErrorDetail);
    // The arguments are compiled onto the end of Code and then cut off again, because they belong
    // in the key and in the call of Calculate, not in the expression.
    arguments = Code.substr(before);
    Code.resize(before);
  }
  TQlbVariables* variables = ResolverVariables();
  TQlbSolver* solver = ResolverSolver();
  if (variables == nullptr || solver == nullptr) return SetCompileError(kMsgFreeText, u"");
  std::string key;
  EmitOp16(key, kCodeAggregateKey, classId);
  key += arguments;
  uint16_t number = variables->FindVariable(key);
  if (number == 0) {
    const TEasyObjectClass* objectClass = TEasyObjectClasses::GetClass(classId);
    const std::string className = objectClass != nullptr ? objectClass->Name() : std::string();
    std::string resetCode;
    // Reset is called without arguments; Calculate gets the compiled arguments appended, and its
    // declared result gives the variable its type.
    EmitOp16(resetCode, kCodeModuleProcedure, variables->FindProcedure(className + ".Reset"));
    std::string calculateCode;
    EmitOp16(calculateCode, kCodeModuleProcedure, variables->FindProcedure(className + ".Calculate"));
    calculateCode += arguments;
    TMemberAttributes calculate;
    GetEasyMemberAttributes(classId, FindEasyMember(classId, "Calculate"), calculate);
    const TEasyType type = calculate.Signature.empty() ? TEasyType{etAny} : calculate.Signature[0].Type;
    const uint16_t handle = solver->CreateObject(classId);
    if (handle == 0) return SetCompileError(kMsgNotEnoughMemory, u"");
    auto variable = std::make_unique<TQlbUserAggregate>(key, 0, type, classId, resetCode, calculateCode);
    variable->ObjectHandle = handle;
    const TQlbResult added = variables->AddLocal(std::move(variable));
    if (added < 0) {
      // The object was created before the variable was added. If adding fails, no stored variable
      // holds the handle, so it has to be released here.
      solver->FreeObject(handle);
      return SetCompileError(static_cast<int16_t>(-added), u"");
    }
    number = static_cast<uint16_t>(added);
  }
  EmitOp16(Code, kCodeVariable, number);
}

}  // namespace qlb
