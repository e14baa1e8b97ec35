// The statement layer: what runs a parsed SQL text against a session.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"

#include "sql/QlbExpression.h"

namespace qlb {

// ===== Parameter hand-over visitor (QlbStatement_visitors.cpp) =====

// Hands the statement's parameter list to every factor (a parameter finds
// its value there) and every query (outer references put their variables
// there) of a tree, before it is prepared.
class TQlbInitNodesVisitor : public TQlbSyntaxNodeVisitor {
 public:
  explicit TQlbInitNodesVisitor(TQlbSqlVariableList* parameters) : parameters_(parameters) {}
  void Visit(TQlbSyntaxNode& node) override;

 private:
  TQlbSqlVariableList* parameters_;  // not owned
};

// ===== Aggregation visitors (QlbStatement_aggregates.cpp) =====

// Grouping walks a select expression and its HAVING condition with these:
// every function node of the tree, nested ones included, clears its
// aggregate before a group and feeds it once per row of the group.
class TQlbResetAggregationsVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
};

class TQlbCalcAggregationsVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
};

// ===== Full-text visitor (QlbStatement_fulltext.cpp) =====

// Runs the search of every full-text predicate of a WHERE condition into
// the result the predicate installed on its table's accessor, before the
// rows are read. FULLTEXTRANK cannot be used in a WHERE condition (52).
class TQlbFulltextVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
};

// ===== Statement, command list and command base (QlbStatement.cpp) =====

class TQlbAccessor;
class TQlbQueryRelationNode;
class TQlbCommand;
class TQlbDbContext;
class TQlbRelation;
class TQlbSqlCommand;
class TQlbSqlQuery;
class TQlbSqlSelectExpression;
class TQlbSqlTableReference;
class TQlbColumnDef;
namespace sql {
class TQlbQuery;
}

// The statement's results as the engine API hands them on.
enum : int32_t {
  kStmtParamError = -43,
  kStmtNotExecuted = -46,
  kStmtLocked = -47,
  kStmtSyntaxError = -59,
  kStmtCannotExecute = -60,
  kStmtNotPrepared = -64,
  kStmtDuplicateParam = -71,
  kStmtEngineError = -100,
  kStmtUnexpected = -102,
};

// The commands of one text, in order; owns them.
class TQlbCommandList {
 public:
  TQlbCommandList();
  ~TQlbCommandList();
  TQlbCommandList(const TQlbCommandList&) = delete;
  TQlbCommandList& operator=(const TQlbCommandList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQlbCommand& Items(int32_t n) const { return *items_[static_cast<size_t>(n)]; }
  // Makes the command class that runs the node and appends it.
  TQlbCommand& AddCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node);
  void Clear();

  // Each stops at the first negative result and returns it.
  int32_t ExecuteAll();
  int32_t PrepareAll();
  int32_t PrepareExpressionsAll();
  int32_t SplitSubQueriesAll();
  // Every command's tree, then its sub-commands' trees.
  void Accept(TQlbSyntaxNodeVisitor& visitor);
  void CloseAll();

 private:
  std::vector<std::unique_ptr<TQlbCommand>> items_;
};

