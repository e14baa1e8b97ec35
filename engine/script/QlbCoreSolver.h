// The interpreter of the engine language: it runs the code strings the
// compiler writes (format and tokens in QlbCode.h) against a session's
// relations and variable store. The tables reach it through the solver face
// of the session services (calculations, index expressions, conditions); it
// calls the value arithmetic, the variable store, the accessors of the
// session's database context and, for errors, the session's compiler.
//
// The solver keeps one run state (code, position, error, mode) that Execute
// saves and restores, so code may run code (a defined variable, a procedure
// body) at any depth; the resource guard bounds that depth.
//
// Files: QlbCoreSolver.cpp (state, Execute and its operator levels, the
// entries built on it, comparison), QlbCoreSolver_primary.cpp (the operand
// level and its readers), QlbCoreSolver_calls.cpp (calls and statements),
// QlbCoreSolver_values.cpp (variables, types, errors, links),
// QlbCoreSolver_exception.cpp (the "Exception" script class),
// QlbCoreSolver_statistics.cpp (statistic functions, user aggregates),
// QlbCoreSolver_conditions.cpp (conditions, record scans),
// QlbCoreSolver_calculations.cpp (calculations and conditions of tables),
// QlbCoreSolver_dates.cpp (date and time routines),
// QlbCoreSolver_numbers.cpp (numeric and search routines),
// QlbCoreSolver_strings.cpp (string routines),
// QlbCoreSolver_support.cpp (runtime support routines),
// QlbCoreSolver_records.cpp (table and record routines),
// QlbCoreSolver_misc.cpp (array, memo and blob argument readers),
// QlbCoreSolver_memos.cpp (memo and blob routines). Every built-in function
// is a handler of QlbBuiltins.h, which its catalogue row names; the solver
// calls it through the row, with the arguments it evaluated for a handler
// of the value form (QlbCoreSolver_primary.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbRelSets.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbTextSearch.h"
#include "foundation/QlbVariant.h"
#include "script/QlbCode.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbRecordPredicate.h"
#include "tables/QlbCalc.h"
#include "tables/QlbDbContext.h"

namespace qlb {

class TQlbAccessor;
class TQlbArguments;
struct TQlbBuiltinHandler;
class TQlbDbContext;
class TQlbLocalSession;
class TQlbRoutineHost;
class TQlbServices;
class TQlbStatisticFunction;
class TQlbVariables;
struct TMemberAttributes;

// Host hooks of the statements. None is installed by the engine itself; an
// unassigned hook is never called.
// Print: the compiled argument list, the relation list, 0. 0 or an error.
using TQlbPrintHook = std::function<int16_t(std::string_view arguments, TQlbDbContext* relations, int32_t flag)>;
// ExecMacro: enter the module (false: refused) and leave it.
using TQlbModuleEnterHook = std::function<bool(std::string_view module)>;
using TQlbModuleLeaveHook = std::function<void()>;
// A script procedure body: (object handle, relation list, result, number).
// 0 or an error number.
using TQlbProcedureHook =
    std::function<int16_t(uint16_t objectHandle, TQlbDbContext* relations, TQlbVariant& result, uint16_t number)>;
// "ExecProg": the text lines of a program.
using TQlbProgramRunner = std::function<void(std::string_view lines)>;

// Saves and clears the operand-only flag while a nested expression runs.
class TOperandOnlyPause {
 public:
  explicit TOperandOnlyPause(bool& flag) : flag_(flag), saved_(flag) { flag = false; }
  ~TOperandOnlyPause() { flag_ = saved_; }
  TOperandOnlyPause(const TOperandOnlyPause&) = delete;
  TOperandOnlyPause& operator=(const TOperandOnlyPause&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// The value records of one operand evaluation. The result is the caller's
// record itself, which saves a copy of every operand's value.
struct TQlbPrimary {
  explicit TQlbPrimary(TQlbVariant& result) : Result(result) {}
  TQlbVariant& Result;  // the result
  TQlbVariant Operand;  // the last argument read
  TQlbVariant Object;   // the current object
};

// Code that is no more than columns and literals joined by "+", "-" and
// "*", read once into steps and then run without the operand level: the
// calculations and statistics a record walk runs for every record.
struct TQlbPlainStep {
  uint8_t Operator = 0;  // before the operand; 0 for the first
  uint8_t Slot = 0;      // 0: the literal
  uint16_t Column = 0;
  TQlbVariant Literal;
};
struct TQlbPlainCode {
  std::vector<TQlbPlainStep> Steps;
};

class TQlbCoreSolver final : public TQlbSolver {
 public:
  // Below this many bytes of stack or memory an operand is not started.
  static constexpr int32_t kStackReserve = 2'000;
  static constexpr int32_t kMemoryReserve = 10'000;
  // Depth of Execute where the thread's stack bounds are unknown.
  static constexpr int32_t kDepthCap = 2'000;

  // The engine whose session of the number the solver's code runs in.
  TQlbCoreSolver(TQlbEngine& engine, uint16_t contextIndex);
  ~TQlbCoreSolver() override;

  // ==== Solver core (state, running code, comparison).

  int16_t GetRankCount() override { return RankCount; }
  void ClearRankCount() override { RankCount = 0; }
  uint16_t LevelOfTable(uint16_t slot) override;
  int16_t CompareVariants(const TQlbVariant& a, const TQlbVariant& b, uint8_t flags) override;
  int16_t Calculate(uint16_t relationSlot, std::string_view code, TQlbVariant& result) override;
  int16_t CalculateForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot, std::string_view code,
                             TQlbVariant& result) override;
  int16_t Execute(uint16_t relationSlot, std::string_view code, int32_t& position, uint8_t mode,
                  TQlbVariant& result, uint16_t& level, uint16_t objectHandle) override;
  int16_t ExecuteProc(uint16_t relationSlot, std::string_view code) override;
  TQlbResult RunCode(std::string_view code, uint8_t mode, int32_t& level, TQlbVariant& value) override;
  TQlbResult ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                              bool strict) override;
  TQlbResult GetVariableValue(int32_t number, TQlbVariant& value) override;

