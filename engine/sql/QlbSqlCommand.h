// The SQL statement tree: one node of the command family per statement,
// with the query tree below a query (table expressions, SELECT blocks,
// table references and joins, sort specifications) and the nodes that
// extend value expressions with SQL's own functions, CAST, CASE and user
// aggregates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/QlbExpression.h"

namespace qlb {

// ===== Command base and query tree (QlbSqlCommand.cpp) =====

// ===== Column definitions (QlbSqlCommand_columns.cpp) =====

// One column of a table statement, or the target type of a CAST: the SQL
// type code (the parser's type table) with what the type takes besides.
class TQlbSqlColumnDefinition {
 public:
  TQlbSqlColumnDefinition(std::string_view name, uint8_t sqlType);
  ~TQlbSqlColumnDefinition();
  TQlbSqlColumnDefinition(const TQlbSqlColumnDefinition&) = delete;
  TQlbSqlColumnDefinition& operator=(const TQlbSqlColumnDefinition&) = delete;

  // Every field but the default value.
  std::unique_ptr<TQlbSqlColumnDefinition> CreateCopy() const;
  // Replaces (and frees) the default value.
  void SetDefault(std::unique_ptr<TQlbExpression> expression);
  TQlbExpression* Default() const { return default_.get(); }
  // The engine column type of the SQL type; 255 for none.
  uint8_t ColumnType() const;
  // CHAR, VARCHAR, WCHAR and VARWCHAR carry a size.
  bool HasSize() const;

  std::string Name;
  uint8_t SqlType = 0;
  int32_t Size = 0;
  // DECIMAL, DOUBLE, FLOAT, REAL and TIME; AUTOINC's start number.
  int32_t Precision = 0;
  // AUTOINC's shown expression, LINK's and RELATION's table, ENUM's values.
  std::string Text;
  // For AUTOINC: UNIQUE was given.
  bool Nullable = true;

 private:
  std::unique_ptr<TQlbExpression> default_;
};

// ===== Functions, CAST, CASE and user aggregates (QlbSqlCommand_functions.cpp) =====

// Codes of the SQL functions. EXTRACT and TRIM are read into one of their
// variants; the two LIKE bounds have no SQL name (the SELECT command makes
// them to turn a pattern into an index range).
enum : uint8_t {
  kSqlFnMax = 1, kSqlFnMin = 2, kSqlFnMaxN = 3, kSqlFnMinN = 4, kSqlFnFirst = 5, kSqlFnLast = 6, kSqlFnAvg = 7,
  kSqlFnSum = 8, kSqlFnCeiling = 9, kSqlFnCount = 10, kSqlFnPick = 11, kSqlFnUpper = 12, kSqlFnLower = 13,
  kSqlFnExtract = 14, kSqlFnYear = 15, kSqlFnMonth = 16, kSqlFnDay = 17, kSqlFnWeekday = 18,
  kSqlFnWeekdayName = 19, kSqlFnHour = 20, kSqlFnMillisecond = 21, kSqlFnMinute = 22, kSqlFnSecond = 23,
  kSqlFnWeek = 24, kSqlFnFloor = 25, kSqlFnFulltextRank = 26, kSqlFnLog = 27, kSqlFnMakeDate = 28,
  kSqlFnMakeDateTime = 29, kSqlFnMakeTime = 30, kSqlFnSubstring = 31, kSqlFnTrim = 32, kSqlFnTrimBoth = 33,
  kSqlFnTrimLeading = 34, kSqlFnTrimTrailing = 35, kSqlFnCast = 36, kSqlFnLen = 37, kSqlFnSin = 38,
  kSqlFnCos = 39, kSqlFnArctan = 40, kSqlFnExp = 41, kSqlFnFrac = 42, kSqlFnInt = 43, kSqlFnSqrt = 44,
  kSqlFnLikeLowerBound = 45, kSqlFnLikeUpperBound = 46, kSqlFnCharLength = 47, kSqlFnCurrentDate = 48,
  kSqlFnCurrentTime = 49, kSqlFnCurrentTimestamp = 50,
};

// A function of the SQL dialect by its code. The aggregates (MAX to SUM,
// COUNT, PICK) keep their accumulator here: ResetAggregates clears it before
// a group and AccumulateAggregates feeds it the current row; Evaluate then
// gives the group's value. MAXN(a, n) and MINN(a, n) are the n-th largest and
// smallest values, FIRST and LAST the first and last non-null ones.
class TSqlStdFunction : public TQlbFunction {
 public:
  explicit TSqlStdFunction(uint8_t code);
  ~TSqlStdFunction() override;

  uint8_t Code() const { return code_; }
  // The parser's choice of an EXTRACT or TRIM variant.
  void SetCode(uint8_t code) { code_ = code; }

  bool CanBeConstant() const override { return !IsAggregate(); }
  bool IsAggregate() const override;
  void Evaluate(TQlbVariant& value, int16_t& level) override;
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFunction> Clone() const override;
  bool Equals(const TQlbFunction& other) const override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;
  void ResetAggregates() override;
  void AccumulateAggregates() override;