// The base of the command classes: one statement's syntax tree, the
// sub-queries split off it, the relations it reads and the context its
// expressions are bound in.
class TQlbCommand {
 public:
  TQlbCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node);
  virtual ~TQlbCommand();
  TQlbCommand(const TQlbCommand&) = delete;
  TQlbCommand& operator=(const TQlbCommand&) = delete;

  virtual TQlbDbContext* GetContext();
  virtual void BindSubQueryResults() {}
  virtual int32_t SplitSubQueries() { return 0; }
  virtual int32_t BuildResult() { return 0; }
  virtual int32_t OpenRelations() = 0;
  // Whether the relations open before the sub-commands are prepared; they
  // cannot when a sub-command's result is one of them.
  virtual bool OpensBeforeSubCommands() const { return false; }
  // Prepares the tree against GetContext, then the sub-commands'.
  virtual int32_t PrepareExpressions();
  // The rows affected, or a negative result.
  virtual int32_t Execute();
  virtual void Close();

  // Sub-commands, names and relations (in the order OpensBeforeSubCommands
  // asks), then binding and the result.
  int32_t Prepare();
  TQlbCommand& AddSubCommand(std::unique_ptr<TQlbSqlQuery> subQuery, TQlbSqlCommand& parent);
  // The relation name of sub-command n's result.
  std::string SubQueryResultName(int32_t n) const;

  TQlbLocalSession* Session() const { return session_; }
  TQlbSqlCommand& Node() const { return *node_; }
  TQlbCommandList* SubCommands() const { return subCommands_.get(); }
  TQlbRelationSet& RelationSet() { return relationSet_; }

 protected:
  // Records an error the session does not hold yet; the negated code.
  int32_t RecordError(int16_t code, std::string_view detail);
  // Records an engine error raised on the way; the negated code.
  int32_t RecordException(const EQlbEngine& error);

  TQlbLocalSession* session_;  // not owned
  std::unique_ptr<TQlbSqlCommand> node_;
  std::unique_ptr<TQlbCommandList> subCommands_;
  TQlbRelationSet relationSet_{};
  std::unique_ptr<TQlbDbContext> context_;
};

class TQlbDmlCommand : public TQlbCommand {
 public:
  using TQlbCommand::TQlbCommand;
};

class TQlbDdlCommand : public TQlbCommand {
 public:
  using TQlbCommand::TQlbCommand;
};

// ===== INSERT, UPDATE and DELETE (QlbStatement_write.cpp) =====

class TQlbSearchCondition;

// The base of the data change commands: one target table, opened at
// prepare, with the context's accessor "WriteCommand_Base" on it.
class TQlbWriteCommand : public TQlbDmlCommand {
 public:
  using TQlbDmlCommand::TQlbDmlCommand;
  int32_t OpenRelations() override;

 protected:
  // The slot of the open relation of the target name; -1 (recorded) when it
  // is not open.
  int32_t TargetSlot();
};

// UPDATE and DELETE: with WHERE, a SELECT of the target's rows is split off
// and the command works on its result, whose rows write through to the
// table. The tree's table name and condition are kept, so that the command
// can be prepared again.
class TQlbFilteredWriteCommand : public TQlbWriteCommand {
 public:
  TQlbFilteredWriteCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node);
  ~TQlbFilteredWriteCommand() override;

  int32_t SplitSubQueries() override;
  void BindSubQueryResults() override;

 protected:
  virtual TQlbSearchCondition* NodeCondition() const = 0;
  virtual void SetNodeCondition(std::unique_ptr<TQlbSearchCondition> condition) = 0;
  // Gives references qualified with one name the other.
  virtual void RenameQualifiers(std::string_view /*oldName*/, std::string_view /*newName*/) {}

 private:
  std::string tableName_;
  std::unique_ptr<TQlbSearchCondition> condition_;
};

// Rows updated, or -31 (a record locked elsewhere), -25 (a value or a post
// refused; rows before stay updated). The rows are those there were before
// the first change, each visited once: no row sees the command's own changes.
class TQlbUpdateCommand : public TQlbFilteredWriteCommand {
 public:
  using TQlbFilteredWriteCommand::TQlbFilteredWriteCommand;
  int32_t Execute() override;

 protected:
  TQlbSearchCondition* NodeCondition() const override;
  void SetNodeCondition(std::unique_ptr<TQlbSearchCondition> condition) override;
  void RenameQualifiers(std::string_view oldName, std::string_view newName) override;
};

// Rows deleted, or -60 with the emptying's error recorded.
class TQlbDeleteCommand : public TQlbFilteredWriteCommand {
 public:
  using TQlbFilteredWriteCommand::TQlbFilteredWriteCommand;
  int32_t Execute() override;

 protected:
  TQlbSearchCondition* NodeCondition() const override;
  void SetNodeCondition(std::unique_ptr<TQlbSearchCondition> condition) override;
};

// INSERT ... VALUES appends one row; INSERT ... SELECT copies the source
// query's rows through the registered row copy (without one: 135).
class TQlbInsertCommand : public TQlbWriteCommand {
 public:
  using TQlbWriteCommand::TQlbWriteCommand;