  // Execute with the relation list in place of the context's own.
  int16_t ExecuteWith(uint16_t relationSlot, std::string_view code, int32_t& position, uint8_t mode,
                      TQlbDbContext* relations, TQlbVariant& result, uint16_t& level);
  // Stores the list the code runs against; the previous one comes back.
  TQlbDbContext* SwapRelations(TQlbDbContext* relations);
  // The substituted list when one is set, else the session's context.
  TQlbDbContext& GetRelations();
  // The slot's accessor in the current list, else the session's default
  // accessor of the slot; none for a slot without either.
  TQlbAccessor* AccessorOf(uint16_t slot);
  // A slot in 1..254 whose entry in the current list has an accessor.
  bool IsSlotOpen(uint16_t slot);
  // What a record predicate over the accessor needs of this solver.
  TQlbPredicateSolver PredicateSolverFor(TQlbAccessor& accessor);

  // Makes RunCode the evaluator of the store's defined variables until the
  // solver goes.
  void HookVariables(TQlbVariables& variables);

  // The session and its parts the solver works on.
  TQlbEngine& Engine() const { return engine_; }
  TQlbLocalSession& Session();
  TQlbServices& Services();
  TQlbVariables& Variables();

  // The script objects of the solver.
  uint16_t CreateObject(TEasyType classId) override { return objects_.CreateObject(classId); }
  void FreeObject(uint16_t handle) override { objects_.FreeObject(handle); }
  TEasyObject* GetObject(uint16_t handle) override { return objects_.GetObject(handle); }
  bool IsValidHandle(uint16_t handle) override { return objects_.IsValidHandle(handle); }
  TEasyType ObjectClassId(uint16_t handle) override { return objects_.ObjectClassId(handle); }
  TQlbResult InvokeModuleProcedure(int32_t number, TUserStackBuilder& stack, uint8_t flag) override {
    return objects_.InvokeModuleProcedure(number, stack, flag);
  }
  TQlbResult InvokeMember(uint16_t handle, TUserStackBuilder& stack, uint16_t member, TQlbVariant& value) override {
    return objects_.InvokeMember(handle, stack, member, value);
  }
  TQlbResult InvokeMemberAssign(uint16_t handle, TUserStackBuilder& stack, uint16_t member,
                                TQlbVariant& value) override {
    return objects_.InvokeMemberAssign(handle, stack, member, value);
  }
  std::u16string ObjectText(uint16_t handle) override { return objects_.ObjectText(handle); }

  // The run state (one per solver; Execute saves and restores it).
  TQlbDbContext* RelationList = nullptr;
  int16_t CurrentError = 0;
  uint8_t CurrentMode = 0;
  std::string_view CurrentCode;
  int32_t CodePos = 1;
  TQlbProgramRunner ProgramRunner;
  int8_t RankCount = 0;
  // Condition evaluation state.
  bool InScan = false;
  std::string SkipMarker;
  std::string CondCode;
  int32_t CondPos = 1;
  int32_t CondLen = 0;
  // Array assignments skip the element type check.
  bool SkipTypeCheck = false;
  // The code being run came from a table file (an index expression, a
  // calculated column, a check); nested runs inherit it. Such code may not
  // call external procedures unless the session trusts stored code.
  bool StoredCode = false;
  // The table whose stored code runs (its slot), while StoredCode is set.
  uint16_t StoredSlot = 0;
  // Host hooks.
  TQlbPrintHook PrintHook;
  TQlbModuleEnterHook ModuleEnterHook;
  TQlbModuleLeaveHook ModuleLeaveHook;
  TQlbProcedureHook ProcedureHook;

  // True while code from a table file runs and the session does not trust
  // stored code.
  bool StoredCodeRefused();
  // Whether the gate refuses the built-in or statement of that category and
  // number to such code: its catalogue row is of class 3.
  static bool RefusedToStoredCode(uint8_t category, uint8_t number);
  // True, the run failed with 34, when such code would reach the table in
  // `slot` and it is not the table the code belongs to: its record, its
  // memos, its counter. Stored code of an untrusted database computes from
  // its own record only, and another open table may be a protected one.
  bool RefusesTable(uint16_t slot);
  // The table stored code belongs to: StoredSlot, else the relation list's
  // current one.
  uint16_t OwnStoredSlot();

  // ==== Operand level and readers.

  using TPrimary = TQlbPrimary;
  // What the running Execute gives the operand level.
  struct TRunFrame {
    uint16_t ObjectHandle = 0;
    uint16_t Level = 0;
    bool Evaluate = false;  // full evaluation: values computed, effects made
  };

  // One operand at CodePos into the result.
  void RunInterpreter(TQlbVariant& result);
  void EvalAdditive(TQlbVariant& result);
  void EvalMultiplicative(TQlbVariant& result);
  bool HasError() const { return CurrentError > 0; }
  bool AtEnd() const { return CodePos > static_cast<int32_t>(CurrentCode.size()); }
  uint8_t CodeByte(int32_t position) const { return static_cast<uint8_t>(CurrentCode[static_cast<size_t>(position - 1)]); }
  TRunFrame& Frame() { return *frame_; }
  void RaiseLevel(uint16_t level) {
    if (level > frame_->Level) frame_->Level = level;
  }
  // Sets the error with its detail unless one is set already.
  void Fail(int16_t error, std::u16string_view detail = {});

