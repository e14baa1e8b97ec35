// The SQL statement tree: one node of the command family per statement,
// with the query tree below a query (table expressions, SELECT blocks,
// table references and joins, sort orders) and the nodes that
// extend value expressions with SQL's own functions, CAST, CASE and user
// aggregates. The data change and schema statements: QlbSqlCommand_changes.h.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "script/QlbRecordPredicate.h"
#include "sql/QlbExpression.h"

namespace qlb {

// ===== Command base and query tree (QlbSqlCommand.cpp, QlbSqlCommand_correlation.cpp) =====

class TQlbRelation;
class TQlbSearchCondition;
class TQlbSqlQuery;
class TQlbSqlTableExpression;

// A name the SQL scanner reads back as one identifier token.
bool IsPlainSqlName(std::u16string_view name);
// A table, alias or column name as SQL text: plain names as written, others
// in double quotes.
void AppendSqlName(std::u16string& text, std::string_view name);

// An engine error raised by the statement tree; the command layer records it.
class ESqlCommand : public EQlbEngine {
 public:
  using EQlbEngine::EQlbEngine;
};

[[noreturn]] void RaiseSqlCommandError(uint16_t code, std::string_view text);

// A whole-number or real column read in its stored form, as a value record
// (what the relation's reader gives); false for NULL, and for a kind such a
// column never gives.
inline bool StoredNumberValue(const TQlbRecordValue& column, TQlbVariant& value) {
  switch (column.Kind) {
    case TQlbRecordValue::TKind::Integer: QlbVarSetInteger(value, false, column.Integer); return true;
    case TQlbRecordValue::TKind::Real:
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(column.Real));
      return true;
    default: return false;
  }
}

// A real added to a sum of reals in place, as the value arithmetic adds it;
// false, and nothing changed, when the total is no real or the sum leaves the
// finite range (the arithmetic then reports the error).
inline bool AddRealInPlace(TQlbVariant& total, double real) {
  if (total.Tag != etReal) return false;
  const double sum = total.PayloadDouble() + real;
  if (!std::isfinite(sum)) return false;
  total.Payload = std::bit_cast<std::array<uint8_t, 8>>(sum);
  total.Word = 0;
  return true;
}

// An enclosing query's column that a sub-query reads through a variable: the
// column's value of the current outer row is copied into the variable before
// the sub-query's condition is evaluated.
struct TSqlOuterReference {
  TSqlOuterReference(TQlbSqlQuery* query, uint16_t columnNumber, uint16_t relationSlot, TQlbSqlVariable* variable)
      : Query(query), RelationSlot(relationSlot), ColumnNumber(columnNumber), Variable(variable) {}

  TQlbSqlQuery* Query;  // the sub-query reading the variable; not owned
  uint16_t RelationSlot;
  uint16_t ColumnNumber;  // 1-based
  TQlbSqlVariable* Variable;  // lives in the enclosing query's variables
  TQlbVariant Scratch;  // the value read last: its buffers serve the next read
  // A whole-number or real column read in its stored form, as the relation
  // last seen defines it.
  TQlbRecordValue Stored;
  const TQlbRelation* StoredRelation = nullptr;
  bool StoredUsable = false;
};

// One SQL statement. Order of use: AfterParse once; then, possibly again
// after the statement is unprepared, Bind, Prepare and the command layer's
// evaluation; visitors may run in between.
class TQlbSqlCommand : public TQlbSyntaxNode {
 public:
  explicit TQlbSqlCommand(TQlbLocalSession* session);
  ~TQlbSqlCommand() override;
  TQlbSqlCommand(const TQlbSqlCommand&) = delete;
  TQlbSqlCommand& operator=(const TQlbSqlCommand&) = delete;

