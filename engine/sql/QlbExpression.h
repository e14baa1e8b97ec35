// The SQL expression tree: value expressions, search conditions and the
// small pieces they share. This part of the module holds those pieces: the
// statement's named variables (parameter values and outer references), the
// visitor through which later passes walk a syntax tree, the error routine
// of every expression node, and the conversion of literal and parameter
// texts into typed engine values by column type.
//
// Nodes are typed with the engine's column type codes in a byte, plus two
// values of their own: kSqlTypeUnknown (not yet known; an undeclared
// parameter keeps it) and kSqlTypeNull (the NULL literal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbConvert.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"

namespace qlb {

class TQlbAccessor;
class TQlbColumnDef;
class TQlbDbContext;
class TQlbExpression;
class TQlbLocalSession;
class TQlbSimpleFactor;
class TQlbSolver;

constexpr uint8_t kSqlTypeUnknown = 157;
constexpr uint8_t kSqlTypeNull = 255;

// "NULL" for kSqlTypeNull, else the engine's name of the column type
// ("string", "SmallInt", ...); empty for codes without one.
std::string_view SqlTypeDisplayName(uint8_t type);

// The value a statement parameter (or an outer reference) has for one run.
class TQlbSqlVariable {
 public:
  TQlbSqlVariable(std::string_view name, std::unique_ptr<TQlbColumnDef> columnDef);
  ~TQlbSqlVariable();
  TQlbSqlVariable(const TQlbSqlVariable&) = delete;
  TQlbSqlVariable& operator=(const TQlbSqlVariable&) = delete;

  const std::string& Name() const { return name_; }
  // The column type of the definition; kSqlTypeUnknown without one.
  uint8_t GetType() const;
  const TQlbColumnDef* ColumnDef() const { return columnDef_.get(); }
  void SetColumnDef(std::unique_ptr<TQlbColumnDef> columnDef);
  void GetValue(TQlbVariant& value) const { QlbVarAssign(value, Value); }

  // Empty until set; NULL is etNothing.
  TQlbVariant Value;
  // Compared with a whole-number column: a number its whole-number type
  // cannot hold (a fraction, beyond 64 bits) is kept as the number it is,
  // not refused.
  bool KeepsNumbers = false;