  int32_t SplitSubQueries() override;
  void BindSubQueryResults() override;
  // -64 with 57 when the values or the source's columns do not fit the
  // column list or the table.
  int32_t OpenRelations() override;
  // 1 or the rows copied; -10 with 50 for a column the table lacks.
  int32_t Execute() override;

 private:
  std::u16string sourceText_;  // the source query's, kept for a new prepare
};

// Stores a computed value into a column of a result table. Such a table is
// no table a caller stores into: where its column tells NULL by a null
// byte, it holds a signed type's lowest value too (SUM or MIN(g) - 1 of
// BIGINT), which a table's own columns refuse.
TQlbResult StoreResultValue(TQlbAccessor& target, int32_t column, const TQlbVariant& value);

// The command of a data change node; null for other nodes.
std::unique_ptr<TQlbCommand> MakeWriteCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand>& node);

// ===== CREATE, ALTER and DROP (QlbStatement_ddl.cpp) =====

// CREATE TABLE, CREATE INDEX and CREATE FULLTEXTINDEX. Returns 0, or
// CREATE TABLE's result; -1 when the table of an index is not open, -14 when
// the table cannot be made. A new table is made while the statement is
// prepared, so that the commands after it in the same text can open it; the
// first execution after that reports the making.
class TQlbCreateCommand : public TQlbDdlCommand {
 public:
  using TQlbDdlCommand::TQlbDdlCommand;
  int32_t OpenRelations() override;
  int32_t Execute() override;

 private:
  int32_t CreateTable();

  bool madeByPrepare_ = false;
};

// ALTER TABLE: one restructuring of the open table by the session. A column
// the table does not have gives error 14 and -60 and changes nothing.
class TQlbAlterTableCommand : public TQlbDdlCommand {
 public:
  using TQlbDdlCommand::TQlbDdlCommand;
  int32_t OpenRelations() override;
  int32_t Execute() override;
};

// DROP TABLE, DROP INDEX and DROP FULLTEXTINDEX. An index the table does not
// have gives error 6 and -16.
class TQlbDropCommand : public TQlbDdlCommand {
 public:
  using TQlbDdlCommand::TQlbDdlCommand;
  int32_t OpenRelations() override;
  int32_t Execute() override;
};

// The command of a schema node; null for other nodes.
std::unique_ptr<TQlbCommand> MakeSchemaCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand>& node);

// ===== Statement (QlbStatement.cpp) =====

// One SQL text run against a session: its commands, its declared
// parameters and whether it is prepared.
class TQlbStatement {
 public:
  explicit TQlbStatement(TQlbLocalSession* session);
  ~TQlbStatement();
  TQlbStatement(const TQlbStatement&) = delete;
  TQlbStatement& operator=(const TQlbStatement&) = delete;

  // -71 for a name declared before; a type of 0 or below is untyped (157).
  TQlbResult DeclareParam(std::string_view name, int8_t type);
  void ClearParams();
  // Length -1: null; a blob takes the first `length` bytes of the text.
  TQlbResult SetParam(std::string_view name, std::u16string_view text, int32_t length);
  // 0, or -59 with the error's row and column held here; a failing text
  // leaves no commands.
  TQlbResult Parse(std::u16string_view sql);
  TQlbResult Prepare();
  void Unprepare();
  bool IsPrepared() const { return prepared_; }
  // Rows affected, or -46, -47, -60.
  int32_t Execute();
  // The slot of the last SELECT's result relation; 0 for none.
  uint16_t GetResultSet() const;
  // The last SELECT's order index (255: none); 0 without a SELECT.
  uint8_t GetResultIndexNo() const;

  TQlbLocalSession* Session() const { return session_; }
  TQlbSqlVariableList& Parameters() { return *parameters_; }
  TQlbCommandList& Commands() { return *commands_; }

  int32_t ErrorRow = 0;
  int32_t ErrorColumn = 0;

  // A text needing more lock entries than this fails to execute.
  static constexpr int32_t kLockListSize = 254;

 private:
  bool OwnTransactionPossible() const;
  // Closes the tables opened for statements that nothing of the session
  // uses any more (see TQlbLocalSession::CloseStatementTables).
  void CloseUnusedTables() noexcept;