  // The tables read, each in double quotes, joined by ",".
  virtual void GetTableNames(std::string& names) const;
  // The correlation names in the same form.
  virtual void GetAliasNames(std::string& names) const;
  virtual void GetSqlText(std::u16string& text) const = 0;
  virtual bool RefersToTable(std::string_view name) const;
  virtual void Accept(TQlbSyntaxNodeVisitor& visitor);
  // Asked for a name that is no column where `requester` is prepared: true,
  // with the variable, when the name is an outer reference.
  virtual bool ResolveOuterReference(TQlbSyntaxNode& requester, std::string_view name, TQlbSqlVariable*& variable);
  virtual void Bind(TQlbDbContext& context, uint8_t options);
  virtual void Prepare(TQlbDbContext& context, uint8_t options);
  // The column type of a (possibly qualified, possibly braced) name among
  // the tables read; `type` is left alone when there is no such column.
  virtual void GetColumnType(std::string_view name, uint8_t& type) const;
  virtual void AfterParse() {}

  // A name among the tables of a comma text ("a","b"): its column number and
  // relation slot. A qualified name looks only in its table; a bare one in
  // the tables in order, the first having it wins.
  static bool FindColumn(TQlbLocalSession& session, std::string_view name, std::string_view tableList,
                         int32_t& column, int32_t& slot);
  // Copies the current outer row's values into the outer references'
  // variables; a sub-query whose value changed is marked for recalculation.
  void RefreshOuterReferences();

  std::u16string SqlText() const;
  TQlbLocalSession* Session() const { return session_; }
  TQlbDbContext* Context() const { return context_; }
  bool Prepared() const { return prepared_; }
  int32_t OuterReferenceCount() const { return static_cast<int32_t>(outerReferences_.size()); }
  const TSqlOuterReference& OuterReference(int32_t n) const { return *outerReferences_[static_cast<size_t>(n)]; }

  // The table the statement works on (empty for queries).
  std::string Name;

 protected:
  // This node's ResolveOuterReference, for the trees it prepares.
  const TQlbNameResolver& Resolver() const { return resolver_; }

  TQlbLocalSession* session_;  // not owned
  TQlbDbContext* context_ = nullptr;  // not owned; set by Prepare
  std::vector<std::unique_ptr<TSqlOuterReference>> outerReferences_;
  bool prepared_ = false;

 private:
  TQlbNameResolver resolver_;
};

// A query: a table expression, and the correlation state through which it
// reads columns of an enclosing query when it is a sub-query.
class TQlbSqlQuery : public TQlbSqlCommand {
 public:
  // Re-executes the query; its result is Recalculate's.
  using TRecalculation = std::function<int32_t()>;

  TQlbSqlQuery(TQlbLocalSession* session, TQlbSqlQuery* parent, std::unique_ptr<TQlbSqlTableExpression> expression);
  ~TQlbSqlQuery() override;

  void GetTableNames(std::string& names) const override;
  void GetAliasNames(std::string& names) const override;
  void GetSqlText(std::u16string& text) const override;
  // Only a single SELECT block can refer to a table.
  bool RefersToTable(std::string_view name) const override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  bool ResolveOuterReference(TQlbSyntaxNode& requester, std::string_view name, TQlbSqlVariable*& variable) override;
  void Bind(TQlbDbContext& context, uint8_t options) override;
  void Prepare(TQlbDbContext& context, uint8_t options) override;
  void AfterParse() override;

  TQlbSqlTableExpression* TableExpression() const { return tableExpression_.get(); }
  // Hands the query expression over; the node is left without one.
  std::unique_ptr<TQlbSqlTableExpression> DetachTableExpression() { return std::move(tableExpression_); }
  TQlbSqlQuery* ParentQuery() const { return parent_; }
  void SetParentQuery(TQlbSqlQuery* parent) { parent_ = parent; }
  // The relation holding the query's result, recorded by the command that
  // built it.
  TQlbRelation* Result() const { return result_; }
  void SetResult(TQlbRelation* relation) { result_ = relation; }
  TQlbSqlVariableList* Variables() const { return variables_; }
  void SetVariables(TQlbSqlVariableList* variables) { variables_ = variables; }
  void SetRecalculation(TRecalculation recalculation) { recalculation_ = std::move(recalculation); }
  // The context the query's relations are open in, ahead of Prepare: a
  // sub-query bound before then finds this query's columns there.
  void SetOpenContext(TQlbDbContext& context) { context_ = &context; }