  uint8_t PeekOperator(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  uint16_t ReadCodeWord();
  bool NextCodeByteIs(uint8_t b) const { return !AtEnd() && CodeByte(CodePos) == b; }
  bool AcceptCodeByte(uint8_t b);
  bool ExpectByte(uint8_t b);
  bool ExpectArgumentByte(uint8_t b);
  uint8_t ReadNumberByte();

  // One argument evaluated into the record and converted to the type.
  bool ReadArgument(TQlbVariant& value, TEasyType type);
  bool ReadFirstArgument(TPrimary& p, TEasyType type);
  bool ReadNextArgument(TPrimary& p, TEasyType type);
  bool ReadCommaArgument(TPrimary& p, TEasyType type);
  void CloseArguments();
  // One argument after its lead byte, converted to the type, into the
  // record. An optional one is absent (`present` false) when the call closes
  // where it would begin; one that is there and fails fails the call.
  bool ReadParameter(TQlbVariant& value, uint8_t lead, bool required, TEasyType type, bool& present) {
    present = false;
    if (!required && NextCodeByteIs(kCodeCloseParen)) return true;
    present = ExpectArgumentByte(lead) && ReadArgument(value, type);
    return present;
  }
  int64_t ReadNextIntegerOr(TPrimary& p, int64_t fallback);
  std::u16string ReadNextStringOr(TPrimary& p, std::u16string_view fallback);
  // False when no "," follows.
  bool ReadNextChar(TPrimary& p, char16_t& c);
  bool ReadArrayIndexes(TPrimary& p, uint8_t count, std::span<int32_t> indexes);
  static int64_t RoundOperandToInt64(const TQlbVariant& operand);
  static void SetTypePlaceholder(TQlbVariant& result, TEasyType type);

  // ==== Calls and statements.

  // 231 external, 232 global procedure, 233 member read, 234 property
  // assignment, 235 method call.
  void CallProcedure(TPrimary& p, uint8_t kind, uint16_t number);
  // 223: a module procedure; 0 is Default.
  void CallScriptProcedure(TPrimary& p, uint16_t number);
  void CallOleMember(TPrimary& p);
  void RunPrint(TPrimary& p);
  void RunFields(TPrimary& p);
  void RunAlles(TPrimary& p);
  void RunChoice(TPrimary& p);
  void RunAlternatives(TPrimary& p);
  void RunNLoop(TPrimary& p);
  // `enter` false: the arguments are read without entering the module.
  void RunExecMacro(TPrimary& p, bool enter = true);
  // 216 Sel, 217 LoopRecs, 218 Exists, 219 CountRecs, 222 SumRecs.
  void RunRecordStatement(TPrimary& p, uint8_t token);

  // ==== Variables, types, errors and links.

  void RecordError(int16_t code, std::string_view detail) override;
  void RecordErrorText(int16_t code, std::string_view text) override;
  bool TypesCompatible(TEasyType wanted, TEasyType given, bool strict) override;
  bool TypesCompatibleEither(TEasyType a, TEasyType b) override;
  void SetVariable(uint16_t number, const TQlbVariant& value, int16_t& error) override;
  int16_t CopyVariable(uint16_t destination, uint16_t source) override;
  int32_t ReadOperand(std::string_view code, int32_t& position, int16_t& error) override;
  uint16_t CodeResultType(int32_t& position, std::string_view code) override;
  // Whenever `table` comes back nonzero, the position of that table's
  // default accessor was saved before it moved; the caller restores it.
  int16_t FollowLinkPath(std::span<const uint8_t> path, uint16_t count, TQlbLinkKey& key, uint16_t& column,
                         uint16_t& table) override;
  void AssignField(std::string& code, bool noKeyCheck, bool checkOnly, int16_t& error) override;
  // Writes the value into the column of record `recordNo` of the slot's
  // relation through edit and post. 0 or a negated engine error.
  int16_t SetFieldValueAt(uint16_t slot, uint16_t column, int32_t recordNo, const TQlbVariant& value);
  // Outside mode 3 a run without error learns that its value is not constant.
  void MarkUndetermined() {
    if (CurrentMode != kFullEvaluationMode && CurrentError == 0) CurrentError = -1;
  }
  // 0 at the end of the code, 1 for a field reference (185), else 2.
  int PeekFieldRef() const;
  // The column type of the field reference at CodePos; -1 when it is cut.
  int16_t PeekFieldType();
  bool ReadFieldRef(uint8_t& slot, uint16_t& column);
  void ExternalAttributes(int32_t number, TMemberAttributes& attributes);
  int32_t CallExternal(int32_t number, TUserStackBuilder& arguments);

  // ==== Statistic functions and user aggregates.

  int16_t UpdateStatistics(const TQlbRelationSet& relations) override;
  void ResetAggregates(uint16_t group, const TQlbRelationSet& relations, bool zeroOnly) override;

  // ==== Conditions and record scans.

  bool EvalCondition(uint16_t relationSlot, std::string& code, uint8_t mode, int16_t& error,
                     uint16_t& level) override;
  bool EvalCondition(uint16_t relationSlot, std::string_view code, uint8_t mode, int16_t& error,
                     uint16_t& level) override;
  int16_t CheckCondition(uint16_t relationSlot, std::string& code, uint8_t mode) override;
  int16_t CheckConditionForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot, std::string& code,
                                  uint8_t mode) override;
  bool EvalConditionWith(uint16_t relationSlot, std::string& code, uint8_t mode, TQlbDbContext* relations,
                         int16_t& error, uint16_t& level);
  // 216: the condition as Integer 1 or 0 in the result. 0 or a negated
  // engine error.
  int16_t ConditionValue(uint16_t relationSlot, std::string& code, TQlbVariant& result);
  // 217 LoopRecs, 218 Exists, 219 CountRecs, 222 SumRecs over the records of
  // the current relation alone. 0 or a negated engine error.
  int16_t ScanCurrent(uint8_t op, std::string& code, TQlbVariant& result);
  // The same over the joined relations of the set; errors end in
  // CurrentError.
  void ScanJoined(uint16_t relationSlot, uint8_t op, const TQlbRelationSet& relations, std::string& code,
                  TQlbVariant& result);

