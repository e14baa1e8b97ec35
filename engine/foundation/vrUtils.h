// The engine's bottom utilities, without state: the identifier rule of the
// data import, path resolution against a base directory, the counted string
// forms that table headers keep in streams, a token scanner for separated
// lists, and small wide-character and system routines. Every engine layer
// calls them; they call the code pages, the stream base and the platform layer.
//
// Stream string forms (all little-endian):
//   32-bit counted 8-bit string   int32 n, then n bytes
//   32-bit counted UTF-16 string  int32 n, then n UTF-16 units
//   16-bit counted UTF-16 string  uint16 n, then n units
//   fixed UTF-16 slot of max m    uint16 n (n <= m), n units, then m - n zero
//                                 units: 2 + 2m bytes
#pragma once

#include "foundation/vrMemory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/vrClasses.h"

namespace qlb {

// ---------------------------------------------------------------------------
// Identifiers (Windows-1252 text).

// 0 valid; 1 length not within 1..39 (tested first); 2 a first character that
// is not an identifier letter or a character that is no identifier character.
int CheckIdentifier(std::string_view name);

// A valid identifier made from the name: the first character kept when it is
// an identifier letter, else "A"; then identifier characters kept, blanks
// turned into "_", anything else dropped. The length is not cut.
std::string MakeValidIdentifier(std::string_view name);

// ---------------------------------------------------------------------------
// Paths. Engine paths use "\" and accept "/" as well.

// The path resolved against the base directory: an empty path gives the base
// with a trailing delimiter; a path with a drive ("C:") or a leading delimiter
// is returned as it is; otherwise a leading ".\" is dropped, each leading
// "..\" moves to the parent directory, and the rest follows one "\".
std::string ExpandRelativePath(std::string_view baseDirectory, std::string_view path);

// True when the path names an existing directory.
bool IsDirectory(const std::string& path);

void ClearGuid(TGuid& guid);

// ---------------------------------------------------------------------------
// Stream strings. Reads that find fewer bytes than the form needs, or a count
// that the stream cannot hold, raise EReadError.

void WriteAnsiString32(TvrStream& stream, std::string_view text);
void WriteWideString32(TvrStream& stream, std::u16string_view text);
// A text of more than 65,535 units cannot be written in this form and raises
// EvrException.
void WriteWideString16(TvrStream& stream, std::u16string_view text);
std::u16string ReadWideString32(TvrStream& stream);
std::u16string ReadWideString16(TvrStream& stream);

// Count and units, then zero units up to the slot's maximum (none when the
// text has at least `maximum` units; such a slot is longer than 2 + 2m).
void WriteWideStringFixed(TvrStream& stream, std::u16string_view text, int32_t maximum);
// Reads the count and units, then skips the rest of the slot. A count above
// the maximum is read as the writer wrote it, with nothing to skip.
std::u16string ReadWideStringFixed(TvrStream& stream, int32_t maximum);

// ---------------------------------------------------------------------------
// Tokens.

// The next token of a separated list from the 1-based `position`, which moves
// past the separator. Blanks, tabs and line breaks before a token are skipped;
// when the token starts with `bracket` it is bracketed up to the matching
// closing character (")", "]", "}" for "(", "[", "{"; the bracket itself for
// any other), so that separators inside are ordinary. Trailing blanks and one
// closing character are dropped. False, with an empty token, when no token is
// left.
bool GetNextTokenW(std::u16string_view text, char16_t separator, char16_t bracket, std::u16string& token,
                   int32_t& position);
bool GetNextToken(std::string_view text, char separator, char bracket, std::string& token, int32_t& position);
// As GetNextToken, with the token cut to `maxLength` (at most 255) characters.
bool GetNextTokenShort(std::string_view text, char separator, char bracket, std::string& token,
                       int32_t& position, int32_t maxLength);

// The 1-based index of a 1-based line and column in a text whose lines end in
// CR, LF or CR LF; -1 when the text has fewer lines or the line ends before
// the column (the column just after a line's last character names its end).
int32_t LineColToPos(std::u16string_view text, int32_t line, int32_t column);

// 1-based position of the last occurrence of `c`, 0 when absent.
int32_t LastCharPos(char c, std::string_view text);

// ---------------------------------------------------------------------------
// Other utilities.

// The number in the text with "." as decimal point, whatever the locale;
// raises EConvertError "%s is not a valid floating point number".
double ValToFloat(std::string_view text);

// minimum + random(maximum - minimum + 1) random letters a..z.
std::u16string RandomLowerCaseText(int32_t minimum, int32_t maximum);

// a..z to upper case; every other character unchanged.
char16_t UpCaseAsciiW(char16_t c);

// Zero-terminated UTF-16 routines.
size_t StrLenW(const char16_t* text);
char16_t* StrCopyW(char16_t* dest, const char16_t* source);
// At most `maxLen` units, then a zero: `dest` must hold maxLen + 1 units.
char16_t* StrLCopyW(char16_t* dest, const char16_t* source, size_t maxLen);
char16_t* StrPLCopyW(char16_t* dest, std::u16string_view source, size_t maxLen);

// Each unit through the ANSI table ("?" when it has no byte) up to the zero or
// `maximum` (at most 255) units; no text gives the empty string.
void WideToShortStr(std::string& dest, const char16_t* text, int32_t maximum);

// Milliseconds since the system started, wrapping at 32 bits: compare two
// ticks only with platform::TicksElapsed.
uint32_t TickCount();
void SleepMs(uint32_t ms);

// The engine's one free-and-clear routine.
template <class T>
void FreeAndNil(std::unique_ptr<T>& object) {
  object.reset();
}

}  // namespace qlb