 private:
  std::string name_;
  std::unique_ptr<TQlbColumnDef> columnDef_;
};

class TQlbSqlVariableList {
 public:
  void Add(std::unique_ptr<TQlbSqlVariable> variable) { items_.push_back(std::move(variable)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQlbSqlVariable& Items(int32_t n) const { return *items_[static_cast<size_t>(n)]; }
  // The first variable whose name equals the given one, letter case and
  // accents folded; none when there is none.
  TQlbSqlVariable* FindByName(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<TQlbSqlVariable>> items_;
};

// Every node of an SQL syntax tree.
class TQlbSyntaxNode {
 public:
  virtual ~TQlbSyntaxNode() = default;
};

// Visits every node an Accept reaches, parent before children.
class TQlbSyntaxNodeVisitor {
 public:
  virtual ~TQlbSyntaxNodeVisitor() = default;
  virtual void Visit(TQlbSyntaxNode& node) = 0;
};

// QlbVarAssign, with a number, date or time copied in place where neither
// record owns anything: the evaluation's values are nearly always such.
inline void AssignSqlValue(TQlbVariant& destination, const TQlbVariant& source) {
  switch (source.Tag) {
    case etInteger: case etReal: case etTime: case etDate: case etDateTime:
      if (!destination.Text.empty() || destination.IntList.Head || destination.Interface || !source.Text.empty()) break;
      destination.Tag = source.Tag;
      destination.Word = source.Word;
      destination.Payload = source.Payload;
      return;
    default:
      break;
  }
  QlbVarAssign(destination, source);
}

// Code EQlbEngine::kAlreadyRecorded with an empty description: the value
// arithmetic or the accessor has recorded the error already.
[[noreturn]] void RaiseExpressionError(int16_t code, std::string_view description);

// SQL's whole numbers do not wrap as the engine language's do: a sum,
// difference, product or negation of two whole numbers beyond 64 bits
// raises EQlbEngine 43. Other values pass; the arithmetic follows.
bool WholeSumOverflows(const TQlbVariant& left, const TQlbVariant& right, bool subtract);
void CheckWholeSum(const TQlbVariant& left, const TQlbVariant& right, bool subtract);
void CheckWholeProduct(const TQlbVariant& left, const TQlbVariant& right);
// QlbVarNegate, with the lowest whole number refused.
void NegateSqlValue(TQlbVariant& value);
// A number as a text column takes it, on every way in: CAST's text (the
// shortest decimal that reads back as the number, no exponent, a negative
// zero as "0"). Error 43 with the column's name when the text is longer
// than the column holds: a number is never cut into another.
void NumberToColumnText(TQlbSolver& solver, const TQlbColumnDef& column, TQlbVariant& value);
// A whole number against a real (not NaN), exactly: 1 less, 2 equal, 3
// greater, as the value comparison answers. Near 2^63 a whole number made a
// double would round onto the real.
int16_t CompareWholeWithReal(int64_t whole, double real);

// The value of a literal's (or a parameter's) text for a column type. Raises
// EQlbEngine 44, 46, 50, 137, 140 or 158 for a text the type cannot take.
// With the locale fallback, a text the engine's own syntax refuses gets a
// second try in the format settings' number, date and time forms. Types
// without a literal form leave the value as it was.
void LiteralTextToValue(std::u16string_view text, uint8_t type, const TQlbColumnDef* columnDef, bool localeFallback,
                        TQlbVariant& value);

// ---------------------------------------------------------------------------
// Value expressions: an expression is a chain of terms joined by "+" and "-",
// a term a chain of factors joined by "*", "/", DIV and MOD; both chains are
// evaluated left to right. A tree is built unprepared, prepared against one
// evaluation context (which binds columns to that context's accessors and
// types every node), then evaluated once per row without allocating nodes.

// Prepare options, passed unchanged through a tree.
enum : uint8_t {
  kPrepareLocaleFallback = 1,  // literals may use the format settings' forms
  kPrepareIgnoreCase = 2,      // comparisons and LIKE ignore letter case
  kPrepareTrailingStar = 4,    // a trailing "*" of a compared text matches any rest
  kPrepareStarWildcards = 8,   // LIKE uses "*" and "?"
  kPrepareRecordColumns = 16,  // columns read the record, never the accessor's current key
};

// Asked for a name that is no column of the context: true, with the
// variable, when the name is an outer reference.
using TQlbNameResolver = std::function<bool(TQlbSimpleFactor& factor, std::string_view name, TQlbSqlVariable*& variable)>;

struct TQlbAnsiFoldedLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareAnsiFolded(a, b) < 0; }
};
// Tag of the constructors that copy one node of a chain.
struct TNodeOnly {};

// Qualifiers of the columns of a tree, without duplicates, letter case folded.
using TQlbQualifiers = std::set<std::string, TQlbAnsiFoldedLess>;

class TQlbFunction;

class TQlbFactor : public TQlbSyntaxNode {
 public:
  enum : uint8_t { kNoSign = 0, kMinus = 1, kPlus = 2 };

  virtual bool IsAggregate() const = 0;
  virtual bool IsColumn() const = 0;
  virtual bool IsConstant() const = 0;
  virtual bool HasFunction() const = 0;
  virtual bool IsParameter() const = 0;
  virtual bool IsCase() const = 0;
  virtual bool IsLiteral() const = 0;
  virtual bool IsOuterReference() const { return false; }
  virtual std::u16string GetLiteralText() const = 0;
  virtual std::string GetLiteralAnsiText() const = 0;
  virtual void GetQualifiers(TQlbQualifiers& qualifiers) const = 0;
  // The value into `value`; `level` rises to the highest relation level of
  // the columns read.
  virtual void Evaluate(TQlbVariant& value, int16_t& level) = 0;
  virtual void GetScriptText(std::u16string& text) const = 0;
  virtual void GetSqlText(std::u16string& text) const = 0;
  virtual std::unique_ptr<TQlbFactor> Clone() const = 0;
  virtual void Accept(TQlbSyntaxNodeVisitor& visitor) = 0;
  virtual bool Equals(const TQlbFactor& other) const = 0;
  virtual void RenameQualifier(std::string_view oldName, std::string_view newName) = 0;
  // A literal or parameter takes the type of the expression's column;
  // `compared`: for a comparison, not a store into the column.
  virtual void BindToColumnOf(const TQlbExpression& /*expression*/, bool /*compared*/) {}
  virtual void MakeOuterReference() {}
  virtual void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) = 0;
  virtual void ResetAggregates() {}
  virtual void AccumulateAggregates() {}

  uint8_t Sign = kNoSign;
  TQlbVariant Value;
  uint8_t Type = kSqlTypeUnknown;
};

class TQlbTerm : public TQlbSyntaxNode {
 public:
  enum : uint8_t { kMultiply = 0, kDivide = 1, kIntDivide = 2, kModulo = 3 };

  explicit TQlbTerm(std::unique_ptr<TQlbFactor> factor);
  TQlbTerm(const TQlbTerm& other);
  ~TQlbTerm() override;