  // ==== Calculations and conditions of tables.

  // TQlbTplCalculation and TQlbTplCondition: below the class.

  // ==== Built-in functions: string and system (201), support routines.

  // Host hooks of SetPara, GetPara, Compile and InitFont; the engine installs
  // none, and an unassigned one is not called (the result stays 0).
  std::function<void(int32_t, int32_t, std::string_view text, int32_t& flag, int32_t)> SetParaHook;
  std::function<int16_t(std::string_view text)> GetParaHook;
  std::function<int16_t(std::string_view text)> CompileHook;
  std::function<int16_t(std::string_view text)> InitFontHook;

  // What ColumnTypeAtCode found at a valid table.
  struct TColumnAtCode {
    uint16_t Table = 0;
    int16_t Relation = 0;
    uint16_t Column = 0;
    bool LinkPath = false;  // reached through a link path: its last step
  };
  // The column type code of the column reference (185) at `position` of the
  // running code, or of the last step of a link path (254) there; -1 for
  // anything else. With `advance` the position moves past a reference or
  // path that matched.
  int16_t ColumnTypeAtCode(int32_t& position, bool advance, TColumnAtCode& found);
  // The value of the environment variable (at most 255 characters) through
  // the CGI module's environment hook.
  std::u16string GetEnvironmentText(std::u16string_view name);
  // The value of the CGI parameter; empty when there is none.
  std::u16string GetCgiParameterText(std::u16string_view name);
  // The current directory of a drive (0 the current one); empty when not
  // evaluating, for another drive or on a failure.
  std::u16string GetDirectoryOfDrive(const TQlbVariant& operand);
  // CgiWrite (0), CgiWriteLn (1) and CgiWriteHtm (2) of the whole text
  // through the CGI module.
  void WriteCgiText(int kind, std::u16string_view text);

  // ==== Built-in functions: tables and records (203).

  // The names of the record-number order (index -1) and the bookmark order
  // (index -2).
  static constexpr std::u16string_view kRecordNumberOrderName = u"Nummer";
  static constexpr std::u16string_view kBookmarkOrderName = u"Markierung";