  // True when a prepared factor of the query reads an outer reference.
  bool IsCorrelated();
  bool NeedsRecalculation() const { return needsRecalculation_; }
  void MarkForRecalculation() { needsRecalculation_ = true; }
  // Runs the recalculation and clears the mark; without one installed the
  // query cannot run again (135).
  int32_t Recalculate();
  // Whether the last run met a row whose compared value made an IN test
  // unknown (a NULL on either side); cleared at each run.
  bool MetUnknownMember() const { return metUnknownMember_; }
  void NoteUnknownMember() { metUnknownMember_ = true; }
  void ClearUnknownMember() { metUnknownMember_ = false; }
  // The row count of the last run when it left the result relation aside;
  // -1 when the result relation holds the rows.
  int32_t HeldRowCount() const { return heldRowCount_; }
  void SetHeldRowCount(int32_t rows) { heldRowCount_ = rows; }
  // Counts the executions of the query: what a sub-query read once for one
  // execution is read again for the next.
  uint32_t Runs() const { return runs_; }
  void NoteRun() { ++runs_; }

 private:
  TQlbSqlQuery* parent_;  // not owned
  TQlbSqlVariableList* variables_ = nullptr;  // not owned: the statement's parameters
  std::unique_ptr<TQlbSqlTableExpression> tableExpression_;
  TQlbRelation* result_ = nullptr;  // not owned
  TRecalculation recalculation_;
  bool needsRecalculation_ = false;
  bool metUnknownMember_ = false;
  int32_t heldRowCount_ = -1;
  uint32_t runs_ = 0;

  // A name qualified with a correlation name of this query's FROM as the
  // private name it is bound to; empty for any other name.
  std::string BoundQualifiedName(std::string_view name) const;
};

class TQlbSqlTablePrimitive;
class TQlbSqlTableTerm;

// Queries joined by UNION or EXCEPT. A node holds one operation: its term
// and, with the operation, the right operand; the parser nests a chain to the
// left (a UNION b EXCEPT c is (a UNION b) EXCEPT c).
class TQlbSqlTableExpression : public TQlbSyntaxNode {
 public:
  explicit TQlbSqlTableExpression(std::unique_ptr<TQlbSqlTableTerm> term);
  ~TQlbSqlTableExpression() override;

  TQlbSqlTableTerm& Term() const { return *term_; }
  TQlbSqlTableExpression* Right() const { return right_.get(); }
  void SetRight(std::unique_ptr<TQlbSqlTableExpression> right) { right_ = std::move(right); }
  // An empty list: CORRESPONDING without BY.
  std::vector<std::string>& CreateCorrespondingList();
  const std::vector<std::string>* CorrespondingColumns() const { return corresponding_.get(); }

  void GetTableNames(std::string& names) const;
  void GetAliasNames(std::string& names) const;
  void GetSqlText(std::u16string& text) const;
  // No set operation, no INTERSECT, and a SELECT block as the primitive.
  bool IsSingleSelect() const;
  void Normalize();
  void Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void ReplaceAliases();
  void Accept(TQlbSyntaxNodeVisitor& visitor);

  bool Union = true;  // false: EXCEPT
  bool All = false;

 private:
  // A right operand keeps the parentheses around a set operation of its own.
  void NormalizeOperand(bool rightOperand);

  std::unique_ptr<TQlbSqlTableTerm> term_;
  std::unique_ptr<TQlbSqlTableExpression> right_;
  std::unique_ptr<std::vector<std::string>> corresponding_;
};