  TQlbFactor& Factor() const { return *factor_; }
  TQlbTerm* Next() const { return next_.get(); }
  void SetNext(uint8_t op, std::unique_ptr<TQlbTerm> next);
  uint8_t Operator() const { return operator_; }

  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void Evaluate(TQlbVariant& value, int16_t& level);
  bool Equals(const TQlbTerm& other) const;
  void GetSqlText(std::u16string& text) const;
  void GetScriptText(std::u16string& text) const;

  uint8_t Type = kSqlTypeUnknown;

 private:
  TQlbTerm(const TQlbTerm& other, TNodeOnly);

  TQlbSolver* solver_ = nullptr;
  std::unique_ptr<TQlbFactor> factor_;
  std::unique_ptr<TQlbTerm> next_;
  uint8_t operator_ = kMultiply;
  TQlbVariant value_;    // the next factor's value
  TQlbVariant product_;  // the product so far, while combining
};

class TQlbExpression : public TQlbSyntaxNode {
 public:
  enum : uint8_t { kAdd = 0, kSubtract = 1 };

  explicit TQlbExpression(std::unique_ptr<TQlbTerm> term);
  // A one-factor expression.
  explicit TQlbExpression(std::unique_ptr<TQlbFactor> factor);
  ~TQlbExpression() override;
  // A deep copy of the whole chain.
  virtual std::unique_ptr<TQlbExpression> CreateCopy() const;

  TQlbTerm& Term() const { return *term_; }
  TQlbExpression* Next() const { return next_.get(); }
  void SetNext(uint8_t op, std::unique_ptr<TQlbExpression> next);
  uint8_t Operator() const { return operator_; }
  TQlbLocalSession* Session() const { return session_; }

  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void Evaluate(TQlbVariant& value, int16_t& level);
  void Compute(TQlbVariant& value);
  void GetSqlText(std::u16string& text) const;
  void GetScriptText(std::u16string& text) const;
  std::u16string SqlText() const;
  std::u16string ScriptText() const;
  bool IsSingleColumn() const;
  bool IsSingleLiteral() const;
  // The factor of a one-factor expression; none otherwise.
  TQlbFactor* SingleFactor() const;
  bool IsConstant() const;
  bool IsAggregate() const;
  bool Equals(const TQlbExpression& other) const;
  void GetQualifiers(TQlbQualifiers& qualifiers) const;
  // The comma-separated qualifiers, sorted.
  std::string GetQualifiers() const;
  void RenameQualifier(std::string_view oldName, std::string_view newName);
  void MakeOuterReference();
  void ResetAggregates();
  void AccumulateAggregates();
  void Accept(TQlbSyntaxNodeVisitor& visitor);
  // The value type evaluation converts its result to.
  void SetExpectedType(TEasyType type);

  uint8_t Type = kSqlTypeUnknown;

 protected:
  TQlbExpression(const TQlbExpression& other);

 private:
  TQlbExpression(const TQlbExpression& other, TNodeOnly);
  // A real a compared parameter keeps (TQlbSimpleFactor::KeepsNumber).
  bool KeptAsNumber(const TQlbVariant& value, TEasyType wanted) const;

  TQlbLocalSession* session_ = nullptr;
  std::unique_ptr<TQlbTerm> term_;
  std::unique_ptr<TQlbExpression> next_;
  uint8_t operator_ = kAdd;
  TQlbVariant value_;  // the next term's value
};

// A literal, a column, a parameter, a function call, a parenthesised
// expression or an outer reference.
class TQlbSimpleFactor : public TQlbFactor {
 public:
  enum : uint8_t { kEmpty = 0, kFunction = 1, kExpression = 2, kLiteral = 3, kColumn = 4, kParameter = 5,
                   kOuterReference = 6 };

  TQlbSimpleFactor();
  ~TQlbSimpleFactor() override;
  static std::unique_ptr<TQlbSimpleFactor> CreateLiteral(std::u16string_view text, uint8_t type);
  static std::unique_ptr<TQlbSimpleFactor> CreateColumn(std::u16string_view name);

  void SetColumn(std::u16string_view name);
  // A qualified column: qualifier "." name.
  void SetColumn(std::u16string_view qualifier, std::u16string_view name);
  void SetExpression(std::unique_ptr<TQlbExpression> expression);
  void SetLiteral(std::u16string_view text, uint8_t type);
  void SetParameter(std::string_view name);
  void SetFunction(std::unique_ptr<TQlbFunction> function);
  void SetParameterList(TQlbSqlVariableList* list) { parameters_ = list; }
  void SetType(uint8_t type);