  // The routines of the table functions. `executing` is the evaluate flag;
  // `error` takes a positive engine message number (ErrorText its detail)
  // and is never cleared.
  // The record number of the first key of the named index (the table's
  // current index for an empty name) not below the searched values ("," between
  // them); mode other than 0 wants an equal key. 0 when none, -1 when no key
  // can be built from the values.
  static int32_t FnFindRec(TQlbCoreSolver& solver, uint16_t table, std::u16string_view searched,
                           std::u16string_view index, int64_t mode, int16_t& error);
  // Orders the table's records by the named index, by record number or by
  // the bookmarks; the table's index number afterwards.
  static int16_t FnAccess(TQlbCoreSolver& solver, uint16_t table, std::u16string_view name, int16_t& error);
  // The accessor's index number: -1 in record-number order, -2 in bookmark
  // order.
  static int16_t IndexNumberOf(const TQlbAccessor& accessor);
  // The column's type letter, from detail 2 with its size, from detail 5
  // with ",N" when nullable. 0, or -14 for a column outside the table.
  static TQlbResult FnGetType(TQlbCoreSolver& solver, uint16_t table, int32_t column, int64_t detail,
                              std::u16string& text);
  // Bookmarks and an Integer, Real or Bit array variable: the array's record
  // numbers become bookmarks; the bookmarks are written into the array; only
  // bookmarks also in the array stay; the array's numbers that were not
  // bookmarked become the bookmarks.
  static int16_t FnPutMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                            int16_t& error);
  static int16_t FnGetMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                            int16_t& error);
  static int16_t FnAndMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                            int16_t& error);
  static int16_t FnNotMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                            int16_t& error);
  // The record buffer copied into (get) or from a Real array variable taken
  // as bytes. GetRec gives the array's size minus the record size when that
  // is not positive, else 0.
  static int16_t FnGetPutRec(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool get, bool executing,
                             int16_t& error);
  // The target's record buffer blanked and filled from the same-named
  // columns of the source's current record; nothing is posted.
  static TQlbResult FnSetRecord(TQlbCoreSolver& solver, uint16_t source, uint16_t target);
  // The full-text search whose records become the table's bookmarks.
  static int32_t FnMarkTable(TQlbCoreSolver& solver, uint16_t table, uint16_t indexTable,
                             std::u16string_view searchExpression, std::u16string_view extraCharacters,
                             std::string_view operators, std::span<const uint16_t> relationTables, int64_t mask,
                             int16_t& error);
  // The last record id the table gave out; 0 before the first.
  static int64_t FnCurrentRecordId(TQlbCoreSolver& solver, uint16_t table);

  // ==== Readers of the miscellaneous functions (207).

  // A whole-array argument (251, the variable number, the index count): its
  // variable number; error 51 for anything else.
  bool ReadArrayReference(uint16_t& number);
  // "(" and a column reference of a Blob column (else 168) or a Memo or
  // WideMemo column (else 169), consumed.
  bool ReadBlobOrMemoColumn(bool blob, uint8_t& slot, uint16_t& column);

  // Plays a sound: the file name (ANSI) or, in memory, the sound's bytes.
  // True when playing started.
  using TSoundHook = std::function<bool(std::string_view sound, bool inMemory)>;
  TSoundHook SoundHook;
  // The text Note keeps (at most 255 characters).
  std::u16string Note;

 private:
  // ---- Solver core and operand level.
  // The "+" and "-" terms after the first one, `op` the first operator.
  void AddTerms(TQlbVariant& result, uint8_t op);
  void ReadVariable(TPrimary& p, uint16_t number);
  void ReadColumn(TPrimary& p);
  void ReadLinkPath(TPrimary& p);
  void ReadArrayElement(TPrimary& p);
  void CallBuiltin(TPrimary& p, uint8_t category);
  // A built-in of the value form: its arguments as the kinds say, then its
  // handler with their values.
  void CallValueHandler(TPrimary& p, const TQlbBuiltinHandler& handler, uint8_t number);
  // Statements of category 0 (Print, Sel, ExecMacro, ...) through the same gate.
  void RunStatement(TPrimary& p, uint8_t token);
  // Refuses `run` to untrusted stored code when the catalogue row of that
  // category and number is of class 3; `acts` says whether the run would act.
  template <typename TRun>
  void RunGated(uint8_t category, uint8_t number, bool acts, TRun run);
  void DispatchToken(TPrimary& p, uint8_t token);
  void ReadLiteral(TPrimary& p, uint8_t token);
  // Whether a "." after the token continues a member chain.
  bool Chainable(const TPrimary& p, uint8_t token) const;
  bool ResourcesShort();

  // ---- Plain code (QlbCoreSolver_plain.cpp).
  // The steps of code from `start` (0-based) to its end; null when the code
  // is not plain. Kept per code text, most recent few.
  const std::vector<TQlbPlainStep>* PlainStepsOf(std::string_view code, size_t start);
  // The value plain steps give in full evaluation, as Execute would give it;
  // false, with the result undefined, whenever anything is out of the
  // ordinary (a null operand, an error, a closed slot), for Execute to run
  // the code and report.
  // `roomChecked`: the caller has just found room for an operand.
  bool RunPlain(const std::vector<TQlbPlainStep>& steps, TQlbVariant& result, bool roomChecked = false);
  // The steps of a statistic's expression, read at its first update.
  const TQlbPlainCode* PlainCodeOf(TQlbStatisticFunction& f);
  // One operand and the "*" steps after it: a lone literal itself, else
  // `value`; null to leave the run to Execute.
  const TQlbVariant* RunPlainTerm(const std::vector<TQlbPlainStep>& steps, size_t& at, TQlbVariant& value);
  bool ReadPlainColumn(const TQlbPlainStep& step, TQlbVariant& value);
  struct TPlainEntry {
    std::string Code;
    size_t Start = 0;
    bool Used = false;
    bool Plain = false;
    std::vector<TQlbPlainStep> Steps;
  };
  std::array<TPlainEntry, 8> plainEntries_;
  size_t plainNext_ = 0;
  // Operand records kept between runs, so that their texts keep their room.
  TQlbVariant plainRight_;
  TQlbVariant plainOperand_;
  bool plainRunning_ = false;

  // The argument records of the value built-ins, one set a call depth.
  std::vector<std::unique_ptr<TQlbArguments>> arguments_;
  int32_t argumentsInUse_ = 0;

  TQlbSolverObjects objects_;
  TQlbEngine& engine_;
  TQlbLocalSession* session_ = nullptr;
  TQlbVariables* hookedVariables_ = nullptr;
  TRunFrame* frame_ = nullptr;
  int32_t depth_ = 0;
};

// Runs against another relation list until the scope ends.
class TRelationsSwap {
 public:
  TRelationsSwap(TQlbCoreSolver& solver, TQlbDbContext* relations)
      : solver_(solver), previous_(solver.SwapRelations(relations)) {}
  ~TRelationsSwap() { solver_.SwapRelations(previous_); }
  TRelationsSwap(const TRelationsSwap&) = delete;
  TRelationsSwap& operator=(const TRelationsSwap&) = delete;

 private:
  TQlbCoreSolver& solver_;
  TQlbDbContext* previous_;
};

// ---- Memo, blob and relation-table routines of category 207
// (QlbCoreSolver_memos.cpp). Each acts only when executing, sets the error
// word (and the solver's error text) on failure and never clears it.

// The file a linked blob value names, made absolute against the folder of
// the table's file (of the container file in a single-file database): 0, or
// 111 for a name that is absolute, has a ".." step or leads out of that
// folder through a symbolic link (`path` then the name).
int16_t LinkedBlobFile(TQlbAccessor& accessor, int32_t column, std::string_view data, std::string& path);
// The bytes of that file, opened beneath the folder so that a link swapped in
// after the name was judged, or one that dangles, is refused: 0 or 111.
int16_t ReadLinkedBlob(TQlbAccessor& accessor, int32_t column, std::string_view data, std::string& path,
                       std::string& content);
