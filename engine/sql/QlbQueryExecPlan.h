// The query execution plan: enumerates the rows of a join, the combinations
// of records of several relations of one evaluation context that satisfy a
// condition. A plan is a tree of nodes: a relation node walks one relation
// through the context's accessor for it (physical, bookmark or index order,
// optionally within a key range, on one fixed record or behind a record
// filter); an operator node runs its inner (right) sub-tree once for every row
// of its outer (left) sub-tree. A failing condition names the relation level
// it failed at, and the plan moves on directly at that level.
//
// The SELECT command, the engine language's joined scans (through the seam
// the script library offers, see InstallJoinedScans) and cursors' marked
// sets use it. It calls the accessors, the relations' indexes and keys, the
// session's link model and the session interpreter's condition evaluator.
//
// Levels: relation nodes are numbered from 0 in leaf order, left to right;
// an operator node takes the number of the last leaf of its right sub-tree.
// The SQL condition reports levels on the same scale; the engine language
// counts from 1 and is converted (L - 1; 0 and n + 1 skip nothing).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbEngine.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbAdlModel.h"

namespace qlb {

class IQlbRecordFilter;
class TQlbAccessor;
class TQlbBookmarkList;
class TQlbDbContext;
class TQlbExpression;
class TQlbLocalSession;
class TQlbQueryExecutionPlan;
class TQlbQueryRelationNode;
class TQlbRelation;
class TQlbSearchCondition;
class TQlbSelectCommand;
struct TQlbIndexDef;

// Join kinds.
enum : uint8_t {
  kCrossJoin = 0,
  kInnerJoin = 1,
  kLeftOuterJoin = 2,   // an outer row without partner comes once, inner side empty
  kRightOuterJoin = 3,  // inner rows without partner come at the end, outer side empty
  kFullOuterJoin = 4,
};
// The kind to use when the two sides of a link change places.
uint8_t MirroredJoinKind(uint8_t kind);

// What a node's row step gives.
enum : uint8_t { kNodeFailed = 0, kNodeRow = 1, kNodeEnd = 2 };

// Index choices of a relation node besides an index slot.
enum : int16_t { kIndexNotChosen = -3, kIndexBookmarks = -2, kIndexPhysical = -1 };

// The key expressions of a node: two per key part of its index (lower and
// upper bound of part k at 2k - 2 and 2k - 1), none where unbounded.
using TQlbKeyExpressions = std::vector<std::unique_ptr<TQlbExpression>>;

// Whether a value sought in an index over a column of the type (small or
// long integers, bytes, dates) lands in the key unchanged: present, of the
// column's kind and within its range (the lowest value stands for empty).
bool KeyHoldsValueExactly(const TQlbVariant& value, uint16_t columnType);

class TQlbQueryRelationNode;
// True when there are nodes and each sought exactly at its last rewind: the
// conditions their seeks answer need no test.
bool AllSoughtExactly(const std::vector<const TQlbQueryRelationNode*>& nodes);

class TQlbQueryExecNode {
 public:
  enum : uint8_t { kMarksOff = 0, kMarksCollecting = 1, kMarksDelivering = 2 };

  explicit TQlbQueryExecNode(TQlbQueryExecutionPlan* plan);
  virtual ~TQlbQueryExecNode();
  TQlbQueryExecNode(const TQlbQueryExecNode&) = delete;
  TQlbQueryExecNode& operator=(const TQlbQueryExecNode&) = delete;

  virtual std::unique_ptr<TQlbQueryExecNode> CreateCopy() const = 0;
  virtual TQlbQueryRelationNode* FindNode(uint16_t slot) = 0;
  // 0 when no index is chosen or the chosen one is open, else -1.
  virtual int16_t CheckIndexOpen() = 0;
  virtual void SetLink(uint16_t relation, int16_t index, const TQlbLinkKeyDef& outerKey, uint16_t outerRelation) = 0;
  virtual bool HasLink(uint16_t a, uint16_t b) const = 0;
  virtual bool AttachLink(uint8_t kind, uint16_t a, const TQlbLinkKeyDef& keyOfB, const TQlbLinkKeyDef& keyOfA,
                          uint16_t b) = 0;
  // Addressed by relation slot; true at the node that took it.
  virtual bool SetFixedRecord(uint16_t relation, int32_t recordNo) = 0;
  virtual bool SetKeyRange(uint16_t relation, int16_t index, const uint8_t* high, const uint8_t* low) = 0;
  virtual bool SetKeyExpressions(uint16_t relation, int16_t index, TQlbKeyExpressions& list) = 0;
  virtual bool SetIndex(uint16_t relation, int16_t index) = 0;
  virtual bool SetRecordFilter(uint16_t relation, IQlbRecordFilter* filter) = 0;
  virtual void OpenIndexes(TQlbLocalSession& session) = 0;
  virtual void CollectRelations(std::vector<uint16_t>& slots) const = 0;
  virtual int32_t SetLevel(int32_t level) = 0;
  // Before the first row for the current rows of the nodes above.
  virtual void Rewind() = 0;
  // The relations' columns read as empty.
  virtual void Empty() = 0;
  virtual uint8_t NextRow(int32_t level) = 0;
  // Columns empty, and no row until the next rewind (the inner side of an
  // outer row without partner).
  virtual void Blank() = 0;

