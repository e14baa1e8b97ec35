// The text-file functions (category 204): they get their arguments as
// values, the files are QlbText's. Reset, Rewrite and TAppend report their own errors;
// the others the handle's name taken after the operation.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbText.h"

namespace qlb::builtins {

namespace {

// A script's files are its session's: a handle another session or engine
// opened is refused.
TQlbTextOwner OwnerOf(TQlbValueCall& call) { return call.Context.TextOwner(); }

void FailForHandle(TQlbValueCall& call, int16_t error, int64_t handle) {
  if (error > 0) call.Fail(error, ScriptTextFileName(handle, OwnerOf(call)));
}

// Reset, Rewrite, TAppend: the file of the name opened in the call's mode.
void Open(TQlbValueCall& call) {
  SetInteger(call, 0);
  if (!call.Evaluate) return;
  const std::u16string_view name = call.Args.Text(0);
  int16_t error = 0;
  const uint16_t opened = OpenScriptTextFile(name, call.Number, error, OwnerOf(call));
  if (error > 0) {
    call.Fail(error, name);
    return;
  }
  SetInteger(call, opened);
}

// Read and ReadLn: the handle and the count of characters.
void ReadFrom(TQlbValueCall& call) {
  SetString(call, u"");
  if (!call.Evaluate) return;
  const int64_t handle = call.Args.Integer(0);
  std::u16string text;
  // Counts beyond the 32-bit range ask for more than any text holds.
  const auto count32 =
      static_cast<int32_t>(std::clamp<int64_t>(call.Args.Integer(1, 1), 0, std::numeric_limits<int32_t>::max()));
  int16_t error = 0;
  ReadScriptTextFile(call.Number, text, count32, error, handle, OwnerOf(call));
  SetString(call, text);
  FailForHandle(call, error, handle);
}

// Write and Writeln: the handle and the text.
void WriteTo(TQlbValueCall& call, bool line) {
  SetString(call, u"");
  if (!call.Evaluate) return;
  const int64_t handle = call.Args.Integer(0);
  const std::u16string text(call.Args.Text(1));
  int16_t error = 0;
  if (line) {
    WriteLnScriptTextFile(text, error, handle, OwnerOf(call));
  } else {
    WriteScriptTextFile(text, error, handle, OwnerOf(call));
  }
  FailForHandle(call, error, handle);
}

// EoT and Close: 0 until they act.
bool Acts(TQlbValueCall& call) {
  SetInteger(call, 0);
  return call.Evaluate;
}

}  // namespace

void Reset(TQlbValueCall& call) { Open(call); }
void Rewrite(TQlbValueCall& call) { Open(call); }
void TAppend(TQlbValueCall& call) { Open(call); }
void Read(TQlbValueCall& call) { ReadFrom(call); }
void ReadLn(TQlbValueCall& call) { ReadFrom(call); }
void Write(TQlbValueCall& call) { WriteTo(call, false); }
void Writeln(TQlbValueCall& call) { WriteTo(call, true); }

void EoT(TQlbValueCall& call) {
  if (!Acts(call)) return;
  const int64_t handle = call.Args.Integer(0);
  int16_t error = 0;
  SetInteger(call, EndOfScriptTextFile(error, handle, OwnerOf(call)) ? 1 : 0);
  FailForHandle(call, error, handle);
}

void Close(TQlbValueCall& call) {
  if (!Acts(call)) return;
  const int64_t handle = call.Args.Integer(0);
  int16_t error = 0;
  CloseScriptTextFile(error, handle, OwnerOf(call));
  FailForHandle(call, error, handle);
}

void TextFileWithoutRow(TQlbValueCall& call) {
  call.Fail(kMsgTokenNotAllowed, std::u16string(1, static_cast<char16_t>(call.Number)));
}

}  // namespace qlb::builtins