// Queries joined by INTERSECT; nested to the left like the expression.
class TQlbSqlTableTerm : public TQlbSyntaxNode {
 public:
  explicit TQlbSqlTableTerm(std::unique_ptr<TQlbSqlTablePrimitive> primitive);
  ~TQlbSqlTableTerm() override;

  TQlbSqlTablePrimitive& Primitive() const { return *primitive_; }
  void SetPrimitive(std::unique_ptr<TQlbSqlTablePrimitive> primitive);
  TQlbSqlTableTerm* Right() const { return right_.get(); }
  void SetRight(std::unique_ptr<TQlbSqlTableTerm> right) { right_ = std::move(right); }
  std::vector<std::string>& CreateCorrespondingList();
  const std::vector<std::string>* CorrespondingColumns() const { return corresponding_.get(); }

  void GetTableNames(std::string& names) const;
  void GetAliasNames(std::string& names) const;
  void GetSqlText(std::u16string& text) const;
  void Normalize();
  void Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void ReplaceAliases();
  void Accept(TQlbSyntaxNodeVisitor& visitor);

  bool All = false;

 private:
  std::unique_ptr<TQlbSqlTablePrimitive> primitive_;
  std::unique_ptr<TQlbSqlTableTerm> right_;
  std::unique_ptr<std::vector<std::string>> corresponding_;
};

// A SELECT block, a named table or a parenthesised query.
class TQlbSqlTablePrimitive : public TQlbSyntaxNode {
 public:
  virtual void GetTableNames(std::string& names) const = 0;
  virtual void GetAliasNames(std::string& names) const = 0;
  virtual std::string GetAlias() const { return Alias; }
  virtual void GetSqlText(std::u16string& text) const = 0;
  virtual std::unique_ptr<TQlbSqlTablePrimitive> Clone() const = 0;
  virtual void Normalize() = 0;
  virtual void Accept(TQlbSyntaxNodeVisitor& visitor) = 0;
  // Binds the select list; `resolver` answers names of enclosing queries.
  virtual void Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) = 0;
  virtual void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) = 0;
  virtual void ReplaceAliases() = 0;

  std::string Alias;
};

// TABLE name, or a parenthesised query (no table name).
class TQlbSqlTableSimplePrimitive : public TQlbSqlTablePrimitive {
 public:
  explicit TQlbSqlTableSimplePrimitive(std::string tableName);
  ~TQlbSqlTableSimplePrimitive() override;

  const std::string& TableName() const { return tableName_; }
  void SetTableName(std::string name) { tableName_ = std::move(name); }
  TQlbSqlTableExpression* Expression() const { return expression_.get(); }
  void SetExpression(std::unique_ptr<TQlbSqlTableExpression> expression) { expression_ = std::move(expression); }
  // Hands the nested query over and names the node after `newName`.
  std::unique_ptr<TQlbSqlTableExpression> DetachExpression(std::string newName);

  void GetTableNames(std::string& names) const override;
  void GetAliasNames(std::string& names) const override;
  std::string GetAlias() const override;
  void GetSqlText(std::u16string& text) const override;
  // The table name only, as a copy of a primitive is.
  std::unique_ptr<TQlbSqlTablePrimitive> Clone() const override;
  void Normalize() override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  void Bind(TQlbDbContext& /*context*/, uint8_t /*options*/, const TQlbNameResolver* /*resolver*/) override {}
  void Prepare(TQlbDbContext& /*context*/, uint8_t /*options*/, const TQlbNameResolver* /*resolver*/) override {}
  void ReplaceAliases() override {}

 private:
  std::string tableName_;
  std::unique_ptr<TQlbSqlTableExpression> expression_;
};

// One entry of a select list: an expression, table.* or *.
class TQlbSqlSelectElement {
 public:
  TQlbSqlSelectElement(std::string tableName, std::unique_ptr<TQlbExpression> expression);
  virtual ~TQlbSqlSelectElement();
  virtual std::unique_ptr<TQlbSqlSelectElement> CreateCopy() const;

