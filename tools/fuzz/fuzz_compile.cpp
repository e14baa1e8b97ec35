// Compiles arbitrary text as a condition with the coder of a small session
// (no database files, no tables) and parses it with the expression grammar.
// The bytes are the source's UTF-16 units, two bytes each, little-endian.
// Anything but a result code is a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzScriptSession.h"
#include "script/QlbParse.h"

using namespace qlb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScriptSession session;
  std::u16string source;
  for (size_t i = 0; i + 1 < size; i += 2) source += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  TQlbCoreCoder coder(TQlbEngine::Default(), static_cast<uint16_t>(session.Number));
  std::string code;
  TQlbRelationSet used;
  (void)coder.CompileCondition(0, 0, code, used, source);
  if (coder.StartScan(0, source, 1) == 0) (void)coder.ParseBackslashLevel();
  return 0;
}