 protected:
  TSqlStdFunction(const TSqlStdFunction& other);
  // The arguments' values into values_; false when one of them is null.
  bool EvaluateArguments(int16_t& level);
  // Feeds the first argument's value of a row that counts.
  void Accumulate(const TQlbVariant& v);

  uint8_t code_;
  TQlbVariant value_;  // the accumulator
  TQlbVariant count_;  // AVG's row count
  std::vector<TQlbVariant> values_;  // the arguments' values of a call

 private:
  void Compute(TQlbVariant& value);
  void KeepRanked(const TQlbVariant& v, int64_t n);

  std::vector<TQlbVariant> kept_;    // MAXN, MINN: the n values ranked first so far
};

// CAST(a AS type): the argument's value converted to the target's type.
class TSqlCastFunction : public TSqlStdFunction {
 public:
  explicit TSqlCastFunction(std::unique_ptr<TQlbSqlColumnDefinition> target);
  ~TSqlCastFunction() override;

  const TQlbSqlColumnDefinition& Target() const { return *target_; }

  void Evaluate(TQlbVariant& value, int16_t& level) override;
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFunction> Clone() const override;
  bool Equals(const TQlbFunction& other) const override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;

 private:
  TSqlCastFunction(const TSqlCastFunction& other);

  std::unique_ptr<TQlbSqlColumnDefinition> target_;
};

// PICK(a FROM condition): an aggregate whose value is a of the last row of
// the group for which the condition holds.
class TSqlPickFunction : public TSqlStdFunction {
 public:
  explicit TSqlPickFunction(std::unique_ptr<TQlbSearchCondition> condition);
  ~TSqlPickFunction() override;

  TQlbSearchCondition& Condition() const { return *condition_; }

  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFunction> Clone() const override;
  bool Equals(const TQlbFunction& /*other*/) const override { return false; }
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;
  void AccumulateAggregates() override;

 private:
  TSqlPickFunction(const TSqlPickFunction& other);

  std::unique_ptr<TQlbSearchCondition> condition_;
};

class TQlbUserAggregate;

// A script class with the members "Reset" and "Calculate" used as an
// aggregate. Prepare compiles its engine-language text, which gives the
// session's aggregate variable of the class and arguments and with it the
// code that calls the two members; each node runs that code on an object of
// its own (two nodes of the same text, as in a select list and its HAVING,
// must not feed one object twice per row) and keeps its own value.
class TSqlUserAggregate : public TQlbFunction {
 public:
  TSqlUserAggregate(uint8_t resultType, uint16_t classId);
  ~TSqlUserAggregate() override;

  uint16_t ClassId() const { return classId_; }

  bool IsAggregate() const override { return true; }
  bool CanBeConstant() const override { return false; }
  void Evaluate(TQlbVariant& value, int16_t& level) override;
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFunction> Clone() const override;
  bool Equals(const TQlbFunction& other) const override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;
  void ResetAggregates() override;
  void AccumulateAggregates() override;

 private:
  TSqlUserAggregate(const TSqlUserAggregate& other);
  void AppendText(std::u16string& text, bool sql) const;
  // Runs the variable's Reset or Calculate code; the value it gave.
  TQlbVariant RunMember(bool calculate);

  uint16_t classId_;
  TQlbUserAggregate* variable_ = nullptr;  // the session's, found by Prepare
  uint16_t objectHandle_ = 0;              // this node's object in the solver
  TQlbVariant value_;
};

// CASE WHEN condition THEN result ... [ELSE result] END; a simple CASE is
// held in this searched form, each condition comparing the operand with one
// value.
class TQlbSqlCaseOperation : public TQlbFactor {
 public:
  TQlbSqlCaseOperation();
  ~TQlbSqlCaseOperation() override;

  void AddCondition(std::unique_ptr<TQlbSearchCondition> condition);
  void AddResult(std::unique_ptr<TQlbExpression> result);
  size_t ConditionCount() const { return conditions_.size(); }
  size_t ResultCount() const { return results_.size(); }
  TQlbSearchCondition& Condition(size_t n) const { return *conditions_[n]; }
  TQlbExpression& Result(size_t n) const { return *results_[n]; }
  bool HasElse() const { return results_.size() > conditions_.size(); }

  bool IsAggregate() const override { return false; }
  bool IsColumn() const override { return false; }
  bool IsConstant() const override { return false; }
  bool HasFunction() const override { return false; }
  bool IsParameter() const override { return false; }
  bool IsCase() const override { return true; }
  bool IsLiteral() const override { return false; }
  std::u16string GetLiteralText() const override { return {}; }
  std::string GetLiteralAnsiText() const override { return {}; }
  void GetQualifiers(TQlbQualifiers& qualifiers) const override;
  void Evaluate(TQlbVariant& value, int16_t& level) override;
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbFactor> Clone() const override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  bool Equals(const TQlbFactor& /*other*/) const override { return false; }
  void RenameQualifier(std::string_view oldName, std::string_view newName) override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;

 private:
  TQlbSqlCaseOperation(const TQlbSqlCaseOperation& other);

  std::vector<std::unique_ptr<TQlbSearchCondition>> conditions_;
  std::vector<std::unique_ptr<TQlbExpression>> results_;
};

}  // namespace qlb