  TQlbLocalSession* session_;  // not owned
  std::unique_ptr<TQlbSqlVariableList> parameters_;
  std::unique_ptr<TQlbCommandList> commands_;
  bool prepared_ = false;
  // Preparing rewrites the commands' trees: a later Prepare starts again
  // from the parsed text.
  std::u16string text_;
  bool treesUsed_ = false;
  // The tables a statement of queries alone read-locks, found at its first
  // execution: they rest only on what the prepare opened, and finding them
  // walks every command's relations.
  std::vector<int32_t> readTables_;
  bool readTablesKnown_ = false;
  // The last query of the commands, asked for after each run: found once a
  // parse.
  sql::TQlbQuery* LastQuery() const;
  mutable sql::TQlbQuery* lastQuery_ = nullptr;
  mutable bool lastQueryKnown_ = false;
};

// ===== SELECT command and planner (QlbStatement_select.cpp, QlbStatement_planner.cpp) =====

// What a query execution plan asks of the SELECT it fills.
class TQlbSelectCommand {
 public:
  virtual ~TQlbSelectCommand() = default;
  // -1 when the plan's current row holds, else the level to move on at.
  virtual int16_t RowVerdict() = 0;
  // The plan's accessors stand on a result row whose select list is about
  // to be computed.
  virtual void RowPositioned() {}
};

namespace sql {

// The command of one SELECT, and of each sub-query split off another
// command: opens its tables under private aliases, builds its result
// relation at prepare and fills it at every execution.
class TQlbQuery : public TQlbDmlCommand, public TQlbSelectCommand {
 public:
  // Result kinds.
  enum : uint8_t { kResultTable = 0, kResultUnion = 1, kResultIntersect = 2, kResultDirect = 3, kResultTwoStage = 4 };
  // Requested forms: 3 asks for a key set over a plain table.
  enum : uint8_t { kFormKeySet = 3, kFormDefault = 4 };
  static constexpr uint8_t kNoIndex = 255;

  TQlbQuery(TQlbLocalSession* session, std::unique_ptr<TQlbSqlQuery> node);
  ~TQlbQuery() override;

  TQlbDbContext* GetContext() override;
  void BindSubQueryResults() override;
  int32_t SplitSubQueries() override;
  int32_t BuildResult() override;
  int32_t OpenRelations() override;
  bool OpensBeforeSubCommands() const override;
  int32_t PrepareExpressions() override;
  int32_t Execute() override;
  void Close() override;
  int16_t RowVerdict() override;
  void RowPositioned() override;

  TQlbSqlQuery& Query() const;
  // The first term's SELECT block; none for a set operation or a table.
  TQlbSqlSelectExpression* SelectExpression() const;
  bool IsCorrelated() const;
  uint8_t ResultKind() const { return resultKind_; }
  uint8_t RequestedForm = kFormDefault;
  TQlbRelation* Result() const;
  uint16_t ResultSlot() const { return resultSlot_; }
  TQlbRelation* Intermediate() const;
  uint16_t IntermediateSlot() const { return intermediateSlot_; }
  uint8_t ResultIndexNo() const { return resultIndexNo_; }

 protected:
  // The columns of the result from the select list: intermediate mode
  // (plain and calculated columns, aggregates left out) or final mode.
  int32_t MakeColumns(bool finalMode, std::vector<std::unique_ptr<TQlbColumnDef>>& columns);
  // Fills the intermediate or direct result through its plan.
  int32_t FillByPlan(uint16_t slot);
  // The planner: builds the plan that fills the result set in the slot.
  int32_t BuildPlan(uint16_t slot);

  // ----- grouping and set operations (QlbStatement_grouping.cpp, QlbStatement_setops.cpp)
  // "$1, $3": the GROUP BY items as intermediate columns; -172 (recorded)
  // for an item outside the select list.
  int32_t GroupKeyText(std::string& text);
  // The second stage of a grouped query, after the intermediate is filled.
  int32_t ExecuteGrouping();
  // Builds the result of UNION, EXCEPT or INTERSECT at prepare into
  // resultSlot_ (the caller then records it and makes its holder).
  int32_t BuildSetOperation();
  // Fills it at every execution.
  int32_t ExecuteSetOperation();