  int32_t Level() const { return level_; }
  uint8_t MarkMode() const { return markMode_; }
  // A relation node's last record number; an operator node's delivered rows.
  int32_t Current() const { return current_; }

 protected:
  friend class TQlbQueryOperatorNode;

  // Mark mode 1 with an empty record list.
  void StartMarking();
  void StopMarking() { markMode_ = kMarksOff; }
  void AddMark(int32_t recordNo);
  // Sorts the list and turns to delivering the unmarked records.
  void StartReplay();

  int32_t level_ = 0;
  std::unique_ptr<TQlbBookmarkList> recordList_;
  uint8_t markMode_ = kMarksOff;
  int32_t current_ = 0;
  int32_t replayPosition_ = 0;
  TQlbQueryExecutionPlan* plan_;  // not owned
  bool blank_ = false;
};

class TQlbQueryRelationNode : public TQlbQueryExecNode {
 public:
  TQlbQueryRelationNode(TQlbQueryExecutionPlan* plan, TQlbLocalSession& session, TQlbAccessor& accessor);
  ~TQlbQueryRelationNode() override;

  std::unique_ptr<TQlbQueryExecNode> CreateCopy() const override;
  TQlbQueryRelationNode* FindNode(uint16_t slot) override;
  int16_t CheckIndexOpen() override;
  void SetLink(uint16_t relation, int16_t index, const TQlbLinkKeyDef& outerKey, uint16_t outerRelation) override;
  bool HasLink(uint16_t, uint16_t) const override { return false; }
  bool AttachLink(uint8_t, uint16_t, const TQlbLinkKeyDef&, const TQlbLinkKeyDef&, uint16_t) override {
    return false;
  }
  bool SetFixedRecord(uint16_t relation, int32_t recordNo) override;
  bool SetKeyRange(uint16_t relation, int16_t index, const uint8_t* high, const uint8_t* low) override;
  bool SetKeyExpressions(uint16_t relation, int16_t index, TQlbKeyExpressions& list) override;
  bool SetIndex(uint16_t relation, int16_t index) override;
  bool SetRecordFilter(uint16_t relation, IQlbRecordFilter* filter) override;
  void OpenIndexes(TQlbLocalSession&) override {}
  void CollectRelations(std::vector<uint16_t>& slots) const override;
  int32_t SetLevel(int32_t level) override;
  void Rewind() override;
  void Empty() override;
  uint8_t NextRow(int32_t level) override;
  void Blank() override;

  uint16_t Slot() const;
  TQlbAccessor& Accessor() const { return *accessor_; }
  int16_t Index() const { return index_; }
  uint16_t OuterRelation() const { return outerRelation_; }
  // The records the node's accessor stepped onto since the plan was built.
  int64_t StepCount() const { return steps_; }
  // The key expressions seek one column of the type with an equality: each
  // rewind tells whether the sought value made an exact key.
  // `oneValue`: both bounds are copies of one fixed value, computed once.
  void SetExactSeekType(uint16_t columnType, bool oneValue = false) {
    exactSeekType_ = columnType;
    oneValue_ = oneValue;
  }
  // Since the last rewind every row is one the seek's equality holds for.
  bool SeekExact() const { return seekExact_; }

 private:
  // The node's range from its key expressions, into the accessor.
  void RangeFromExpressions();
  // The range of an equality on a one-part key whose two bounds give one
  // value the key holds exactly; false when that is not the case (nothing
  // set then).
  bool SeekOneValue(TQlbRelation& relation, const TQlbIndexDef& definition, size_t keySize);
  // The node's range from the outer relation's current values.
  void RangeFromLink();
  // Writes the bound of a key part's column into the accessor's buffer; an
  // upper bound of an 8-bit text column ends in the character that sorts
  // last in that collation. False when the value does not fit the column.
  // Written into `into` instead where given.
  bool StoreBound(int32_t column, const TQlbVariant& value, bool upper, uint8_t* into = nullptr);
  // Records an accessor failure the session's error state does not hold.
  void KeepError(int32_t result);
  // While delivering: whether the record found a partner.
  bool IsMarked(int32_t recordNo);

