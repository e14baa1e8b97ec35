// The string and system functions (category 201): each gets its one text,
// which is the value of the call where the function gives none (and of a
// call that fails after the text). The functions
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
#include "script/QlbBuiltinContext.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

constexpr size_t kShortText = 255;

// A function with effects: the result 0, and true when the function acts.
bool Acts(TQlbValueCall& call) {
  SetInteger(call, 0);
  return call.Evaluate;
}

// The text as the operating system gets it: ANSI, cut to a counted string.
std::string ShortAnsi(std::u16string_view text) { return WideToAnsi(text.substr(0, kShortText)); }

// Val and ValStr: the text compiled as an expression and run nested in the
// current run. False when the value is not there (empty text, only checked,
// an error).
bool EvaluateText(TQlbValueCall& call, TQlbVariant& value) {
  const std::u16string_view text = call.Args.Text(0);
  if (text.empty() || !call.Evaluate) return false;
  const int16_t error = call.Context.EvaluateText(text, value);
  if (error > 0) {
    call.Fail(error, AnsiToWide(call.Context.Services().ErrorDetail()));
    return false;
  }
  if (error < 0 && call.Error() == 0) call.Error() = error;
  return true;
}

// CgiWrite (0), CgiWriteLn (1) and CgiWriteHtm (2).
void WriteCgi(TQlbValueCall& call, int kind) {
  if (!Acts(call)) return;
  call.Context.WriteCgiText(kind, call.Args.Text(0));
  if (call.Error() > 0) return;
  SetInteger(call, FileAccessResult());
}

// A folder function of the ANSI name.
void OnFolder(TQlbValueCall& call, int16_t (*routine)(std::string_view)) {
  if (Acts(call)) SetInteger(call, routine(WideToAnsi(call.Args.Text(0))));
}

// A host hook of the text; an unassigned one is not called.
void OnHook(TQlbValueCall& call, TQlbTextHook which, bool shortText) {
  const std::u16string_view text = call.Args.Text(0);
  const TQlbTextHookFunction& hook = call.Context.TextHook(which);
  if (Acts(call) && hook) SetInteger(call, hook(shortText ? ShortAnsi(text) : WideToAnsi(text)));
}

// A text converted in place.
void Converted(TQlbValueCall& call, void (*convert)(std::u16string&)) {
  std::u16string text(call.Args.Text(0));
  convert(text);
  SetString(call, text);
}

}  // namespace

void Soundex(TQlbValueCall& call) { SetString(call, SoundexCode(call.Args.Text(0))); }
void Upper(TQlbValueCall& call) { SetString(call, FnUpper(call.Args.Text(0))); }
void Lower(TQlbValueCall& call) { SetString(call, FnLower(call.Args.Text(0))); }
void Length(TQlbValueCall& call) { SetInteger(call, FnLength(call.Args.Text(0))); }
void Swap(TQlbValueCall& call) { Converted(call, &WideSwapAtCaret); }
void OemToAnsi(TQlbValueCall& call) { Converted(call, &OemToAnsiWide); }
void AnsiToOem(TQlbValueCall& call) { Converted(call, &AnsiToOemWide); }

void Asc(TQlbValueCall& call) {
  const std::u16string_view text = call.Args.Text(0);
  SetInteger(call, text.empty() ? 0 : int64_t{text[0]});
}

void GetEnv(TQlbValueCall& call) {
  SetString(call, call.Evaluate ? call.Context.EnvironmentText(call.Args.Text(0)) : std::u16string());
}

void Val(TQlbValueCall& call) {
  TQlbVariant value;
  if (EvaluateText(call, value)) {
    call.Result = value;
  } else {
    SetReal(call, 0.0);
  }
}

void ValStr(TQlbValueCall& call) {
  TQlbVariant value;
  const bool got = EvaluateText(call, value);
  SetString(call, got ? AnsiToWide(QlbVarToText(value)) : std::u16string());
}

void RealVal(TQlbValueCall& call) {
  SetString(call, call.Args.Text(0));
  FnRealVal(call.Context, call.Args.Text(0), call.Evaluate, call.Error(), call.Result);
  if (call.Result.Tag == etNothing) SetReal(call, 0.0);
}

void TestKeys(TQlbValueCall& call) {
  SetString(call, call.Evaluate ? PollKey(call.Args.Text(0)) : std::u16string(call.Args.Text(0)));
}

void TestLn(TQlbValueCall& call) {
  std::u16string trimmed(TrimWideSpaces(call.Args.Text(0)));
  if (!trimmed.empty()) trimmed += u"\r\n";
  SetString(call, trimmed);
}

void GetSize(TQlbValueCall& call) {
  // Code from a table file learns no size, not even while it is checked.
  SetInteger(call, call.Context.StoredCodeRefused() ? -1 : FileSizeOf(ShortAnsi(call.Args.Text(0))));
}

void CgiGetParam(TQlbValueCall& call) { SetString(call, call.Context.CgiParameterText(call.Args.Text(0))); }

void DelFile(TQlbValueCall& call) {
  if (Acts(call)) SetInteger(call, DeleteFileIO(ShortAnsi(call.Args.Text(0))));
}

void IsFile(TQlbValueCall& call) {
  if (Acts(call)) SetInteger(call, IsExistingFile(WideToAnsi(call.Args.Text(0))) ? 1 : 0);
}

void MakeDir(TQlbValueCall& call) { OnFolder(call, &ScriptMakeDir); }
void ChDir(TQlbValueCall& call) { OnFolder(call, &ScriptChDir); }
void RemDir(TQlbValueCall& call) { OnFolder(call, &ScriptRemDir); }

void SetPara(TQlbValueCall& call) {
  if (Acts(call)) call.Context.SetPara(WideToAnsi(call.Args.Text(0)));
}

void GetPara(TQlbValueCall& call) { OnHook(call, TQlbTextHook::kGetPara, true); }
void Compile(TQlbValueCall& call) { OnHook(call, TQlbTextHook::kCompile, false); }
void InitFont(TQlbValueCall& call) { OnHook(call, TQlbTextHook::kInitFont, false); }

void CgiWrite(TQlbValueCall& call) { WriteCgi(call, 0); }
void CgiWriteLn(TQlbValueCall& call) { WriteCgi(call, 1); }
void CgiWriteHtm(TQlbValueCall& call) { WriteCgi(call, 2); }

void StringWithoutRow(TQlbValueCall& call) { SetString(call, call.Args.Text(0)); }

}  // namespace qlb::builtins