  bool HasTableName() const { return !TableName.empty(); }
  bool HasExpression() const { return Expression != nullptr; }
  bool IsStar() const { return !HasTableName() && !HasExpression(); }
  void GetSqlText(std::u16string& text) const;
  void RenameAlias(std::string_view alias, std::string_view name);

  std::string TableName;
  std::unique_ptr<TQlbExpression> Expression;
};

// A table of the FROM list, or a join of two references.
class TQlbSqlTableReference {
 public:
  enum : uint8_t { kTable = 0, kInner = 1, kLeftOuter = 2, kRightOuter = 3, kFullOuter = 4 };

  explicit TQlbSqlTableReference(std::string tableName);
  // A join of the two operands.
  TQlbSqlTableReference(uint8_t joinKind, std::unique_ptr<TQlbSqlTableReference> left,
                        std::unique_ptr<TQlbSqlTableReference> right);
  virtual ~TQlbSqlTableReference();
  virtual std::unique_ptr<TQlbSqlTableReference> CreateCopy() const;

  void SetLeft(std::unique_ptr<TQlbSqlTableReference> left) { Left = std::move(left); }
  // Exchanges the operands; a left outer join becomes a right one and back.
  void SwapSides();
  bool RefersToTable(TQlbLocalSession& session, std::string_view name) const;
  // The bound name when there is one, else the table name.
  const std::string& EffectiveName() const { return BoundName.empty() ? TableName : BoundName; }
  void GetTableNames(std::string& names) const;
  void GetAliasNames(std::string& names) const;
  void GetSqlText(std::u16string& text) const;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver);
  void RenameAlias(std::string_view alias, std::string_view name);
  void Accept(TQlbSyntaxNodeVisitor& visitor);
  // The (alias, effective name) pairs of its tables, left before right.
  void CollectAliases(std::vector<std::pair<std::string, std::string>>& pairs) const;

  bool IsJoin = false;
  std::string TableName;  // empty for a join
  uint8_t JoinKind = kTable;
  std::unique_ptr<TQlbSqlTableReference> Left;
  std::unique_ptr<TQlbSqlTableReference> Right;
  std::unique_ptr<TQlbSearchCondition> JoinCondition;
  std::string Alias;  // the table name when none was written
  std::string BoundName;  // the relation opened for it, set by the SELECT command
};