  TQlbLocalSession* session_;  // not owned
  TQlbAccessor* accessor_;     // not owned; the context's accessor for the slot
  int16_t index_ = kIndexNotChosen;
  std::vector<uint8_t> lowKey_;
  std::vector<uint8_t> highKey_;
  int32_t fixedRecord_ = 0;
  TQlbKeyExpressions keyExpressions_;
  IQlbRecordFilter* recordFilter_ = nullptr;  // not owned
  uint16_t outerRelation_ = 0;
  TQlbLinkKeyDef outerKey_{};
  // Setting the order failed at the last rewind (the error is recorded).
  bool failed_ = false;
  int64_t steps_ = 0;
  uint16_t exactSeekType_ = 0;
  bool oneValue_ = false;
  bool seekExact_ = false;
  // The value SeekOneValue last built the keys for.
  bool soughtValid_ = false;
  int16_t soughtIndex_ = kIndexNotChosen;
  TEasyType soughtTag_ = etEmpty;
  int64_t soughtValue_ = 0;
  // Scratch values of the range building.
  TQlbVariant value_;
  TQlbVariant bound_;
  std::vector<uint8_t> linkedRecord_;
  std::vector<uint8_t> seekRecord_;
};

class TQlbQueryOperatorNode : public TQlbQueryExecNode {
 public:
  TQlbQueryOperatorNode(TQlbQueryExecutionPlan* plan, std::unique_ptr<TQlbQueryExecNode> left, uint8_t kind,
                        std::unique_ptr<TQlbQueryExecNode> right);
  ~TQlbQueryOperatorNode() override;

  std::unique_ptr<TQlbQueryExecNode> CreateCopy() const override;
  TQlbQueryRelationNode* FindNode(uint16_t slot) override;
  int16_t CheckIndexOpen() override;
  void SetLink(uint16_t relation, int16_t index, const TQlbLinkKeyDef& outerKey, uint16_t outerRelation) override;
  bool HasLink(uint16_t a, uint16_t b) const override;
  bool AttachLink(uint8_t kind, uint16_t a, const TQlbLinkKeyDef& keyOfB, const TQlbLinkKeyDef& keyOfA,
                  uint16_t b) override;
  bool SetFixedRecord(uint16_t relation, int32_t recordNo) override;
  bool SetKeyRange(uint16_t relation, int16_t index, const uint8_t* high, const uint8_t* low) override;
  bool SetKeyExpressions(uint16_t relation, int16_t index, TQlbKeyExpressions& list) override;
  bool SetIndex(uint16_t relation, int16_t index) override;
  bool SetRecordFilter(uint16_t relation, IQlbRecordFilter* filter) override;
  void OpenIndexes(TQlbLocalSession& session) override;
  void CollectRelations(std::vector<uint16_t>& slots) const override;
  int32_t SetLevel(int32_t level) override;
  void Rewind() override;
  void Empty() override;
  uint8_t NextRow(int32_t level) override;
  void Blank() override;

  // The link: outer relation a with a's key, inner relation b with b's key.
  void SetJoin(uint8_t kind, uint16_t outerRelation, const TQlbLinkKeyDef& outerKey, uint16_t innerRelation,
               const TQlbLinkKeyDef& innerKey);
  void SetOnCondition(TQlbSearchCondition* condition) { onCondition_ = condition; }
  TQlbSearchCondition* OnCondition() const { return onCondition_; }
  // Every conjunct of ON is an equality these nodes' seeks answer: while all
  // of them sought exactly, the inner rows need no test (nor a read for it).
  void SetOnImpliedBy(std::vector<const TQlbQueryRelationNode*> nodes) { onImpliedBy_ = std::move(nodes); }

  TQlbQueryExecNode& Left() const { return *left_; }
  TQlbQueryExecNode& Right() const { return *right_; }
  uint8_t Kind() const { return kind_; }
  uint16_t OuterRelation() const { return outerRelation_; }
  uint16_t InnerRelation() const { return innerRelation_; }

 private:
  // The inner side's next row that passes the ON condition.
  uint8_t NextInner(int32_t level);
  static bool Contains(TQlbQueryExecNode& node, uint16_t slot);

