// Runtime support routines of the interpreter: bit arrays and their save
// slots, file sizes, Soundex, directories, the environment and CGI readers.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

int16_t TQlbCoreSolver::ColumnTypeAtCode(int32_t&, bool, TColumnAtCode&) { return -1; }
std::u16string TQlbCoreSolver::GetEnvironmentText(std::u16string_view) { return {}; }
std::u16string TQlbCoreSolver::GetCgiParameterText(std::u16string_view) { return {}; }
std::u16string TQlbCoreSolver::GetDirectoryOfDrive(const TQlbVariant&) { return {}; }
bool TQlbCoreSolver::ReadFirstStringToResult(TPrimary&) {
  Fail(kMsgFreeText);
  return false;
}

int32_t LinkSetOperation(TQlbVariables&, char, uint16_t, int64_t) { return -kMsgFreeText; }
int64_t FileSizeOf(std::string_view) { return -1; }
std::u16string SoundexCode(std::u16string_view) { return {}; }
bool SoundexEqual(std::u16string_view, std::u16string_view) { return false; }
int64_t FileAccessResult() { return 0; }
void SetFileAccessError(int32_t) {}
int16_t ScriptChDir(std::string_view) { return 3; }
int16_t ScriptMakeDir(std::string_view) { return 2; }
int16_t ScriptRemDir(std::string_view) { return 4; }

} // namespace qlb