// The file's text appended to the memo (mode 0) or replacing it: 0 or the
// error.
int16_t FnReadMemo(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   int64_t mode, bool executing, int16_t& error);
// The memo written to a new file as ANSI text: 0 or the error.
int16_t FnCopyMemo(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   bool executing, int16_t& error);
// The blob's content, or its linked file's, written to a new file.
int16_t FnCopyBlob(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   bool executing, int16_t& error);
// The blob set to a link to the file and stored in the current record.
int16_t FnLinkBlob(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   int64_t format, bool executing, int16_t& error);
// The file's bytes behind the format word, pending in the accessor: the
// file's size, 111 when it cannot be used, 0 when the store fails.
int64_t FnEmbedBlob(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                    int64_t format, bool executing, int16_t& error);
// The linked file's absolute name; empty for content or no blob.
std::u16string FnGetLinkedFile(TQlbCoreSolver& solver, uint16_t slot, int32_t column, bool executing,
                               int16_t& error);
// The first occurrence of the text in the memory text replaced by the
// column's text: 0, -2 no such table, -3 no such column, or the read's
// negated error.
int16_t FnSubstColumn(TQlbCoreSolver& solver, std::u16string_view oldString, uint16_t slot, int64_t column,
                      int64_t flag);

// ---- Date and time routines of the built-in functions (category 200).

// The date and time routines behind the handlers (QlbBuiltins_date.cpp),
// shared with SQL's function nodes.
// `executing` is true when the call runs for its real value; without it a
// routine checks nothing that could fail and reports no error. `error` is
// the caller's error word: a routine sets a positive engine message number
// there (and the host's error text to its detail) unless it holds one
// already, and never clears it. The host is the value call's context or,
// for SQL, its solver's routines.
int64_t FnDay(const TQlbTimeStamp& stamp);
int64_t FnMonth(const TQlbTimeStamp& stamp);
int64_t FnYear(const TQlbTimeStamp& stamp);
int64_t FnHour(const TQlbTimeStamp& stamp);
int64_t FnMinute(const TQlbTimeStamp& stamp);
int64_t FnSecond(const TQlbTimeStamp& stamp);
int64_t FnMillisecond(const TQlbTimeStamp& stamp);
// ISO week of the date, 0 for no date.
int64_t FnWeek(const TQlbTimeStamp& stamp);
// Monday 1 .. Sunday 7.
int64_t FnWeekDayNo(const TQlbTimeStamp& stamp);
std::u16string FnDateStr(const TQlbTimeStamp& stamp);
std::u16string FnDayOfWeek(const TQlbTimeStamp& stamp);
// The text precision of a Precision argument: 0 gives 3, 1 and below 2,
// 2..4 stay, 5 and above 4.
int TimeTextPrecision(int64_t precision);
// The time of day as text; null for a time outside 0..86,400,000 ms
// (executing: error 49 "Time").
void FnTimeStr(TQlbRoutineHost& host, const TQlbTimeStamp& value, int64_t precision, bool executing,
               int16_t& error, TQlbVariant& result);
// Date and time as text; null for a bad time (49 "Time") or a date outside
// years 1..9999 (49 "Date").
void FnDateTimeStr(TQlbRoutineHost& host, const TQlbTimeStamp& value, int64_t precision, bool executing,
                   int16_t& error, TQlbVariant& result);
// The text read as a date and time; null when it is none (executing: 137
// with the text).
void FnDateTimeVal(TQlbRoutineHost& host, std::u16string_view text, bool executing, int16_t& error,
                   TQlbVariant& result);
// Executing: the Date (137 "y-m-d" when invalid, the result left as it
// was); else today.
void FnMakeDate(TQlbRoutineHost& host, bool executing, int16_t& error, TQlbVariant& result, int64_t year,
                int64_t month, int64_t day);
// Executing: the Time (140 "h:n:s.ms" when invalid, the result left as it
// was); else midnight.
void FnMakeTime(TQlbRoutineHost& host, bool executing, int16_t& error, TQlbVariant& result, int64_t hour,
                int64_t minute, int64_t second, int64_t millisecond);
// Both into a DateTime; else today at midnight.
void FnMakeDateTime(TQlbRoutineHost& host, bool executing, int16_t& error, TQlbVariant& result,
                    int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                    int64_t millisecond);
// Today's Date, the Time of day now, and both as a DateTime.
void FnToday(TQlbVariant& result);
void FnNow(TQlbVariant& result);
void FnCurrentTimeStamp(TQlbVariant& result);

// ---- Numeric and string-search routines of the built-in functions (202, 206).

// The numeric and string-search routines behind the handlers
// (QlbBuiltins_numeric.cpp, QlbBuiltins_search.cpp; conventions as for the
// dates).
double FnAbs(double x);
double FnSin(double x);
double FnCos(double x);
double FnArctan(double x);
// 0.0 for a value not above 0 or a failing computation (executing: 43).
double FnLog(double value, bool executing, int16_t& error);
// 0.0 on overflow (executing: 43).
double FnExp(double x, bool executing, int16_t& error);
// 0.0 for a value below 0 (executing: 43).
double FnSqrt(double value, bool executing, int16_t& error);
// The exact integral value next to x, as Real.
double FnCeil(double x);
double FnFloor(double x);
// 0 <= r < high from the script generator; 0 when high is not above 0.
int64_t FnRandom(int64_t high);
// Reseeds the script generator, so that a run of Random repeats.
void SeedRandom(uint64_t seed);
// One character of code (code mod 65,535) taken as a 16-bit unit.
std::u16string FnChr(int64_t code);
// The integral part of the number (clamped to 32 bits) as digit words.
std::u16string FnDigitStr(double number);
// 1-based position of sub in s, 0 when none.
int64_t FnPos(std::u16string_view sub, std::u16string_view s);
// Occurrences of part in s, overlapping ones counted.
int64_t FnScan(std::u16string_view part, std::u16string_view s);
// The whole without the part when the whole starts with it.
std::u16string FnSubPath(std::u16string_view whole, std::u16string_view part);
// Leading / trailing copies of c's first character removed (a blank when
// c is empty).
std::u16string FnLTrim(std::u16string_view s, std::u16string_view c);
std::u16string FnRTrim(std::u16string_view s, std::u16string_view c);