  uint8_t resultKind_ = kResultTable;
  uint16_t intermediateSlot_ = 0;
  uint16_t resultSlot_ = 0;
  std::unique_ptr<TQlbAccessor> intermediateHolder_;
  std::unique_ptr<TQlbAccessor> resultHolder_;
  uint8_t resultIndexNo_ = kNoIndex;

 private:
  // Filled once per execution for a key-set result.
  int32_t ExecuteTableResult();
  int32_t ExecuteDistinct();
  // Keeps the first `limit` rows in the result index's order.
  int32_t TrimToRowLimit(int32_t limit);
  // Puts the plan accessors of this query and its sub-queries back in
  // physical order.
  void ReleaseIndexOrders();
  // Frees the holders and takes the results and aliases out of the session.
  void DropResults();
  // Opens the table (when not open) and a private alias over it: its slot.
  int32_t OpenOneTable(const std::string& tableName, std::string& aliasName);
  int32_t OpenReference(TQlbSqlTableReference& reference);
  int32_t ExpandStars(TQlbSqlSelectExpression& select);
  int32_t BuildResultOrRaise();
  int32_t FinishResult();
  // The ORDER BY list as an index description over the result.
  static std::string OrderText(TQlbSqlSelectExpression& select);
  // The column (from 1) of the select element that reads the column a
  // qualified ORDER BY item names, among the intermediate relation's columns
  // or the final ones; 0 when no element reads it as it is.
  static int32_t QualifiedOrderColumn(TQlbSqlSelectExpression& select, const std::string& item, bool intermediate);

  std::vector<uint16_t> aliasSlots_;
  // The tables as the statement names them, for the words of a refused write.
  std::vector<std::string> readTables_;
  // The parse tree's sub-query nodes whose query expressions went to
  // sub-commands: a sub-query left inside them still names them as parent.
  std::vector<std::shared_ptr<TQlbSqlQuery>> splitNodes_;

  // ----- speed of prepared SELECTs
  // Whether the prepared tree reads an outer reference (-1: not prepared):
  // asked at every execution, and finding out walks the whole tree.
  int8_t correlated_ = -1;
  // The prepared SELECT block, which the plan asks about at every row.
  TQlbSqlSelectExpression* preparedSelect_ = nullptr;
  // WHERE made only of comparisons the plan's index seeks answer exactly
  // (= or BETWEEN on the whole key of a one-column index over integers or
  // dates, against parameters, literals or outer values): the nodes of those
  // seeks, as BuildPlan found them. While each sought its values exactly
  // (present, of the column's kind and range, so that the key holds them
  // unchanged) the WHERE is left untested: the seeks yield exactly its rows,
  // and none is read for it. Nodes of the result's plan; cleared with it.
  std::vector<const TQlbQueryRelationNode*> whereImpliedBy_;
  // The index generation of each table the plan reads, as BuildPlan found
  // it: an index made or dropped since sends the next execution to plan
  // again (the plan names its indexes by number).
  std::vector<std::pair<TQlbRelation*, uint64_t>> planIndexGenerations_;
  bool PlanOutdated() const;

  // ----- an aggregate sub-query whose comparison asks only whether it has a row
  // (QlbStatement_grouping.cpp)
  // Whether the prepared query is one: aggregates without GROUP BY, raster,
  // DISTINCT or sub-queries of its own, no column outside its aggregates.
  // Then it runs without its result table: the aggregates accumulate in
  // memory, HAVING decides, and the row count goes to the query node.
  bool PrepareVerdict();
  int32_t ExecuteVerdict();
  // `keepTrial`: outer values that did not repeat in one execution are not
  // kept in the next either.
  void ForgetVerdicts(bool keepTrial = false);

