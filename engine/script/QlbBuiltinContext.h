// What a built-in of the value form may use besides its arguments, and what
// the routines it shares with SQL's function nodes may use. The solver
// provides the first for each call (QlbCoreSolver_primary.cpp); SQL wraps
// its solver for the second. Neither hands out the interpreter: a value
// handler reads no code and sees no variable, frame or code position.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbVariant.h"

namespace qlb {

class TQlbAccessor;
class TQlbLocalSession;
class TQlbServices;
struct TQlbTextOwner;

// The settings and the error text of the routines shared by the built-ins
// and SQL: where a failure's detail goes (with the error word the routine
// set), and which values convert, and how, under the arithmetic setting.
class TQlbRoutineHost {
 public:
  virtual void SetErrorText(std::u16string_view detail) = 0;
  virtual bool StrictArithmetic() const = 0;
  virtual bool TypesCompatible(TEasyType wanted, TEasyType given, bool strict) = 0;
  virtual TQlbResult ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                                      bool strict) = 0;

 protected:
  TQlbRoutineHost() = default;
  ~TQlbRoutineHost() = default;
  TQlbRoutineHost(const TQlbRoutineHost&) = default;
  TQlbRoutineHost& operator=(const TQlbRoutineHost&) = default;
};

// The routine host of a solver: SQL's, and the code form's.
class TQlbSolverRoutines final : public TQlbRoutineHost {
 public:
  explicit TQlbSolverRoutines(TQlbSolver& solver) : solver_(solver) {}
  void SetErrorText(std::u16string_view detail) override { solver_.SetErrorText(detail); }
  bool StrictArithmetic() const override { return solver_.StrictArithmetic(); }
  bool TypesCompatible(TEasyType wanted, TEasyType given, bool strict) override {
    return solver_.TypesCompatible(wanted, given, strict);
  }
  TQlbResult ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                              bool strict) override {
    return solver_.ConvertEasyValue(destination, source, target, strict);
  }

 private:
  TQlbSolver& solver_;
};

// The host's hooks a built-in calls with one text.
enum class TQlbTextHook : uint8_t { kGetPara, kCompile, kInitFont };
using TQlbTextHookFunction = std::function<int16_t(std::string_view text)>;

// The services of the run that called a value built-in.
class TQlbBuiltinContext : public TQlbRoutineHost {
 public:
  // ---- The run's error word: a positive message number stops the run, a
  // negative one marks a value that is not constant.
  virtual void Fail(int16_t error, std::u16string_view detail) = 0;
  virtual int16_t& ErrorWord() = 0;

  // ---- The session: its tables and services, and the owner of the text
  // files its scripts open.
  virtual TQlbLocalSession& Session() = 0;
  virtual TQlbServices& Services() = 0;
  virtual TQlbTextOwner TextOwner() = 0;

  // ---- The tables of the run: the current slot, and a slot's accessor
  // (null when the slot holds none).
  virtual int32_t CurrentSlot() = 0;
  virtual bool IsSlotOpen(uint16_t slot) = 0;
  virtual TQlbAccessor* AccessorOf(uint16_t slot) = 0;

  // ---- The run: whether it wants the full value, its stop, a value drawn
  // by chance (never constant, read at table level 1), the text run as an
  // expression nested in it (0, a positive error or -1 for a value that is
  // not constant), a new script object, and whether it runs code stored in
  // a table file.
  virtual bool FullEvaluation() = 0;
  virtual void SetHalted(bool halted) = 0;
  virtual void MarkChance() = 0;
  virtual int16_t EvaluateText(std::u16string_view text, TQlbVariant& value) = 0;
  virtual uint16_t CreateObject(TEasyType classId) = 0;
  virtual bool StoredCodeRefused() = 0;

  // ---- The host: environment and CGI texts, the CGI output, its hooks
  // (an unassigned one is empty; SetPara's gives false when there is none).
  virtual std::u16string EnvironmentText(std::u16string_view name) = 0;
  virtual std::u16string CgiParameterText(std::u16string_view name) = 0;
  virtual void WriteCgiText(int kind, std::u16string_view text) = 0;
  virtual const TQlbTextHookFunction& TextHook(TQlbTextHook hook) = 0;
  virtual bool SetPara(std::string_view text) = 0;

 protected:
  TQlbBuiltinContext() = default;
  ~TQlbBuiltinContext() = default;
  TQlbBuiltinContext(const TQlbBuiltinContext&) = default;
  TQlbBuiltinContext& operator=(const TQlbBuiltinContext&) = default;
};

}  // namespace qlb
