// The engine's numbered message table: one text per engine error number
// (1..186), some numbers without a text. Errors travel as numbers (EQlbEngine,
// TQlbResult, the session's error state); the session services, the SQL layer
// and the script language read the text here when somebody asks for it, with
// the error's detail in place of the text's one "%s". Calls only the code
// pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlb {

constexpr int kEngineMessageCount = 186;

// Message numbers that other modules use by number.
enum : int16_t {
  kMsgCannotOpenFile = 1,
  kMsgRecordNotFound = 19,
  kMsgFileNotFoundOrDenied = 37,
  kMsgTooManyTables = 94,
  kMsgNotEnoughMemory = 99,
  kMsgException = 123,
  kMsgFreeText = 135,
  kMsgDivisionByZero = 178,
};

// The table is filled with the engine's texts before its first use and stays
// read-only afterwards, so readers on any thread need no lock. Setting,
// loading and freeing belong to start-up and shut-down (and to tests).

// Stores a copy of the text, cut to 255 characters, as entry `number`; a
// number outside 1..186 is ignored.
void SetEngineMessage(int number, std::string_view text);
// Stores every text of the engine's message list (run once at start).
void LoadEngineMessages();
// Leaves every entry absent (run once at shut-down).
void FreeEngineMessages();

bool HasEngineMessage(int number);
// The text of entry `number`; empty when absent or outside 1..186.
std::string EngineMessage(int number);

// The text with its "%s" replaced by `detail` (taken literally, never as a
// format); a text without "%s" comes back unchanged; an absent entry gives the
// empty text.
std::string FormatEngineMessage(int number, std::string_view detail);
// The same in UTF-16, for the UTF-16 details that errors carry.
std::u16string FormatEngineMessageW(int number, std::u16string_view detail);

}  // namespace qlb
