// Text-file functions of the engine language: the arguments are read here,
// the files are QlbText's.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbText.h"

namespace qlb {

// Runs one text-file call of the script language, chosen by number, and leaves its value in
// p.Result. Each known function reads its arguments, closes the list, stops on a pending error,
// stores a default result of the right type, and touches the file only when the frame is
// evaluating. Opening yields the handle that the other calls take as their first argument. Those
// calls share the error check at the end, while opening reports and returns by itself.
void TQlbCoreSolver::CallTextFileFunction(TPrimary& p, uint8_t number) {
  // Reset, Rewrite and TAppend report their own errors; the others the
  // handle's name taken after the operation.
  int16_t error = 0;
  int64_t handle = 0;
  switch (number) {
    case kTextReset:
    case kTextRewrite:
    case kTextAppend: {
      std::u16string name;
      if (!ReadStringParam(p, kCodeOpenParen, true, u"", name)) return;
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(p.Result, false, 0);
      // Without evaluation the call still has an integer result, 0, but no file is opened.
      if (!Frame().Evaluate) return;
      const uint16_t opened = OpenScriptTextFile(name, number, error);
      // No handle can identify a file that failed to open, so the message carries the name
      // argument and the result stays 0.
      if (error > 0) {
        Fail(error, name);
        return;
      }
      QlbVarSetInteger(p.Result, false, opened);
      return;
    }
    case kTextRead:
    case kTextReadLn: {
      int64_t count = 1;
      if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, handle) || !ReadIntegerParam(p, kCodeComma, false, 1, count)) {
        return;
      }
      CloseArguments();
      if (HasError()) return;
      QlbVarSetString(p.Result, u"", false);
      if (!Frame().Evaluate) return;
      std::u16string text;
      // Counts beyond the 32-bit range ask for more than any text holds.
      const auto count32 = static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
      // The count passed on is never negative: -5 becomes 0, and 5000000000 becomes 2147483647,
      // where a bare cast would wrap it to 705032704.
      ReadScriptTextFile(number, text, count32, error, handle);
      QlbVarSetString(p.Result, text, false);
      break;
    }
    case kTextWrite:
    case kTextWriteLn: {
      std::u16string text;
      if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, handle) ||
          !ReadStringParam(p, kCodeComma, true, u"", text)) {
        return;
      }
      CloseArguments();
      if (HasError()) return;
      // Writing has no value of its own, so the result stays an empty string.
      QlbVarSetString(p.Result, u"", false);
      if (!Frame().Evaluate) return;
      if (number == kTextWrite) WriteScriptTextFile(text, error, handle);
      else WriteLnScriptTextFile(text, error, handle);
      break;
    }
    case kTextEndOf:
    case kTextClose: {
      if (!ReadIntegerParam(p, kCodeOpenParen, true, 0, handle)) return;
      CloseArguments();
      if (HasError()) return;
      QlbVarSetInteger(p.Result, false, 0);
      if (!Frame().Evaluate) return;
      // Closing keeps the 0 stored above; the end test replaces it with 1 or 0.
      if (number == kTextClose) CloseScriptTextFile(error, handle);
      else QlbVarSetInteger(p.Result, false, EndOfScriptTextFile(error, handle) ? 1 : 0);
      break;
    }
    default: Fail(kMsgTokenNotAllowed, std::u16string(1, static_cast<char16_t>(number))); return;
  }
  // Only positive codes count as errors, and the result set before stays in place.
  if (error > 0) Fail(error, ScriptTextFileName(handle));
}

}  // namespace qlb