  // Set by the enclosing query for a sub-query its comparison tests.
  bool verdictOnly_ = false;
  bool verdictPrepared_ = false;
  // False when a function the rows or the aggregates read may give another
  // value for the same outer values.
  bool verdictCached_ = false;
  // The aggregates' arguments read columns of the rows.
  bool verdictReadsColumns_ = false;
  std::vector<TQlbFunction*> verdictAggregates_;
  // Per aggregate the earlier one it equals, whose accumulators it copies;
  // -1 for one gathered itself.
  std::vector<int32_t> verdictTwins_;
  // The outer values the selected rows and the aggregates' arguments read:
  // the aggregates of equal values are equal.
  std::vector<TQlbSqlVariable*> verdictKeys_;
  // The accumulators per outer values, within one execution of the enclosing
  // query (its parameters may change between executions); bounded.
  std::unordered_map<std::string, std::vector<TQlbAggregateState>> verdictStates_;
  size_t verdictBytes_ = 0;
  // Outer values that seldom repeat (a key per row) are not worth keeping.
  int64_t verdictLookups_ = 0;
  int64_t verdictHits_ = 0;
  bool verdictUnrepeated_ = false;
  // The accumulators of the last gathering, reused for the next.
  std::vector<TQlbAggregateState> verdictGathered_;
  std::string verdictKey_;
  // The rows' sink of the gathering, made once.
  std::function<TQlbResult(const uint8_t*, int32_t)> verdictSink_;
};

}  // namespace sql

// ===== Grouping and set operations (QlbStatement_grouping.cpp, QlbStatement_setops.cpp) =====

class TQlbSqlSelectExpression;

// The second stage of a grouped SELECT. The intermediate relation holds one
// row per qualifying source row, only the select list's plain columns, sorted
// by the group key or, when the groups are gathered in memory, in the plan's
// order; reading one of its rows positions the context the select list is
// evaluated in. Each group's row (one column per select element) goes
// to the final relation, whose order index is made here.
class TQlbGrouping {
 public:
  // `query`, when given, refreshes the outer values its HAVING sub-queries
  // read before each group's verdict.
  TQlbGrouping(TQlbLocalSession& session, TQlbSqlSelectExpression& select, TQlbSqlQuery* query = nullptr)
      : session_(&session), select_(&select), query_(query) {}

  // The GROUP BY items as intermediate column numbers: the 1-based position
  // of the plain select element with the same text (letter case aside). An
  // item that matches none: 172 recorded with its text, -172.
  TQlbResult KeyColumns(std::vector<int32_t>& columns) const;
  // The same as the intermediate's sort order: "$1, $3"; empty without GROUP BY.
  TQlbResult KeyText(std::string& text) const;
  // Empties the final relation and writes one row per group that HAVING
  // keeps (a single group without GROUP BY, written even when there is no
  // row), then the raster rows, and keeps at most the row limit's number of
  // rows, the first in the result's order, each a whole group. The order
  // index (ORDER BY, else the first column) is made on the final relation and
  // its slot given back. 0, or: -60 when the index cannot be made or a group
  // row cannot be posted, -31 when the intermediate cannot be read-locked,
  // -7 (recorded) for a raster that names no single column or whose values
  // are no numbers or step by 0 or less.
  //
  // `fill` runs the plan into the intermediate relation: sorted by the group
  // key when given no sink, else in the plan's order with the sink called
  // per row (TQlbResultSet::FillInto); its failures are given back as they
  // are. Without it the intermediate is taken as filled and sorted.
  using TFill = std::function<TQlbResult(const std::function<TQlbResult(const uint8_t*, int32_t)>* sink)>;
  TQlbResult Run(uint16_t intermediateSlot, uint16_t finalSlot, std::string_view orderText, uint8_t& resultIndexNo,
                 const TFill& fill = {});

 private:
  // Whether the groups can be gathered in memory: every key part an
  // integer-like column (found by its bytes) or a text (found in a tree
  // ordered as the sort orders them), every aggregate one whose accumulator
  // moves. Lists the aggregates.
  bool CanHash(TQlbRelation& intermediate, const TQlbIndexDef& key);
  // Fills the intermediate in plan order, feeding each row to its group's
  // accumulators. 0; kGroupsSpill when the groups outgrow the budget; a
  // failure of the fill or of an aggregate.
  TQlbResult FillHashed(const TFill& fill, TQlbRelation& intermediate, const TQlbIndexDef& key);
  // The aggregates take over the group's accumulators.
  void TakeStates(int32_t group);
  // `plain`, when given, is the group's last intermediate row, which the
  // plain elements read instead of the source rows.
  TQlbResult WriteGroupRow(TQlbAccessor& final, bool& written, const uint8_t* plain = nullptr,
                           TQlbRelation* intermediate = nullptr);
  // Whether a group row can be written from its last intermediate row
  // alone: every plain element a column copied as it is, nothing else
  // reading a column outside an aggregate.
  bool CanKeepPlainRows(TQlbRelation& intermediate);
  TQlbResult PrepareRaster(uint16_t finalSlot, const std::vector<int32_t>& key);
  void CollectFunctions();
  void ResetAggregates();
  void AccumulateAggregates();