class TQlbSqlTableReferenceList {
 public:
  void Add(std::unique_ptr<TQlbSqlTableReference> reference) { items_.push_back(std::move(reference)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQlbSqlTableReference& Items(int32_t n) const { return *items_[static_cast<size_t>(n)]; }
  void GetTableNames(std::string& names) const;
  void GetAliasNames(std::string& names) const;

 private:
  std::vector<std::unique_ptr<TQlbSqlTableReference>> items_;
};

// ORDER BY column [DESC]; the column as written, possibly qualified.
class TQlbSqlSortSpecification {
 public:
  TQlbSqlSortSpecification() = default;
  TQlbSqlSortSpecification(std::string column, bool ascending) : Column(std::move(column)), Ascending(ascending) {}
  virtual ~TQlbSqlSortSpecification() = default;
  virtual std::unique_ptr<TQlbSqlSortSpecification> CreateCopy() const;

  void GetSqlText(std::u16string& text) const;
  // The engine language's sort order: {column}, "-" in front when
  // descending. A column holding "}" has no such form (44).
  void GetScriptText(std::u16string& text) const;
  void RenameAlias(std::string_view alias, std::string_view name);
  // The column as the statement wrote it, before a private alias took the
  // qualifier's place: the name an error shows.
  const std::string& WrittenColumn() const { return written_.empty() ? Column : written_; }

  std::string Column;
  bool Ascending = true;

 private:
  std::string written_;
};

class TQlbSqlSortSpecificationList {
 public:
  void Add(std::unique_ptr<TQlbSqlSortSpecification> sort) { items_.push_back(std::move(sort)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQlbSqlSortSpecification& Items(int32_t n) const { return *items_[static_cast<size_t>(n)]; }
  // The sort orders' forms joined by ", ".
  void GetScriptText(std::u16string& text) const;

 private:
  std::vector<std::unique_ptr<TQlbSqlSortSpecification>> items_;
};

// A SELECT block.
class TQlbSqlSelectExpression : public TQlbSqlTablePrimitive {
 public:
  explicit TQlbSqlSelectExpression(TQlbLocalSession* session);
  ~TQlbSqlSelectExpression() override;

  void AddElement(std::unique_ptr<TQlbSqlSelectElement> element);
  void SetElementAlias(std::string alias, int32_t element);
  const std::string& ElementAlias(int32_t element) const { return aliases_[static_cast<size_t>(element)]; }
  std::unique_ptr<TQlbSqlSelectElement> RemoveElement(int32_t n);
  int32_t ElementCount() const { return static_cast<int32_t>(elements_.size()); }
  TQlbSqlSelectElement& Element(int32_t n) const { return *elements_[static_cast<size_t>(n)]; }
  void AddGroupExpression(std::unique_ptr<TQlbExpression> expression) { grouping_.push_back(std::move(expression)); }
  int32_t GroupCount() const { return static_cast<int32_t>(grouping_.size()); }
  TQlbExpression& GroupExpression(int32_t n) const { return *grouping_[static_cast<size_t>(n)]; }
  void SetRaster(std::unique_ptr<TQlbExpression> start, std::unique_ptr<TQlbExpression> end,
                 std::unique_ptr<TQlbExpression> step);
  bool HasRaster() const { return rasterStart_ != nullptr; }
  TQlbExpression* RasterStart() const { return rasterStart_.get(); }
  TQlbExpression* RasterEnd() const { return rasterEnd_.get(); }
  TQlbExpression* RasterStep() const { return rasterStep_.get(); }
  // A GROUP BY list, or an aggregate in the select list.
  bool IsGrouped() const;
  TQlbSearchCondition* Where() const { return where_.get(); }
  void SetWhere(std::unique_ptr<TQlbSearchCondition> condition);
  std::unique_ptr<TQlbSearchCondition> DetachWhere();
  TQlbSearchCondition* Having() const { return having_.get(); }
  void SetHaving(std::unique_ptr<TQlbSearchCondition> condition);
  std::unique_ptr<TQlbSearchCondition> DetachHaving();
  TQlbSqlTableReferenceList& From() { return from_; }
  const TQlbSqlTableReferenceList& From() const { return from_; }
  TQlbSqlSortSpecificationList& Order() { return order_; }
  const TQlbSqlSortSpecificationList& Order() const { return order_; }
  TQlbRelationSet& RelationSet() { return relationSet_; }
  TQlbLocalSession* Session() const { return session_; }
  bool RefersToTable(std::string_view name) const;
  // Renames the qualifier `alias` to `name` in every part of the block.
  void RenameAlias(std::string_view alias, std::string_view name);
  // A deep copy; the alias and the row limit are not copied.
  std::unique_ptr<TQlbSqlSelectExpression> CreateCopy() const;
  // A bare table copy: SELECT * FROM one table, nothing else.
  bool IsTableCopy() const;

  void GetTableNames(std::string& names) const override;
  void GetAliasNames(std::string& names) const override;
  void GetSqlText(std::u16string& text) const override;
  std::unique_ptr<TQlbSqlTablePrimitive> Clone() const override;
  void Normalize() override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  void Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;
  void ReplaceAliases() override;

  bool Distinct = false;
  int32_t RowLimit = 0;  // 0: no TOP
  bool NoRows = false;   // TOP 0

 private:
  TQlbLocalSession* session_;  // not owned
  std::vector<std::unique_ptr<TQlbSqlSelectElement>> elements_;
  std::vector<std::string> aliases_;  // one per element; empty for none
  TQlbSqlTableReferenceList from_;
  std::unique_ptr<TQlbSearchCondition> where_;
  TQlbSqlSortSpecificationList order_;
  std::vector<std::unique_ptr<TQlbExpression>> grouping_;
  std::unique_ptr<TQlbExpression> rasterStart_;
  std::unique_ptr<TQlbExpression> rasterEnd_;
  std::unique_ptr<TQlbExpression> rasterStep_;
  std::unique_ptr<TQlbSearchCondition> having_;
  TQlbRelationSet relationSet_{};
};

// Decides whether a tree reads an outer reference.
class TQlbCheckCorrelatedVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
  bool Found = false;
};

// Carries the renaming of an outer correlation name into a sub-query.
class TQlbReplaceOuterAliasVisitor : public TQlbSyntaxNodeVisitor {
 public:
  TQlbReplaceOuterAliasVisitor(std::string oldName, std::string newName)
      : oldName_(std::move(oldName)), newName_(std::move(newName)) {}
  void Visit(TQlbSyntaxNode& node) override;

 private:
  std::string oldName_;
  std::string newName_;
};


// ===== Column definitions (QlbSqlCommand_columns.cpp) =====

struct TQlbColumnInfo;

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
  // The engine's description of the column. A default is written in the
  // engine language, marked with "@" so that a table of any level reads it
  // as such.
  void FillColumnInfo(TQlbColumnInfo& info) const;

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
  bool CanMoveAggregate() const override { return IsAggregate(); }
  void TakeAggregate(TQlbAggregateState& state) override;
  void ResetAggregateState(TQlbAggregateState& state) const override;
  void AccumulateAggregateInto(TQlbAggregateState& state) override;
  // AccumulateAggregateInto of an aggregate of one argument whose row value
  // was read elsewhere, as the argument's evaluation would give it.
  void AccumulateValueInto(const TQlbVariant& value, TQlbAggregateState& state);

 protected:
  TSqlStdFunction(const TSqlStdFunction& other);
  // The arguments' values into values_; false when one of them is null.
  bool EvaluateArguments(int16_t& level);
  // Feeds the first argument's value of a row that counts.
  void Accumulate(const TQlbVariant& v);
  void AccumulateTo(const TQlbVariant& v, TQlbVariant& total, TQlbVariant& rows, std::vector<TQlbVariant>& ranked);

  uint8_t code_;
  TQlbVariant value_;  // the accumulator
  TQlbVariant count_;  // AVG's row count; SUM's multiples of 2^64 beyond its whole value
  std::vector<TQlbVariant> values_;  // the arguments' values of a call

 private:
  void Compute(TQlbVariant& value);
  void KeepRanked(const TQlbVariant& v, int64_t n, TQlbVariant& total, std::vector<TQlbVariant>& ranked);
  static void AddWholeExactly(TQlbVariant& low, TQlbVariant& high, int64_t v);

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
  void AccumulateAggregateInto(TQlbAggregateState& state) override;
  // The arguments, then the condition.
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;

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

// ===== Sub-query comparison and full-text predicate (QlbSqlCommand_subquery.cpp) =====

class TQlbAccessor;
class TQlbFulltextResult;
struct TQlbMemberSet;

// IN (SELECT ...), EXISTS, x op ANY | SOME | ALL (SELECT ...) and
// x op (SELECT ...). Prepare rewrites the comparison once into an EXISTS
// test: the compared value moves into an extra condition of the sub-query,
// where it reads the current outer row as an outer reference, and the
// comparison only asks whether the sub-query's result has a row. IN and
// = ANY over a sub-query that reads no outer value but the compared one
// gather the sub-query's values once per execution of the enclosing query
// and look each compared value up among them.
class TQlbSqlSubQueryComparison : public TQlbBooleanFactor {
 public:
  TQlbSqlSubQueryComparison();
  ~TQlbSqlSubQueryComparison() override;

  void SetAll(bool all) { all_ = all; }
  bool All() const { return all_; }
  // The parser's query: the node (and every copy made before the command
  // layer takes it) keeps it alive.
  void SetSubQuery(std::unique_ptr<TQlbSqlQuery> query);
  // A query owned elsewhere.
  void SetSubQuery(TQlbSqlQuery* query);
  TQlbSqlQuery* SubQuery() const { return subQuery_; }
  // Hands the node's share of the query over; SubQuery still names it.
  std::shared_ptr<TQlbSqlQuery> TakeSubQuery() { return std::move(ownedSubQuery_); }
  // The session's relation of the name (none when there is none).
  void SetResultRelation(TQlbLocalSession& session, std::string_view name);
  void SetResultRelation(TQlbRelation* relation) { resultRelation_ = relation; }

  // Raises 44: the engine language has no form for it.
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  uint8_t Evaluate(TQlbLevelPair& levels) override;
  // The copy names the same sub-query and result; it shares the query
  // while the node owns it.
  std::unique_ptr<TQlbBooleanFactor> CreateCopy() const override;
  void RenameQualifier(std::string_view oldName, std::string_view newName) override;
  // LIKE and HAS cannot be tested against a sub-query (45).
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;

 private:
  TQlbSqlSubQueryComparison(const TQlbSqlSubQueryComparison& other);
  void Rewrite();
  // The deepest level, in the enclosing query's context, of the outer
  // references the sub-query reads.
  int16_t OuterLevel() const;
  // Whether the values may be gathered once; decided at the first
  // evaluation, when the sub-query is prepared.
  bool GathersOnce();
  uint8_t EvaluateGathered();

  bool all_ = false;
  // IN: no match is unknown when the sub-query met a NULL compared value.
  bool membership_ = false;
  // The compared value holds another sub-query comparison: the sub-query
  // runs again for every row.
  bool nestedComparison_ = false;
  int8_t gathersOnce_ = -1;  // unknown until the first evaluation
  TQlbSqlQuery* subQuery_ = nullptr;
  std::shared_ptr<TQlbSqlQuery> ownedSubQuery_;
  TQlbRelation* resultRelation_ = nullptr;  // not owned
  // Shared with the copies and with the test the rewrite puts into the
  // sub-query; none but for IN and = ANY.
  std::shared_ptr<TQlbMemberSet> members_;
};

// CONTAINS(search IN table.*) and CONTAINS(search IN *): the current record
// of the table is among the hits of the last full-text search, which the
// full-text visitor runs into the result Prepare installs on the accessor.
class TQlbSqlFulltextPredicate : public TQlbBooleanFactor {
 public:
  TQlbSqlFulltextPredicate();
  ~TQlbSqlFulltextPredicate() override;

  // Empty: the context's current relation.
  std::string TableName;

  // The search expression's value as text.
  std::u16string GetSearchText();
  std::string GetResultName() const { return {}; }
  TQlbFulltextResult* GetFulltextResult() const;
  TQlbAccessor* Accessor() const { return accessor_; }
  int16_t Level() const { return level_; }

  // Raises 44: the engine language has no form for it.
  void GetScriptText(std::u16string& text) const override;
  void GetSqlText(std::u16string& text) const override;
  uint8_t Evaluate(TQlbLevelPair& levels) override;
  std::unique_ptr<TQlbBooleanFactor> CreateCopy() const override;
  void RenameQualifier(std::string_view oldName, std::string_view newName) override;
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override;

 private:
  TQlbSqlFulltextPredicate(const TQlbSqlFulltextPredicate& other);

  TQlbAccessor* accessor_ = nullptr;  // not owned
  int16_t level_ = 0;
};

}  // namespace qlb