  uint8_t Kind() const { return kind_; }
  const std::u16string& Text() const { return text_; }
  TQlbExpression* Expression() const { return expression_.get(); }
  TQlbFunction* Function() const { return function_.get(); }
  TQlbSqlVariable* Variable() const { return variable_; }
  TQlbAccessor* Accessor() const { return accessor_; }
  uint16_t ColumnNumber() const { return column_; }
  int16_t Level() const { return level_; }
  // The column is read from the accessor's current key, not its record.
  bool FromKey() const { return fromKey_; }
  // Whether to read it so: only where the key holds the column's bytes as
  // the record does.
  void ReadFromKey(bool fromKey) { fromKey_ = fromKey; }
  // The record buffer of the column's accessor.
  uint8_t* RecordBufferOf() const;
  // The 8-bit text of a text column read from the accessor's current key,
  // as stored (no wide form made); `present` false for NULL. False, with
  // nothing read, where Evaluate would not read it from the key so.
  bool ReadStoredTextFromKey(std::string& text, bool& present, int16_t& level);
  // Writes the value into the column of the accessor's edit buffer.
  void AssignToColumn(const TQlbVariant& value);

  bool IsAggregate() const override;
  bool IsColumn() const override { return kind_ == kColumn; }
  bool IsConstant() const override;
  bool HasFunction() const override { return function_ != nullptr; }
  bool IsParameter() const override { return kind_ == kParameter; }
  bool IsCase() const override { return false; }
  bool IsLiteral() const override { return kind_ == kLiteral; }
  // A parameter compared with a whole-number column: a number with a
  // fraction or beyond 64 bits stays as it is, not rounded into its type.
  bool KeepsNumber() const { return kind_ == kParameter && variable_ != nullptr && variable_->KeepsNumbers; }
  bool IsOuterReference() const override { return kind_ == kOuterReference; }
  std::u16string GetLiteralText() const override;
  std::string GetLiteralAnsiText() const override;
  void GetQualifiers(TQlbQualifiers& qualifiers) const override;
  void Evaluate(TQlbVariant& value, int16_t& level) override;
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFactor> Clone() const override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  bool Equals(const TQlbFactor& other) const override;
  void RenameQualifier(std::string_view oldName, std::string_view newName) override;
  void BindToColumnOf(const TQlbExpression& expression, bool compared) override;
  void MakeOuterReference() override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;
  void ResetAggregates() override;
  void AccumulateAggregates() override;

 private:
  TQlbSimpleFactor(const TQlbSimpleFactor& other);
  void PrepareColumn(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void PrepareParameter();
  void PrepareOuterReference(const TQlbNameResolver* resolver);
  const TQlbColumnDef* BoundColumnDef() const;
  void SetKind(uint8_t kind);

  TQlbSqlVariableList* parameters_ = nullptr;
  uint8_t kind_ = kEmpty;
  std::u16string text_;
  size_t qualifierLength_ = 0;  // of a qualified column's text
  int32_t tag_ = 0;  // carried by copies; read by no operation here
  std::string parameterName_;
  std::unique_ptr<TQlbExpression> expression_;
  std::unique_ptr<TQlbFunction> function_;
  TQlbSqlVariable* variable_ = nullptr;
  TQlbAccessor* accessor_ = nullptr;
  int16_t level_ = 0;
  uint16_t column_ = 0;
  uint16_t keyOffset_ = 0;
  uint16_t columnSize_ = 0;
  bool nullByte_ = false;
  bool fromKey_ = false;
  // Where ReadStoredTextFromKey last found the column in a key: good while
  // the accessor walks the same index file of an unchanged index set.
  const TQlbRelation* keyPartRelation_ = nullptr;
  const TQlbIndexFile* keyPartFile_ = nullptr;
  uint64_t keyPartGeneration_ = 0;
  int16_t keyPartIndex_ = -1;
  uint32_t keyPartOffset_ = 0;
  bool converted_ = false;  // the literal's value was converted at Prepare
  bool compared_ = false;   // bound to its column for a comparison
};

// An aggregate's accumulator taken out of its node, so that one node can
// feed several groups in turn.
struct TQlbAggregateState {
  TQlbVariant Value;
  TQlbVariant Count;
  std::vector<TQlbVariant> Kept;
};

class TQlbFunction : public TQlbSyntaxNode {
 public:
  ~TQlbFunction() override;

  virtual bool CanBeConstant() const { return true; }
  virtual bool IsConstant() const;
  virtual bool IsAggregate() const { return false; }
  virtual void Evaluate(TQlbVariant& value, int16_t& level) = 0;
  virtual void GetScriptText(std::u16string& text) const = 0;
  virtual void GetSqlText(std::u16string& text) const = 0;
  virtual std::unique_ptr<TQlbFunction> Clone() const = 0;
  virtual bool Equals(const TQlbFunction& other) const;
  virtual void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  virtual void ResetAggregates() {}
  virtual void AccumulateAggregates() {}
  // Whether the accumulator can live outside the node (TakeAggregate); an
  // aggregate that keeps it elsewhere (a script object) feeds one group at a
  // time.
  virtual bool CanMoveAggregate() const { return false; }
  // The node's accumulator becomes `state`'s, which is left moved from.
  virtual void TakeAggregate(TQlbAggregateState& /*state*/) {}
  // An accumulator as ResetAggregates leaves the node's own; the current row
  // fed to `state` instead of the node's own.
  virtual void ResetAggregateState(TQlbAggregateState& /*state*/) const {}
  virtual void AccumulateAggregateInto(TQlbAggregateState& /*state*/) {}