  std::unique_ptr<TQlbQueryExecNode> left_;
  uint8_t kind_;
  std::unique_ptr<TQlbQueryExecNode> right_;
  uint16_t outerRelation_ = 0;
  uint16_t innerRelation_ = 0;
  TQlbLinkKeyDef outerKey_{};
  TQlbLinkKeyDef innerKey_{};
  TQlbSearchCondition* onCondition_ = nullptr;  // not owned
  std::vector<const TQlbQueryRelationNode*> onImpliedBy_;  // nodes of this plan
};

class TQlbQueryExecutionPlan {
 public:
  static constexpr int32_t kMaxRelations = 254;

  explicit TQlbQueryExecutionPlan(TQlbLocalSession& session);
  ~TQlbQueryExecutionPlan();
  TQlbQueryExecutionPlan(const TQlbQueryExecutionPlan&) = delete;
  TQlbQueryExecutionPlan& operator=(const TQlbQueryExecutionPlan&) = delete;

  TQlbLocalSession& Session() const { return *session_; }
  TQlbDbContext* Context() const { return context_; }
  // Stores the context and frees the tree built so far.
  void SetContext(TQlbDbContext& context);

  // Building by stack. The failure texts are raised as EvrException.
  void AddRelationNode(uint16_t slot);
  // Pops the right side, then the left side; pushes their join.
  void AddJoinOperator(uint8_t kind, TQlbSearchCondition* onCondition);
  // The same along a link between relations a and b (both 0: a cross join).
  void AddLinkOperator(uint8_t kind, uint16_t a, const TQlbLinkKeyDef& keyOfB, const TQlbLinkKeyDef& keyOfA,
                       uint16_t b);
  // The bottom entry of the stack becomes the root; levels are numbered.
  void Open();
  // From the link model: masters outer, details inner, the rest cross
  // joined; the context's order becomes the plan's.
  void Build(TQlbAdlModel& model, TQlbDbContext& context, const TQlbRelationSet& relations);
  void BuildSingle(TQlbDbContext& context, uint16_t slot);

  void Reset();
  void First();
  // The next row that satisfies the condition; false at the end or after an
  // accessor failure (recorded). Condition errors raise EQlbEngine.
  bool Next();

  void SetRecordNo(uint16_t slot, int32_t recordNo);
  void SetKeyExpressions(uint16_t slot, int16_t index, TQlbKeyExpressions list);
  bool SetRecordFilter(uint16_t slot, IQlbRecordFilter* filter);
  bool SetIndex(uint16_t slot, int16_t index);
  bool SetKeyRange(uint16_t slot, int16_t index, const uint8_t* high, const uint8_t* low);
  // Compiled condition code of the engine language, used while no query is
  // set; empty is always true.
  void SetConditionCode(std::string code) { conditionCode_ = std::move(code); }

  TQlbAccessor* GetRelation(uint16_t slot) const;
  TQlbQueryRelationNode* FindNode(uint16_t slot) const;
  int32_t RelationCount() const;
  uint16_t RelationSlotAt(int32_t i) const;
  int32_t LevelOf(uint16_t slot) const;
  // The plan's relations in leaf order.
  const std::vector<uint16_t>& RelationOrder() const { return relationOrder_; }
  TQlbQueryExecNode* Root() const { return root_.get(); }
  TQlbSelectCommand* Query() const { return query_; }
  void SetQuery(TQlbSelectCommand* query) { query_ = query; }
  // Tells the query that its result's row is being built from the accessors.
  void RowPositioned();
  uint32_t RowCount() const { return rowCount_; }

 private:
  std::unique_ptr<TQlbQueryExecNode> Pop();
  void BuildLinkTree(TQlbAdlModel& model, uint16_t master, TQlbRelationSet& remaining);
  // -1 when the row holds, else the level to move on at.
  int16_t Verdict();

  TQlbLocalSession* session_;  // not owned
  std::unique_ptr<TQlbQueryExecNode> root_;
  std::vector<std::unique_ptr<TQlbQueryExecNode>> stack_;
  // The SELECT command supplying the WHERE condition and the per-row step;
  // none until the statement layer sets one.
  TQlbSelectCommand* query_ = nullptr;
  std::string conditionCode_;
  TQlbDbContext* context_ = nullptr;  // not owned
  int16_t backtrackLevel_ = 0;
  // A condition's failing level counts in the context's order of relations.
  bool levelsAgree_ = true;
  std::vector<uint16_t> relationOrder_;
  uint32_t rowCount_ = 0;
};

// Lets the engine language's joined scans of the engine's sessions use query
// execution plans; InstallSqlServices calls it.
void InstallJoinedScans(TQlbEngine& engine);
void WithdrawJoinedScans(TQlbEngine& engine);

}  // namespace qlb
