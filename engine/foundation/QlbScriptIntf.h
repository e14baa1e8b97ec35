// The faces of the script language that the foundation holds before the
// language itself exists: the compiler and interpreter bases that a session's
// services own and reach through virtual operations, and the variable store
// and external-call table that the services create. The script subsystem
// derives the real compiler and interpreter from these bases and fills in the
// two stand-ins; nothing here does any work of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/QlbSort.h"
#include "foundation/QlbStack.h"

namespace qlb {

// The compiler of the engine language (one per session with an open database).
class TQlbCoder {
 public:
  TQlbCoder() = default;
  virtual ~TQlbCoder() = default;
  TQlbCoder(const TQlbCoder&) = delete;
  TQlbCoder& operator=(const TQlbCoder&) = delete;
};

// The interpreter of the engine language; it is also the session's error
// handler, told about every error recorded with a context.
class TQlbSolver {
 public:
  TQlbSolver() = default;
  virtual ~TQlbSolver() = default;
  TQlbSolver(const TQlbSolver&) = delete;
  TQlbSolver& operator=(const TQlbSolver&) = delete;

  // Hands an engine error (a message number; 0 clears, 9999 takes the
  // session's recorded error) with its detail of at most 255 characters to the
  // script's error variables. Raises nothing.
  virtual void RaiseError(int16_t code, std::string_view detail) = 0;
};

// The variable store of a session, made on the session's stack and sorter.
// Until the script language provides it, it holds nothing.
class TQlbVariables {
 public:
  TQlbVariables(TQlbStack* stack, TQlbSorter* sorter) : stack_(stack), sorter_(sorter) {}
  TQlbVariables(const TQlbVariables&) = delete;
  TQlbVariables& operator=(const TQlbVariables&) = delete;

  TQlbStack* Stack() const { return stack_; }
  TQlbSorter* Sorter() const { return sorter_; }

 private:
  TQlbStack* stack_;    // not owned
  TQlbSorter* sorter_;  // not owned
};

// The table of external procedures that the engine language may call. Until
// the script language provides it, it knows no procedure.
class TExternalCalls {
 public:
  TExternalCalls() = default;
  TExternalCalls(const TExternalCalls&) = delete;
  TExternalCalls& operator=(const TExternalCalls&) = delete;
};

}  // namespace qlb