  virtual void Accept(TQlbSyntaxNodeVisitor& visitor);
  void AddArgument(std::unique_ptr<TQlbExpression> argument) { arguments_.push_back(std::move(argument)); }
  size_t ArgumentCount() const { return arguments_.size(); }
  TQlbExpression& Argument(size_t n) const { return *arguments_[n]; }
  void GetQualifiers(TQlbQualifiers& qualifiers) const;
  void RenameQualifier(std::string_view oldName, std::string_view newName);

  uint8_t ResultType = kSqlTypeUnknown;

 protected:
  TQlbFunction() = default;
  TQlbFunction(const TQlbFunction& other);
  // The arguments' texts: "(a, b)", nothing without arguments.
  void AppendArgumentTexts(std::u16string& text, bool sql) const;

  TQlbSolver* solver_ = nullptr;
  char16_t separator_ = u',';
  std::vector<std::unique_ptr<TQlbExpression>> arguments_;
};

// A built-in function of the engine language, by catalogue category and
// number.
class TQlbCoreFunction : public TQlbFunction {
 public:
  TQlbCoreFunction(uint8_t category, uint8_t number) : category_(category), number_(number) {}

  uint8_t Category() const { return category_; }
  uint8_t Number() const { return number_; }

  bool IsConstant() const override;
  bool IsAggregate() const override { return category_ == 236; }
  void Evaluate(TQlbVariant& value, int16_t& level) override;
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFunction> Clone() const override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;

 private:
  TQlbCoreFunction(const TQlbCoreFunction& other) = default;
  void Call(TQlbVariant& result);
  std::u16string Name() const;
  bool IsCurrentRecordId() const { return category_ == 203 && number_ == 72; }

