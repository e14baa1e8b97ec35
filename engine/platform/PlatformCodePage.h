// The two fixed code pages of the engine as tables: ANSI (Windows-1252) for
// names, paths and 8-bit text, and OEM (code page 850) for old table text,
// with their UTF-16 and UTF-8 forms. They sit in the platform layer because
// file names cross to the disk as UTF-8 here; the foundation's QlbCodePages
// offers the same routines to the engine. Never the host's locale.
#pragma once

#include <string>
#include <string_view>

namespace qlb::platform {

// Replacement for a character that the target code page cannot hold.
constexpr char kUnmappableChar = '?';

char16_t AnsiCharToWide(unsigned char c);
char16_t OemCharToWide(unsigned char c);

// The byte of `c` in the code page, or kUnmappableChar when it has none.
char WideCharToAnsi(char16_t c);
char WideCharToOem(char16_t c);

std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
std::u16string OemToWide(std::string_view text);
std::string WideToOem(std::u16string_view text);
std::string AnsiToOem(std::string_view text);
std::string OemToAnsi(std::string_view text);

// UTF-8 forms. Malformed UTF-8 reads as U+FFFD; a code point outside the
// code page becomes one kUnmappableChar.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);
std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

}  // namespace qlb::platform