// ---- String, number and system routines of the built-in functions, shared
// with SQL's function nodes. `executing` is false while code is only checked:
// nothing that could fail is looked at and nothing is touched. `error`
// receives a positive message number (and the host's or solver's error text
// its detail) unless it holds one already; it is never cleared.

std::u16string FnUpper(std::u16string_view text);
std::u16string FnLower(std::u16string_view text);
int64_t FnLength(std::u16string_view text);
// The text read as a literal, then as a Real; null on a failure.
void FnRealVal(TQlbRoutineHost& host, std::u16string_view text, bool executing, int16_t& error, TQlbVariant& result);
// Precision 1 or more: decimals, half up; otherwise the nearest integer,
// halves to even.
double FnRound(double number, int64_t precision);
std::u16string FnNTimes(std::u16string_view text, int64_t count);
std::u16string FnExchange(std::u16string_view text, std::u16string_view from, std::u16string_view to);
// Null gives the empty text; `relation` and `column` name an enumeration
// column whose value names an Integer stands for (none: nullptr).
void FnStr(TQlbRoutineHost& host, const TQlbVariant& value, int64_t width, int64_t precision, char16_t thousands,
           char16_t fill, char16_t decimal, int16_t& error, TQlbVariant& result,
           const class TQlbRelation* relation = nullptr, uint16_t column = 0);
std::u16string FnLeftStr(std::u16string_view text, int64_t count);
std::u16string FnRightStr(std::u16string_view text, int64_t count);
std::u16string FnFillStr(std::u16string_view text, std::u16string_view pattern, int64_t length);
std::u16string FnHexStr(int64_t value, int64_t digits);
std::u16string FnNewGuid(bool executing);
// The source as text lines: a String array variable (`arrayVariable`
// nonzero), else the named text file, else the memo text. The runner's
// result, 0 when not executing; without a runner error 135.
int64_t FnExecProg(TQlbCoreSolver& solver, uint16_t arrayVariable, std::u16string_view fileName,
                   std::string_view memoText, bool executing, int16_t& error);

// ---- Runtime support routines.

// Bit array operations on variable `a`: "L" save to slot b, "M" load from
// slot b, "N" count, "D" and, "F" and not, "G" or with the Bit array
// variable b. The set bits of a afterwards; -44 when a (or a b that must be
// one) is not a Bit array.
int32_t LinkSetOperation(TQlbVariables& variables, char operation, uint16_t a, int64_t b);
// The file's size; -1 when it is not found. "RAMTEXT" in any letter case is
// the memory text's length.
int64_t FileSizeOf(std::string_view name);
// American Soundex, length 4, of the text in the ANSI code page.
std::u16string SoundexCode(std::u16string_view text);
bool SoundexEqual(std::u16string_view a, std::u16string_view b);
// The key of a waiting keyboard message as a one-character text when it is
// wanted (an empty `wanted` takes any key), else empty. The host may install
// a hook that polls its keyboard; without one no key is ever waiting.
using TQlbPollKeyHook = std::function<std::u16string(std::u16string_view wanted)>;
void SetPollKeyHook(TQlbPollKeyHook hook);
std::u16string PollKey(std::u16string_view wanted);
// The pending result of the last file operation, taken and reset: 0 none,
// 1 access denied, 2 any other failure.
int64_t FileAccessResult();
// Leaves a file operation's system error code pending (0: none).
void SetFileAccessError(int32_t code);
// The directory operations of the language: codes as the functions return
// them.
int16_t ScriptChDir(std::string_view name);
int16_t ScriptMakeDir(std::string_view name);
int16_t ScriptRemDir(std::string_view name);

// What one evaluation of stored code that its session does not trust may
// spend: interpreter steps (a text search charges one per
// kSearchPositionsPerStep places it tries), bytes of the texts its functions
// build, and wall time (the session's StoredCodeSteps, StoredCodeBytes and
// StoredCodeMilliseconds). The outermost stored run of a thread starts one;
// nested runs, and the SQL functions a stored SQL calculation calls, draw
// from it. Going over raises kMsgStoredCodeBudget.
class TStoredCodeBudget {
 public:
  // Nothing starts without a session, when the session trusts stored code,
  // or while a budget runs.
  explicit TStoredCodeBudget(const TQlbServices* services);
  ~TStoredCodeBudget();
  TStoredCodeBudget(const TStoredCodeBudget&) = delete;
  TStoredCodeBudget& operator=(const TStoredCodeBudget&) = delete;

  static constexpr int64_t kSearchPositionsPerStep = 256;

  static void ChargeStep();
  // Before a text of that many UTF-16 characters is built.
  static void ChargeText(int64_t characters);

 private:
  static void ChargeSearch(int64_t positions);
  void CheckClock();

