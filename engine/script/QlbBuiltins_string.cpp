// The string and system functions (category 201): each reads its one text,
// which stands as the result until the function gives its own. The functions
// that reach files, folders, the host or the CGI output give 0 until they
// act, which they do only when evaluating.
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbVariant.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCoreSolver.h"
#include "tables/QlbDbContext.h"

namespace qlb::builtins {

namespace {

using TSolver = TQlbCoreSolver;

constexpr size_t kShortText = 255;

// The text and ")"; false when the call ends there.
bool ReadText(TQlbBuiltinCall& call, std::u16string& text) {
  TSolver& s = call.Solver;
  if (!s.ReadFirstStringToResult(call.P)) return false;
  s.CloseArguments();
  if (s.HasError()) return false;
  text = call.P.Result.Text;
  return true;
}

// The text of a function with effects: the result 0, and true when the
// function acts.
bool ReadTextToAct(TQlbBuiltinCall& call, std::u16string& text) {
  if (!ReadText(call, text)) return false;
  QlbVarSetInteger(call.P.Result, false, 0);
  return call.Solver.Frame().Evaluate;
}


// The text as the operating system gets it: ANSI, cut to a counted string.
std::string ShortAnsi(std::u16string_view text) { return WideToAnsi(text.substr(0, kShortText)); }

// Val and ValStr: the text compiled as an expression and run nested in the
// current run. False when the value is not there (empty text, only checked,
// an error).
bool EvaluateText(TSolver& solver, std::u16string_view text, TQlbVariant& value) {
  if (text.empty() || !solver.Frame().Evaluate) return false;
  TQlbDbContext& relations = solver.GetRelations();
  const auto slot = static_cast<uint16_t>(relations.CurrentSlot());
  std::string code;
  TQlbRelationSet used{};
  const TQlbResult compiled = solver.Services().Coder()->CompileCondition(0, slot, code, used, text);
  int16_t error = static_cast<int16_t>(-compiled);
  if (compiled >= 0) {
    int32_t position = 1;
    uint16_t level = 0;
    error = solver.Execute(slot, code, position, solver.CurrentMode, value, level, solver.Frame().ObjectHandle);
    solver.RaiseLevel(level);
  }
  if (error > 0) {
    solver.Fail(error, AnsiToWide(solver.Services().ErrorDetail()));
    return false;
  }
  if (error < 0 && solver.CurrentError == 0) solver.CurrentError = error;
  return true;
}

// CgiWrite (0), CgiWriteLn (1) and CgiWriteHtm (2).
void WriteCgi(TQlbBuiltinCall& call, int kind) {
  std::u16string text;
  if (!ReadTextToAct(call, text)) return;
  call.Solver.WriteCgiText(kind, text);
  if (call.Solver.HasError()) return;
  SetInteger(call, FileAccessResult());
}

// A folder function of the ANSI name.
void OnFolder(TQlbBuiltinCall& call, int16_t (*routine)(std::string_view)) {
  std::u16string text;
  if (ReadTextToAct(call, text)) SetInteger(call, routine(WideToAnsi(text)));
}

// A host hook of the text; an unassigned one is not called.
void OnHook(TQlbBuiltinCall& call, const std::function<int16_t(std::string_view)>& hook, bool shortText) {
  std::u16string text;
  if (ReadTextToAct(call, text) && hook) SetInteger(call, hook(shortText ? ShortAnsi(text) : WideToAnsi(text)));
}

}  // namespace

void Soundex(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text)) SetString(call, SoundexCode(text));
}

void Upper(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text)) SetString(call, FnUpper(text));
}

void Lower(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text)) SetString(call, FnLower(text));
}

void Length(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text)) SetInteger(call, FnLength(text));
}

void Swap(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  WideSwapAtCaret(text);
  SetString(call, text);
}

void Asc(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text)) SetInteger(call, text.empty() ? 0 : int64_t{text[0]});
}

void GetEnv(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  SetString(call, call.Solver.Frame().Evaluate ? call.Solver.GetEnvironmentText(text) : std::u16string());
}

void Val(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  TQlbVariant value;
  if (EvaluateText(call.Solver, text, value)) {
    call.P.Result = value;
  } else {
    SetReal(call, 0.0);
  }
}

void ValStr(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  TQlbVariant value;
  const bool got = EvaluateText(call.Solver, text, value);
  SetString(call, got ? AnsiToWide(QlbVarToText(value)) : std::u16string());
}

void RealVal(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  TSolver& s = call.Solver;
  FnRealVal(s, text, s.Frame().Evaluate, s.CurrentError, call.P.Result);
  if (call.P.Result.Tag == etNothing) SetReal(call, 0.0);
}

void OemToAnsi(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  OemToAnsiWide(text);
  SetString(call, text);
}

void AnsiToOem(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  AnsiToOemWide(text);
  SetString(call, text);
}

void TestKeys(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text) && call.Solver.Frame().Evaluate) SetString(call, PollKey(text));
}

void TestLn(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  std::u16string trimmed(TrimWideSpaces(text));
  if (!trimmed.empty()) trimmed += u"\r\n";
  SetString(call, trimmed);
}

void GetSize(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadText(call, text)) return;
  // Code from a table file learns no size, not even while it is checked.
  SetInteger(call, call.Solver.StoredCodeRefused() ? -1 : FileSizeOf(ShortAnsi(text)));
}

void CgiGetParam(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadText(call, text)) SetString(call, call.Solver.GetCgiParameterText(text));
}

void DelFile(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadTextToAct(call, text)) SetInteger(call, DeleteFileIO(ShortAnsi(text)));
}

void IsFile(TQlbBuiltinCall& call) {
  std::u16string text;
  if (ReadTextToAct(call, text)) SetInteger(call, IsExistingFile(WideToAnsi(text)) ? 1 : 0);
}

void MakeDir(TQlbBuiltinCall& call) { OnFolder(call, &ScriptMakeDir); }
void ChDir(TQlbBuiltinCall& call) { OnFolder(call, &ScriptChDir); }
void RemDir(TQlbBuiltinCall& call) { OnFolder(call, &ScriptRemDir); }

void SetPara(TQlbBuiltinCall& call) {
  std::u16string text;
  if (!ReadTextToAct(call, text) || !call.Solver.SetParaHook) return;
  int32_t flag = 1;
  call.Solver.SetParaHook(0, 0, WideToAnsi(text), flag, 0);
}

void GetPara(TQlbBuiltinCall& call) { OnHook(call, call.Solver.GetParaHook, true); }
void Compile(TQlbBuiltinCall& call) { OnHook(call, call.Solver.CompileHook, false); }
void InitFont(TQlbBuiltinCall& call) { OnHook(call, call.Solver.InitFontHook, false); }

void CgiWrite(TQlbBuiltinCall& call) { WriteCgi(call, 0); }
void CgiWriteLn(TQlbBuiltinCall& call) { WriteCgi(call, 1); }
void CgiWriteHtm(TQlbBuiltinCall& call) { WriteCgi(call, 2); }

void StringWithoutRow(TQlbBuiltinCall& call) {
  std::u16string text;
  ReadText(call, text);
}

}  // namespace qlb::builtins
