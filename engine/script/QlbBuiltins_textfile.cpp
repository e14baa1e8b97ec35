// The text-file functions (category 204): the arguments are read here, the
// files are QlbText's. Reset, Rewrite and TAppend report their own errors;
// the others the handle's name taken after the operation.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbText.h"

namespace qlb::builtins {

namespace {

using TSolver = TQlbCoreSolver;

void FailForHandle(TSolver& s, int16_t error, int64_t handle) {
  if (error > 0) s.Fail(error, ScriptTextFileName(handle));
}

// Reset, Rewrite, TAppend: the file of the name opened in the call's mode.
void Open(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  std::u16string name;
  if (!s.ReadStringParam(call.P, kCodeOpenParen, true, u"", name)) return;
  s.CloseArguments();
  if (s.HasError()) return;
  QlbVarSetInteger(call.P.Result, false, 0);
  if (!s.Frame().Evaluate) return;
  int16_t error = 0;
  const uint16_t opened = OpenScriptTextFile(name, call.Number, error);
  if (error > 0) {
    s.Fail(error, name);
    return;
  }
  QlbVarSetInteger(call.P.Result, false, opened);
}

// Read and ReadLn: the handle and the count of characters.
void ReadFrom(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  int64_t handle = 0;
  int64_t count = 1;
  if (!s.ReadIntegerParam(call.P, kCodeOpenParen, true, 0, handle) ||
      !s.ReadIntegerParam(call.P, kCodeComma, false, 1, count)) {
    return;
  }
  s.CloseArguments();
  if (s.HasError()) return;
  QlbVarSetString(call.P.Result, u"", false);
  if (!s.Frame().Evaluate) return;
  std::u16string text;
  // Counts beyond the 32-bit range ask for more than any text holds.
  const auto count32 = static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
  int16_t error = 0;
  ReadScriptTextFile(call.Number, text, count32, error, handle);
  QlbVarSetString(call.P.Result, text, false);
  FailForHandle(s, error, handle);
}

// Write and Writeln: the handle and the text.
void WriteTo(TQlbBuiltinCall& call, bool line) {
  TSolver& s = call.Solver;
  int64_t handle = 0;
  std::u16string text;
  if (!s.ReadIntegerParam(call.P, kCodeOpenParen, true, 0, handle) ||
      !s.ReadStringParam(call.P, kCodeComma, true, u"", text)) {
    return;
  }
  s.CloseArguments();
  if (s.HasError()) return;
  QlbVarSetString(call.P.Result, u"", false);
  if (!s.Frame().Evaluate) return;
  int16_t error = 0;
  if (line) {
    WriteLnScriptTextFile(text, error, handle);
  } else {
    WriteScriptTextFile(text, error, handle);
  }
  FailForHandle(s, error, handle);
}

// EoT and Close: the handle alone; 0 until they act.
bool ReadHandleToAct(TQlbBuiltinCall& call, int64_t& handle) {
  TSolver& s = call.Solver;
  if (!s.ReadIntegerParam(call.P, kCodeOpenParen, true, 0, handle)) return false;
  s.CloseArguments();
  if (s.HasError()) return false;
  QlbVarSetInteger(call.P.Result, false, 0);
  return s.Frame().Evaluate;
}

}  // namespace

void Reset(TQlbBuiltinCall& call) { Open(call); }
void Rewrite(TQlbBuiltinCall& call) { Open(call); }
void TAppend(TQlbBuiltinCall& call) { Open(call); }
void Read(TQlbBuiltinCall& call) { ReadFrom(call); }
void ReadLn(TQlbBuiltinCall& call) { ReadFrom(call); }
void Write(TQlbBuiltinCall& call) { WriteTo(call, false); }
void Writeln(TQlbBuiltinCall& call) { WriteTo(call, true); }

void EoT(TQlbBuiltinCall& call) {
  int64_t handle = 0;
  if (!ReadHandleToAct(call, handle)) return;
  int16_t error = 0;
  QlbVarSetInteger(call.P.Result, false, EndOfScriptTextFile(error, handle) ? 1 : 0);
  FailForHandle(call.Solver, error, handle);
}

void Close(TQlbBuiltinCall& call) {
  int64_t handle = 0;
  if (!ReadHandleToAct(call, handle)) return;
  int16_t error = 0;
  CloseScriptTextFile(error, handle);
  FailForHandle(call.Solver, error, handle);
}

void TextFileWithoutRow(TQlbBuiltinCall& call) {
  call.Solver.Fail(kMsgTokenNotAllowed, std::u16string(1, static_cast<char16_t>(call.Number)));
}

}  // namespace qlb::builtins