  bool owner_ = false;
  int64_t steps_ = 0;
  int64_t bytes_ = 0;
  int64_t positions_ = 0;
  int64_t stepLimit_ = 0;
  int64_t byteLimit_ = 0;
  int64_t milliseconds_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  TQlbSearchCharge wasCharge_ = nullptr;
};

// Marks the solver's runs as stored code of the table in `slot` until it
// goes, with an evaluation budget when the session does not trust it.
class TStoredCodeScope {
 public:
  TStoredCodeScope(TQlbCoreSolver& solver, uint16_t slot);
  ~TStoredCodeScope();
  TStoredCodeScope(const TStoredCodeScope&) = delete;
  TStoredCodeScope& operator=(const TStoredCodeScope&) = delete;

 private:
  TQlbCoreSolver& solver_;
  bool wasStored_;
  uint16_t wasSlot_;
  TStoredCodeBudget budget_;
};

// Lets a record image stand in for the current record of an accessor while
// code from a table file runs; the accessor's record and the solver's trust
// state come back however the run ends.
class TRecordStandIn {
 public:
  TRecordStandIn(TQlbCoreSolver& solver, TQlbAccessor& accessor, const uint8_t* record);
  ~TRecordStandIn();
  TRecordStandIn(const TRecordStandIn&) = delete;
  TRecordStandIn& operator=(const TRecordStandIn&) = delete;

 private:
  uint8_t* current_;
  std::vector<uint8_t> saved_;
  TStoredCodeScope stored_;
};

// Registers the script class "Exception"; the script module's counted start
// calls it, its last stop calls StopSolverModule, which removes it.
void StartSolverModule();
void StopSolverModule();
// Installs the solver maker and the engine language's calculations and
// conditions of tables (kind 0, below) into the engine.
void InstallSolverServices(TQlbEngine& engine);

// The table whose record an assignment target of code names: "E" and a slot
// (the list starts at position 4), a column reference (185) or a link path
// (254, the context's current slot), both starting at position 1. 0 and 0 for
// anything else.
uint16_t TableOfColumnReference(TQlbDbContext& context, std::string_view code, int32_t& firstItem);

// ---- The "Exception" script class.

// Global 10 holds the "Exception" object of the session's solver.
constexpr uint16_t kGlobalError = 10;
// The members, in the class's order.
enum : uint16_t { kExceptionNumber = 1, kExceptionDescription = 2, kExceptionMessage = 3 };

class TExceptionObjectClass final : public TEasyObjectClass {
 public:
  using TEasyObjectClass::TEasyObjectClass;
  std::unique_ptr<TEasyObject> CreateObject(uint16_t contextIndex, TEasyType classId) const override;
};

// The last error the engine language saw: its number (0: none) and its
// description.
class TErrorEasyObject final : public TEasyObject {
 public:
  using TEasyObject::TEasyObject;
  // Reads a member into the result slot (the stack's first entry); a member
  // number outside 1..3 leaves it as it is. Always 0.
  TQlbResult InvokeMember(TUserStackBuilder& stack, uint16_t member, TQlbVariant& value, uint8_t flag) override;

  int16_t Number = 0;
  std::u16string Description;
};

void ClearErrorObject(TErrorEasyObject& object);
// The text is cut to 255 characters.
void SetErrorObject(TErrorEasyObject& object, int16_t number, std::string_view text);

// Registers the class as "Exception".
void RegisterExceptionClass();
// Creates global 10, "Error", holding a new object of the class (the
// predefined globals 1..9 first when the store has none).
void CreateErrorGlobal(TQlbCoreSolver& solver, TQlbVariables& variables);

// ---- Calculations and conditions of tables written in the engine language
// (kind 0 of the tables' registries): calculated columns, defaults and check
// constraints. They compile their text with the session's compiler and run
// the code on the session's solver, against the relation list the solver
// works on. The solver module's start registers the two creators.

// An expression bound to a relation slot: run in full evaluation with strict
// arithmetic, so the built-in routines execute and "as" converts.
class TQlbTplCalculation final : public TQlbContextCalculation {
 public:
  using TQlbContextCalculation::TQlbContextCalculation;

  bool IsSql() override { return false; }
  void Unprepare() override;
  // The solver's relation list: a substituted one while it is set.
  TQlbDbContext* GetContext() override;
  // Compiles for the context's current slot and runs the code once in check
  // mode; raises EQlbEngine for a compile error or a run error.
  void Compile(TQlbDbContext& context) override;
  void EvaluateIn(TQlbDbContext& context, TQlbVariant& value) override;

  std::string Code;  // empty while not compiled
};

// A condition bound to a relation slot; its verdict is the full evaluation's,
// an undecided one counting as false.
class TQlbTplCondition final : public TQlbContextCondition {
 public:
  using TQlbContextCondition::TQlbContextCondition;

  bool IsSql() override { return false; }
  // The copy keeps services, text and slot with the code, so it can be
  // tested at once.
  std::unique_ptr<TQlbCondition> Clone() override;
  // Drops the code and the slot: the next Prepare compiles again.
  void Unprepare() override;
  TQlbDbContext* GetContext() override;
  void Compile(TQlbDbContext& context) override;
  bool EvaluateIn(TQlbDbContext& context) override;

  std::string Code;  // empty while not compiled; the evaluator may add skip markers
};

std::unique_ptr<TQlbCalculation> CreateTplCalculation(TQlbServices* services, std::u16string_view text);
std::unique_ptr<TQlbCondition> CreateTplCondition(TQlbServices* services, std::u16string_view text);

}  // namespace qlb
