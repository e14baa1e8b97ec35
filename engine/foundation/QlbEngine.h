// The engine object: what the layers above this one provide to the layers
// below, in one table of calls. A lower layer may not include an upper one, yet
// tables create the script language's and SQL's calculations, a session makes
// its compiler and interpreter, the script language runs SQL's joined scans
// and the exchange's dBase conversions, and SQL copies rows through the API's
// cursors. Each layer installs its own calls into the engine it is given
// (InstallScriptServices, InstallSqlServices, InstallExchangeServices,
// InstallApiServices); the lower layers reach them through the session's
// services, which carry their engine. An empty call means the layer is not
// part of the program: its users report error 135 or use a stand-in.
//
// The engine also owns its session registry and, through parts the upper
// layers define, their tables (the API's cursors and statements).
//
// The process has one default engine, which the modules' starts fill and the
// API's global entries use; a test may make an engine of its own and give it
// to its sessions.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbSession.h"

namespace qlb {

class IQlbJoinedRows;
class IQlbVariables;
class TExternalCalls;
class TQlbCalculation;
class TQlbCoder;
class TQlbCondition;
class TQlbEngine;
class TQlbLocalSession;
class TQlbServices;
class TQlbSolver;
class TQlbSorter;
class TQlbStack;

// The two languages of calculations and conditions of tables.
using TQlbExpressionKind = uint8_t;
enum : TQlbExpressionKind { kExpressionEngine = 0, kExpressionSql = 1 };
constexpr int kExpressionKindCount = 2;

// ---- The script language's calls.
// A session's variable store on its stack and sorter.
using TQlbVariablesMaker = std::unique_ptr<IQlbVariables> (*)(TQlbStack* stack, TQlbSorter* sorter);
// A session's compiler; without one the session's coder is a stand-in.
using TQlbCoderMaker = std::unique_ptr<TQlbCoder> (*)(TQlbEngine& engine, uint16_t sessionNumber);
// A session's interpreter, tied to the session's variable store; without one
// the session's solver is a stand-in.
using TQlbSolverMaker = std::unique_ptr<TQlbSolver> (*)(TQlbServices& services);
// A session's table of external procedures; without one the table is empty.
using TExternalCallsMaker = std::unique_ptr<TExternalCalls> (*)();

// ---- The calculations and conditions of tables, one creator per language.
using TQlbCalculationCreator = std::unique_ptr<TQlbCalculation> (*)(TQlbServices* services,
                                                                    std::u16string_view text);
using TQlbConditionCreator = std::unique_ptr<TQlbCondition> (*)(TQlbServices* services, std::u16string_view text);

// ---- SQL's call: the rows of a join as the script language's joined scan
// walks them.
using TQlbJoinedRowsMaker = std::unique_ptr<IQlbJoinedRows> (*)(TQlbLocalSession& session);

// ---- The exchange's calls: the dBase conversions of DatToDbf and DbfToDat.
// Writes the table of the session to the dBase file (columnCount 0: every
// column): 0, or a positive engine message number recorded in the session.
using TQlbDBaseExport = int16_t (*)(TQlbLocalSession& session, const std::string& tableName,
                                    const std::string& dbaseFile, int32_t columnCount);
// Creates the table from the dBase file: 0 or a recorded positive number.
using TQlbDBaseImport = int16_t (*)(TQlbLocalSession& session, const std::string& dbaseFile,
                                    const std::string& tableName);

// ---- The API's call: the row copy of INSERT ... SELECT. Appends every row of
// the source relation to the target: target column i (1-based) takes the
// value of source column columnMap[i - 1], none when that is 0. The rows
// appended, or a negative result with the error recorded.
using TQlbRowCopy = int32_t (*)(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                                const std::vector<int32_t>& columnMap);

// One call of the table. Installed before the sessions that use it start, but
// read from any session's thread, so an atomic pointer.
template <class TFunction>
class TQlbEngineCall {
 public:
  // nullptr withdraws the call.
  void Install(TFunction function) { function_.store(function, std::memory_order_release); }
  TFunction Get() const { return function_.load(std::memory_order_acquire); }

 private:
  std::atomic<TFunction> function_{nullptr};
};

struct TQlbEngineCalls {
  // Installed by the script language.
  TQlbEngineCall<TQlbVariablesMaker> MakeVariables;
  TQlbEngineCall<TQlbCoderMaker> MakeCoder;
  TQlbEngineCall<TQlbSolverMaker> MakeSolver;
  TQlbEngineCall<TExternalCallsMaker> MakeExternalCalls;
  // By kind: the script language installs kind 0, SQL kind 1.
  std::array<TQlbEngineCall<TQlbCalculationCreator>, kExpressionKindCount> CalculationKinds;
  std::array<TQlbEngineCall<TQlbConditionCreator>, kExpressionKindCount> ConditionKinds;
  // Installed by SQL.
  TQlbEngineCall<TQlbJoinedRowsMaker> MakeJoinedRows;
  // Installed by the exchange.
  TQlbEngineCall<TQlbDBaseExport> ExportDBase;
  TQlbEngineCall<TQlbDBaseImport> ImportDBase;
  // Installed by the API.
  TQlbEngineCall<TQlbRowCopy> CopyRows;
};

// What an upper layer keeps for each engine, which this layer cannot name:
// made on the first ask, freed with the engine before its sessions.
class TQlbEnginePart {
 public:
  virtual ~TQlbEnginePart() = default;
};

// One part a kind. A later kind is freed first: statements before cursors.
enum class TQlbEnginePartKind : uint8_t { kCursorTable, kStatementList };
constexpr size_t kEnginePartKindCount = 2;

class TQlbEngine {
 public:
  TQlbEngine() = default;
  TQlbEngine(const TQlbEngine&) = delete;
  TQlbEngine& operator=(const TQlbEngine&) = delete;

  // The process's engine: never destroyed, since sessions still registered
  // when the program ends are disconnected after the static destructors. Its
  // sessions are disconnected at exit all the same (see SessionList).
  static TQlbEngine& Default();

  TQlbEngineCalls& Calls() { return calls_; }
  const TQlbEngineCalls& Calls() const { return calls_; }

  TSessionList& Sessions() { return sessions_; }

  // The part of the kind, made by TPart's default constructor on the first
  // ask; every ask of a kind must name the same TPart.
  template <class TPart>
  TPart& Part(TQlbEnginePartKind kind) {
    return static_cast<TPart&>(
        PartOf(kind, []() -> std::unique_ptr<TQlbEnginePart> { return std::make_unique<TPart>(); }));
  }

 private:
  TQlbEnginePart& PartOf(TQlbEnginePartKind kind, std::unique_ptr<TQlbEnginePart> (*make)());

  // In this order: the parts go before the sessions they refer to, and the
  // sessions before the calls their closing may use.
  TQlbEngineCalls calls_;
  TSessionList sessions_;
  std::array<std::once_flag, kEnginePartKindCount> partsMade_;
  std::array<std::unique_ptr<TQlbEnginePart>, kEnginePartKindCount> parts_;
};

// ---- The default engine's session registry.
// Its first use also arranges for the sessions still registered at exit to
// be disconnected then.
TSessionList& SessionList();
bool SessionExists(int32_t number);
std::shared_ptr<TQlbSession> GetSession(int32_t number);
bool SessionConnected(int32_t number);

}  // namespace qlb
