// The two fixed code pages of the engine: ANSI (Windows-1252) for names, paths
// and 8-bit text, and OEM (code page 850) for the text of tables below file
// level 2. Fixed tables, never the host's locale, so that data reads the same
// on every machine. The engine converts through these names; the tables
// themselves sit in the platform layer (PlatformCodePage), which needs them
// for file names.
#pragma once

#include <string>
#include <string_view>

namespace qlb {

// Replacement for a UTF-16 unit that the target code page cannot hold.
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

// UTF-8 forms, for file names on disk and for diagnostics.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);
std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

}  // namespace qlb