  uint8_t category_;
  uint8_t number_;
  std::vector<TQlbVariant> values_;  // the arguments' values of a call
  std::u16string tableName_;         // CurrentRecordId's table as written
};

// The values of one IN list, in source order.
class TQlbSqlValueSet : public TQlbSyntaxNode {
 public:
  TQlbSqlValueSet() = default;
  virtual std::unique_ptr<TQlbSqlValueSet> CreateCopy() const;
  void Add(std::unique_ptr<TQlbExpression> expression) { items_.push_back(std::move(expression)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQlbExpression& Items(int32_t n) const { return *items_[static_cast<size_t>(n)]; }
  void GetScriptText(std::u16string& text) const;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void Accept(TQlbSyntaxNodeVisitor& visitor);

 private:
  std::vector<std::unique_ptr<TQlbExpression>> items_;
};

// ===== Search conditions (QlbExpression_conditions.cpp) =====

// A search condition is a chain of OR alternatives, each a chain of factors
// joined by AND; a factor is one comparison or predicate, possibly negated,
// or a parenthesised condition. Evaluation uses three truth values and keeps,
// with every node, the pair of relation levels at which its falsity (Lo) and
// its truth (Hi) are established: a join plan may move on directly at Lo
// when a row does not qualify. Nothing is allocated per row, except the text
// form LIKE and HAS take of a value that is no text.

class TQlbSearchCondition;

// Truth values.
enum : uint8_t { kTruthFalse = 0, kTruthTrue = 1, kTruthUnknown = 2 };

// AND and OR of three truth values.
inline uint8_t TruthAnd(uint8_t a, uint8_t b) {
  if (a == kTruthFalse || b == kTruthFalse) return kTruthFalse;
  return a == kTruthUnknown || b == kTruthUnknown ? kTruthUnknown : kTruthTrue;
}

inline uint8_t TruthOr(uint8_t a, uint8_t b) {
  if (a == kTruthTrue || b == kTruthTrue) return kTruthTrue;
  return a == kTruthUnknown || b == kTruthUnknown ? kTruthUnknown : kTruthFalse;
}

// A relation level that never establishes anything.
constexpr int16_t kLevelNever = 32767;

struct TQlbLevelPair {
  int16_t Lo = kLevelNever;  // falsity established up to this level
  int16_t Hi = kLevelNever;  // truth established up to this level
};

// Operators of a boolean factor.
enum : uint8_t {
  kCondNone = 0,
  kCondIsNull = 1,
  kCondIsNotNull = 2,
  kCondEqual = 3,
  kCondNullSafeEqual = 4,  // two NULLs count as equal, one leaves it unknown; made only by Simplify
  kCondNotEqual = 5,
  kCondLess = 6,
  kCondLessEqual = 7,
  kCondGreater = 8,
  kCondGreaterEqual = 9,
  kCondIn = 10,
  kCondBetween = 11,
  kCondLike = 12,
  kCondHas = 13,
  kCondContains = 14,
  kCondFulltextRank = 15,
  kCondExists = 16,
  kCondOperatorCount = 17,
};

// While one lives on the thread, the engine-language texts say what SQL
// means where the language's rules differ from SQL's: NOT over a NULL, a
// text function of a NULL, a whole number compared with a computed fraction.
// Without, the texts are the language's plain forms (a table's check keeps
// them). A cursor filter renders under one.
class TQlbSqlFaithfulScript {
 public:
  TQlbSqlFaithfulScript();
  ~TQlbSqlFaithfulScript();
  TQlbSqlFaithfulScript(const TQlbSqlFaithfulScript&) = delete;
  TQlbSqlFaithfulScript& operator=(const TQlbSqlFaithfulScript&) = delete;
  static bool Active();
};

// One comparison or predicate, or a parenthesised condition. The sub-query
// comparison (IN, EXISTS, quantified comparisons) and the full-text
// predicate descend from it and override its virtual operations.
class TQlbBooleanFactor : public TQlbSyntaxNode {
 public:
  TQlbBooleanFactor();
  ~TQlbBooleanFactor() override;
  TQlbBooleanFactor& operator=(const TQlbBooleanFactor&) = delete;

  virtual void GetScriptText(std::u16string& text) const;
  virtual void GetSqlText(std::u16string& text) const;
  // The truth value; `levels` receives the factor's pair.
  virtual uint8_t Evaluate(TQlbLevelPair& levels);
  // A comparison whose left operand's value is at hand already (computed
  // for another use from the same tree): whether EvaluateWithLeft may stand
  // in for Evaluate now, and Evaluate's truth value with that value taken
  // for the left operand's.
  virtual bool TakesLeftValue() const;
  virtual uint8_t EvaluateWithLeft(const TQlbVariant& left);
  // Deep copy: operands, value set and nested condition; operator, negation
  // and options.
  virtual std::unique_ptr<TQlbBooleanFactor> CreateCopy() const;
  virtual void RenameQualifier(std::string_view oldName, std::string_view newName);
  virtual void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  // Takes over the operands of a nested condition that is a single factor.
  virtual void Flatten();
  // The factor, then left, right, lower, the value set and the nested
  // condition.
  void Accept(TQlbSyntaxNodeVisitor& visitor);

  TQlbExpression* Left() const { return left_.get(); }
  // The second operand; for BETWEEN the upper bound.
  TQlbExpression* Right() const { return right_.get(); }
  // The lower bound of BETWEEN.
  TQlbExpression* Lower() const { return lower_.get(); }
  TQlbSqlValueSet* Values() const { return values_.get(); }
  TQlbSearchCondition* Nested() const { return nested_.get(); }
  void SetLeft(std::unique_ptr<TQlbExpression> left);
  void SetRight(std::unique_ptr<TQlbExpression> right);
  void SetLower(std::unique_ptr<TQlbExpression> lower);
  void SetValues(std::unique_ptr<TQlbSqlValueSet> values);
  void SetNested(std::unique_ptr<TQlbSearchCondition> nested);
  uint8_t Options() const { return options_; }
  // How `left` compares with `right` as Compare compares them under the
  // options: 0 with a NULL, 1 less, 2 equal, 3 greater.
  static int16_t CompareValues(TQlbSolver& solver, uint8_t options, const TQlbVariant& left,
                               const TQlbVariant& right);

  uint8_t Operator = kCondEqual;
  bool Negated = false;

  // The engine-language text of the factor without its NOT (`whenFalse`:
  // of that factor's falsity, so that NOT over a NULL stays unsaid).
  void AppendScript(std::u16string& text, bool whenFalse) const;

 protected:
  // The falsity of the factor without its NOT, said through the opposite
  // comparison; false when the factor has no such form.
  bool AppendFalseScript(std::u16string& text) const;
  TQlbBooleanFactor(const TQlbBooleanFactor& other);
  // The left and right values compared by the operator: a truth value.
  // Raises 9999 when the comparison failed (recorded by the solver).
  uint8_t Compare(uint8_t op);
  // The pair of a comparison that read up to `level`.
  static TQlbLevelPair PairOf(uint8_t truth, int16_t level);
  // NOT: true and false exchange, unknown stays; so do Lo and Hi.
  static uint8_t ApplyNegation(uint8_t truth, TQlbLevelPair& levels);

  TQlbSolver* solver_ = nullptr;
  std::unique_ptr<TQlbExpression> right_;
  std::unique_ptr<TQlbExpression> lower_;
  std::unique_ptr<TQlbSqlValueSet> values_;
  std::unique_ptr<TQlbSearchCondition> nested_;
  TQlbVariant leftValue_;
  TQlbVariant rightValue_;
  uint8_t options_ = 0;
  std::unique_ptr<TQlbExpression> left_;
  // The deepest relation read outside the columns' own levels (a call that
  // reads a relation's current record): no verdict reports less.
  int16_t floorLevel_ = 0;
  // Text forms of values that are no text, for LIKE and HAS.
  std::u16string leftText_;
  std::u16string rightText_;
  // LIKE of a text column against a literal pattern, matched on the 8-bit
  // bytes the key holds: the pattern's 8-bit form, worked out at the first
  // test after Prepare.
  bool LikeOnStoredText(uint8_t& truth, TQlbLevelPair& levels);
  enum : uint8_t { kStoredLikeUnknown = 0, kStoredLikeUsable = 1, kStoredLikeUnusable = 2 };
  uint8_t storedLike_ = kStoredLikeUnknown;
  TQlbSimpleFactor* storedLikeColumn_ = nullptr;
  std::string storedLikePattern_;
  std::string storedLikeText_;
  // A pattern of plain characters closed by "%" runs: the length of its
  // plain head, else npos.
  size_t storedLikePrefix_ = std::string::npos;
};

// Factors joined by AND.
class TQlbBooleanTerm : public TQlbSyntaxNode {
 public:
  explicit TQlbBooleanTerm(std::unique_ptr<TQlbBooleanFactor> factor);
  ~TQlbBooleanTerm() override;
  TQlbBooleanTerm(const TQlbBooleanTerm&) = delete;
  TQlbBooleanTerm& operator=(const TQlbBooleanTerm&) = delete;
  // Deep copy of the chain.
  virtual std::unique_ptr<TQlbBooleanTerm> CreateCopy() const;

  TQlbBooleanFactor& Factor() const { return *factor_; }
  TQlbBooleanTerm* Next() const { return next_.get(); }
  void SetNext(std::unique_ptr<TQlbBooleanTerm> next) { next_ = std::move(next); }

  // The AND chain: the truth value and its pair.
  uint8_t Evaluate(TQlbLevelPair& levels);

 private:
  std::unique_ptr<TQlbBooleanFactor> factor_;
  std::unique_ptr<TQlbBooleanTerm> next_;
};

// A prepared condition compiled to a direct test of one accessor's record
// buffer (QlbExpression_compiled.cpp): columns read in their stored form,
// literals taken once, no value records. Its verdict is the evaluator's;
// where the evaluator would raise an error or convert a value it answers
// kUndecided and the evaluator decides.
class TQlbCompiledCondition {
 public:
  static constexpr uint8_t kUndecided = 3;
  virtual ~TQlbCompiledCondition() = default;
  // A truth value, or kUndecided.
  virtual uint8_t Evaluate() = 0;
};

// Null unless every part of the prepared condition is expressed: columns of
// one accessor read from its record, literals, numeric arithmetic (+ - * /),
// comparisons, BETWEEN, IN lists, LIKE, HAS, IS NULL, AND, OR and NOT.
std::unique_ptr<TQlbCompiledCondition> CompileSearchCondition(TQlbSearchCondition& condition);

// Terms joined by OR. Installed as an accessor's record filter, the owner
// keeps it alive (the accessor shares no ownership of it).
class TQlbSearchCondition : public TQlbSyntaxNode, public IQlbRecordFilter {
 public:
  TQlbSearchCondition();
  explicit TQlbSearchCondition(std::unique_ptr<TQlbBooleanTerm> term);
  // A condition of one factor.
  explicit TQlbSearchCondition(std::unique_ptr<TQlbBooleanFactor> factor);
  ~TQlbSearchCondition() override;
  TQlbSearchCondition(const TQlbSearchCondition&) = delete;
  TQlbSearchCondition& operator=(const TQlbSearchCondition&) = delete;
  // Deep copy of the whole OR chain.
  std::unique_ptr<TQlbSearchCondition> CreateCopy() const;

  TQlbBooleanTerm* Term() const { return term_.get(); }
  TQlbSearchCondition* Next() const { return next_.get(); }
  void SetNext(std::unique_ptr<TQlbSearchCondition> next) {
    Forget();
    next_ = std::move(next);
  }

  // Rewrites the tree in place; before Prepare.
  void Simplify();
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  // -1 when the condition is true, else the level at which its falsity is
  // established (0 when it read no column).
  int16_t Evaluate();
  // The OR chain: the truth value and its pair.
  uint8_t EvaluateChain(TQlbLevelPair& levels);
  bool IsTrue() { return Evaluate() < 0; }
  // The record filter: the accessor's current record qualifies.
  int32_t Test(TQlbAccessor& accessor) override;

  void GetSqlText(std::u16string& text) const;
  // The engine language's two truth values: the text holds where the
  // condition is true (GetScriptText) or false, never where it is unknown.
  void GetScriptText(std::u16string& text) const;
  void GetFalseScriptText(std::u16string& text) const;
  std::u16string SqlText() const;
  std::u16string ScriptText() const;
  void RenameQualifier(std::string_view oldName, std::string_view newName);
  // The condition, then each term (the term, then its factor), then the
  // next alternative.
  void Accept(TQlbSyntaxNodeVisitor& visitor);

  // Operator tables: the operator of the negated comparison, and the one to
  // use when the operands change sides; 0 where there is none.
  static uint8_t NegatedOperator(uint8_t op);
  static uint8_t MirroredOperator(uint8_t op);
  // The operators' names; empty for an operator without one.
  static std::u16string_view OperatorSqlName(uint8_t op);
  static std::u16string_view OperatorScriptName(uint8_t op);

 private:
  // Drops the compiled test: the tree changed or was prepared again.
  void Forget() {
    compiled_.reset();
    compileTried_ = false;
  }

  std::unique_ptr<TQlbBooleanTerm> term_;
  std::unique_ptr<TQlbSearchCondition> next_;
  // Compiled at the first Test after Prepare.
  std::unique_ptr<TQlbCompiledCondition> compiled_;
  bool compileTried_ = false;
};

// ===== SQL calculations and conditions of tables (QlbExpression_calculations.cpp) =====

// Kind 1 of the tables' calculations and conditions: calculated columns and
// check constraints of tables of level 5 and above (and filters) written in
// SQL. The text is parsed whole (nothing may follow the expression or the
// condition) and the tree prepared against the session's context with the
// relation slot current; evaluation reads the trees' bound accessors.

class TQlbSqlCalculation final : public TQlbContextCalculation {
 public:
  using TQlbContextCalculation::TQlbContextCalculation;
  ~TQlbSqlCalculation() override;

  bool IsSql() override { return true; }
  // Drops the tree and the slot: the next Prepare compiles again.
  void Unprepare() override;
  // Parses and prepares the text for the context's current slot; on a
  // failure no tree is kept. Raises EQlbEngine (parse errors with the
  // parser's message number and argument).
  void Compile(TQlbDbContext& context) override;
  // Without a tree: EQlbEngine 7 with the text.
  void EvaluateIn(TQlbDbContext& context, TQlbVariant& value) override;

  TQlbExpression* Expression() const { return expression_.get(); }
  // The relations whose columns the prepared expression reads.
  TQlbRelationSet RelationSet{};

 private:
  std::unique_ptr<TQlbExpression> expression_;
};

class TQlbSqlCondition final : public TQlbContextCondition {
 public:
  using TQlbContextCondition::TQlbContextCondition;
  ~TQlbSqlCondition() override;

  bool IsSql() override { return true; }
  // Services, text, slot and a copy of the prepared tree: the copy can be
  // tested at once.
  std::unique_ptr<TQlbCondition> Clone() override;
  // Drops the tree and the slot: the next Prepare compiles again.
  void Unprepare() override;
  // As the calculation's: on a failure no tree is kept.
  void Compile(TQlbDbContext& context) override;
  // Without a tree: EQlbEngine 7 with the text. An unknown verdict is false.
  bool EvaluateIn(TQlbDbContext& context) override;

  TQlbSearchCondition* Condition() const { return condition_.get(); }

 private:
  std::unique_ptr<TQlbSearchCondition> condition_;
};

std::unique_ptr<TQlbCalculation> CreateSqlCalculation(TQlbServices* services, std::u16string_view text);
std::unique_ptr<TQlbCondition> CreateSqlCondition(TQlbServices* services, std::u16string_view text);

// SQL's calls into the engine: the two creators as kind 1 and the joined
// scans of the engine language.
void InstallSqlServices(TQlbEngine& engine);
// The SQL module's start installs them into the default engine; it runs once
// however often it is called; its stops only count down, the calls stay
// installed.
void StartSqlModule();
void StopSqlModule();

// Starts the SQL module for its lifetime.
class TSqlModuleUse {
 public:
  TSqlModuleUse() { StartSqlModule(); }
  ~TSqlModuleUse() { StopSqlModule(); }
  TSqlModuleUse(const TSqlModuleUse&) = delete;
  TSqlModuleUse& operator=(const TSqlModuleUse&) = delete;
};

}  // namespace qlb