  TQlbLocalSession* session_;         // not owned
  TQlbSqlSelectExpression* select_;   // not owned
  TQlbSqlQuery* query_;               // not owned; may be none
  // The function nodes of the select list and HAVING, found once a run:
  // a walk of the trees for every row costs more than the aggregates.
  std::vector<TQlbFunction*> functions_;
  // Gathered groups: the aggregates among the functions; per group its key
  // in the intermediate's order, its last row, its accumulators (one per
  // aggregate, back to back).
  std::vector<TQlbFunction*> aggregates_;
  std::vector<std::string> groupOrderKeys_;
  std::vector<int32_t> groupLastRows_;
  std::deque<TQlbAggregateState> groupStates_;
  // Per gathered group its last intermediate row, when the plain elements
  // read it (plainRowSize_ bytes each, back to back); the plain elements'
  // intermediate columns, 0 for the others.
  std::vector<uint8_t> groupPlainRows_;
  size_t plainRowSize_ = 0;
  std::vector<int32_t> plainColumns_;
  // A key part compares by its collation: the groups go in a tree.
  bool orderedKeys_ = false;
  // Raster state: the final column numbered, the running value, the end
  // (the step added) and the step; integers unless one of them is not.
  int32_t rasterColumn_ = 0;
  double rasterValue_ = 0;
  double rasterEnd_ = 0;
  double rasterStep_ = 0;
  bool rasterIntegral_ = true;
};

// UNION, EXCEPT and INTERSECT of two relations. Rows are equal when every
// paired column is: the indexable ones as an index compares them, Memo,
// Blob, WideMemo and Relation values in full.
class TQlbSetOperation {
 public:
  enum class TKind : uint8_t { kUnion, kExcept, kIntersect };
  // (left or right operand column, result column), 1-based.
  using TPairs = std::vector<std::pair<int32_t, int32_t>>;

  // Pairs the operands' columns: the CORRESPONDING list's names (an empty
  // list: every left column by name), else by position. Raises EQlbEngine 50
  // for a name an operand lacks, 57 for operands of different widths.
  static void PairColumns(TQlbRelation& left, TQlbRelation& right, const std::vector<std::string>* corresponding,
                          TPairs& leftPairs, TPairs& rightPairs);
  // The result column of a pair; raises EQlbEngine 44 when neither column
  // fits the other.
  static void ResultColumn(TQlbLocalSession& session, TQlbRelation& left, int32_t leftColumn, TQlbRelation& right,
                           int32_t rightColumn, TQlbColumnInfo& info);
  // The temporary table "SetOpResult" of the paired columns: its slot.
  // Raises EQlbEngine as PairColumns and ResultColumn do, and with the
  // session's error when the table cannot be made.
  static int16_t BuildResult(TQlbLocalSession& session, uint16_t leftSlot, uint16_t rightSlot,
                             const std::vector<std::string>* corresponding);
  // Empties the result and fills it: UNION one row of each set of equal
  // rows (ALL: every row), INTERSECT min(l, r) copies of a left row that
  // occurs l times on the left and r times on the right (without ALL: one
  // when both are above 0), EXCEPT max(l - r, 0) (without ALL: one when r is
  // 0). The rows appended, or a negated engine error (recorded).
  static int32_t Fill(TQlbLocalSession& session, TKind kind, bool all, uint16_t leftSlot, uint16_t rightSlot,
                      uint16_t resultSlot, const std::vector<std::string>* corresponding);
};


}  // namespace qlb
