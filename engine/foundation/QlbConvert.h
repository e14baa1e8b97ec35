// The engine's text toolbox: the folding collation that compares names, keys
// and values when no language driver is loaded, Latin-1 case mapping, the
// OEM/ANSI look-alike tables of old table files, number <-> text conversions,
// HTML encoding, wildcards, string-literal quoting, the counted wide string
// and file-name helpers. Nearly every engine layer calls it; it calls only the
// code-page tables (QlbCodePages) and the platform's randomness.
//
// Text forms: 8-bit text is ANSI (Windows-1252) in std::string. A "counted
// string" is an 8-bit text of at most kShortStringMax characters; routines
// that produce one cut their result to that length. Positions are 1-based.
//
// TWideShortString (memory layout, 16-bit units, host order = little-endian):
//   unit 0              count n (0..capacity, at most 65,535)
//   units 1..n          the UTF-16 text
//   units n+1..capacity unused
// A buffer of capacity c is a std::span<char16_t> of c + 1 units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qlb {

constexpr size_t kShortStringMax = 255;

// ---------------------------------------------------------------------------
// Format settings: every locale-dependent text form reads this one record.

enum class TQlbDateOrder : uint8_t { DayMonthYear, MonthDayYear, YearMonthDay };

struct TQlbFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = '\0';  // '\0': none
  char DateSeparator = '/';
  char TimeSeparator = ':';
  TQlbDateOrder DateOrder = TQlbDateOrder::MonthDayYear;
  // Patterns in the date-format language of the text forms (QlbDates).
  std::string ShortDateFormat = "mm/dd/yy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAmString = "AM";
  std::string TimePmString = "PM";
  std::string ShortDayNames[7];    // Sunday first
  std::string LongDayNames[7];     // Sunday first
  std::string ShortMonthNames[12];
  std::string LongMonthNames[12];
};

// The settings of the C locale; the process starts with them.
TQlbFormatSettings CLocaleFormatSettings();
// The process-wide settings. Replace them at start-up or in tests only, never
// while other threads format or parse text.
const TQlbFormatSettings& FormatSettings();
void SetFormatSettings(const TQlbFormatSettings& settings);

// ---------------------------------------------------------------------------
// Folding collation.

enum : int {
  kFoldCaseSensitive = 1,  // letter case matters
  kFoldPrefixStar = 2,     // a trailing "*" of the second text makes a prefix match
};

// -1, 0 or 1. One pass over both buffers, nothing allocated. Accents and
// letter case decide only between texts that are otherwise equal: e < é < f.
// "^" compares as a blank, ß as "ss".
int CompareTextFolded(const char* first, const char* second, size_t firstLength,
                      size_t secondLength, int flags);
// The same on UTF-16. A unit of 0..255 compares as the 8-bit character of that
// code; a unit above 255 (ANSI letters such as U+0160 included, surrogates one
// by one) is not folded and compares by value, so after every folded code.
int CompareWideTextFolded(const char16_t* first, const char16_t* second, size_t firstLength,
                          size_t secondLength, int flags);

inline int CompareShortFolded(std::string_view a, std::string_view b) {
  return CompareTextFolded(a.data(), b.data(), a.size(), b.size(), 0);
}
inline int CompareAnsiFolded(std::string_view a, std::string_view b) {
  return CompareTextFolded(a.data(), b.data(), a.size(), b.size(), 0);
}
inline int CompareWideFolded(std::u16string_view a, std::u16string_view b) {
  return CompareWideTextFolded(a.data(), b.data(), a.size(), b.size(), 0);
}
// Zero-terminated; a null pointer is the empty text.
int ComparePWideFolded(const char16_t* a, const char16_t* b);
// Both texts in the OEM code page; the caller's texts are not changed.
int CompareOemShortFolded(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Case and character classes (Latin-1 letters; a wide unit below 256 maps as
// the 8-bit character of that code, units above 255 stay as they are).

char UpCaseAnsiChar(char c);
char LowCaseAnsiChar(char c);
char16_t UpCaseWideChar(char16_t c);
char16_t LowCaseWideChar(char16_t c);
// Equal but for case, letters mapped by UpCaseAnsiChar.
bool EqualsNoCase(std::string_view a, std::string_view b);
void ShortUpperCaseLatin1(std::string& text);
void WideUpperCaseLatin1(std::u16string& text);
void WideLowerCaseLatin1(std::u16string& text);
// Letter case of wide text by the letters' own rules: Latin with its
// extensions where the cases pair up, Greek, Cyrillic and Armenian.
char16_t WideLetterUpper(char16_t c);
char16_t WideLetterLower(char16_t c);
std::u16string WideUpper(std::u16string_view text);
std::u16string WideLower(std::u16string_view text);

bool IsLetterChar(char c);     // A-Z a-z Ä Ö Ü ä ö ü ß
// 0-9, of 8-bit and of 16-bit text.
template <typename Char>
constexpr bool IsDigitChar(Char c) {
  return c >= Char('0') && c <= Char('9');
}
bool IsPrintableChar(char c);  // code 32 and above
// After upper-casing: A-Z 0-9 "@" "_" "-" Ä Ö Ü ä ö ü ß.
bool IsIdentCharAnsi(char c);
bool IsIdentCharWide(char16_t c);

// Ä ä -> "AE", Ö ö -> "OE", Ü ü -> "UE", ß -> "SS", "-" -> nothing.
std::string TranslitUmlautChar(char c);
// Transliterated and cut to 10 characters and to maxLength.
std::string ShortTranslitUmlauts(std::string_view text, size_t maxLength);

// Every unit above 255 becomes 254.
void ClampWideToLatin1(std::u16string& text);

// ---------------------------------------------------------------------------
// OEM (code page 850) <-> ANSI through the two fixed 256-byte tables: exact
// counterparts, and fixed look-alikes where there is none.

char OemToAnsiChar(char c);
char AnsiToOemChar(char c);
void OemToAnsiShort(std::string& text);
void OemToAnsiStr(std::string& text);
void OemToAnsiPChar(char* text);  // zero-terminated
void AnsiToOemShort(std::string& text);
void AnsiToOemStr(std::string& text);
// Units below 256 are converted as codes; others are left alone.
void OemToAnsiWide(std::u16string& text);
void AnsiToOemWide(std::u16string& text);

// ---------------------------------------------------------------------------
// Numbers to text. Fixed notation is locale-independent ("." decimal point).

// At least two digits, a leading zero added below 10 ("07", "12", "123").
std::string TwoDigits(int64_t value);

// decimals >= 0: fixed notation. decimals < 0: up to 16 significant digits,
// no trailing zeros; magnitudes of 10^16 and above in exponent form
// ("1E+20"). A counted string.
std::string FloatToShortText(int decimals, double value);
// 15 significant digits for a value with a fraction, else all integer digits.
std::string FloatToCompactText(double value);
// Fixed 15-decimal text; at most `length` characters and a zero are written
// (the buffer holds length + 1 bytes).
void FloatToPCharBuf(char* buffer, size_t length, double value);
// At most 11 decimals and a width of 80; thousandsSeparator '\0' for none.
std::string FormatFloatText(int width, int decimals, char thousandsSeparator, char decimalChar,
                            char padChar, double value);
// Half away from zero, decided on the value's 15-decimal text (2.675 -> 2.68).
void RoundToDecimals(double& value, int decimals);
// Nearest, halves to even; clamped to +-2,147,483,647 (NaN gives 0).
int32_t FloatToIntClamped(double value);
int64_t FloatToInt64Clamped(double value);
// Decimal text padded with blanks on the right to width (at most 10).
std::string IntToShortPadded(int16_t value, int width);
// 105 -> "one*zero*five".
std::string NumberToDigitWords(int64_t value);
// n div 100, at least 1.
int32_t PercentStep(int32_t n);

// Text to numbers: 0 when the whole text is a number, -1 otherwise.
int WideToInt64(std::u16string_view text, int64_t& value);
int WideToFloat(std::u16string_view text, double& value);

// ---------------------------------------------------------------------------
// Text operations. Results are 1-based positions, 0 when absent.

int PosCharFrom(char c, std::string_view text, int start);
int WidePosCharFrom(char16_t c, std::u16string_view text, int start);
int PosDotFrom(std::string_view text, int start);
// As PosCharFrom, but length + 1 when absent.
int PosCharOrEnd(char c, std::string_view text, int start = 1);
int PosFrom(std::string_view sub, std::string_view text, int offset);
int CountChar(char c, std::string_view text);
// The character occurs among the first 20 characters of the set.
bool CharInShortSet(char c, std::string_view set);

std::string ShortReplaceChar(std::string_view text, char from, char to);
std::u16string WideReplaceChar(std::u16string_view text, char16_t from, char16_t to);
void ReplaceCharInPlace(std::string& text, char from, char to);
// Every occurrence of pattern, left to right without overlap.
std::u16string WideReplaceAll(std::u16string_view text, std::u16string_view pattern,
                              std::u16string_view replacement);

// Leading and trailing blanks removed.
std::string TrimShortBlanks(std::string_view text);
// Both ends trimmed; the variants differ in what counts as blank: blanks
// and control characters (codes 0 to 32), the characters of `blanks`, or
// spaces alone.
std::string_view TrimBlanksAndControls(std::string_view text);
std::string_view TrimChars(std::string_view text, std::string_view blanks);
std::u16string_view TrimWideSpaces(std::u16string_view text);
// Moves `position` (0-based) past spaces.
template <typename Char> void SkipSpaces(std::basic_string_view<Char> text, size_t& position) {
  while (position < text.size() && text[position] == Char(' ')) ++position;
}
std::string ShortTrimLeftChar(std::string_view text, char c);
std::u16string WideTrimLeftChar(std::u16string_view text, char16_t c);
std::string ShortTrimRightChar(std::string_view text, char c);
std::u16string WideTrimRightChar(std::u16string_view text, char16_t c);

// Cut to width printable characters (control codes do not count), then
// padded with fill. Counted strings.
std::string ShortPadRight(std::string_view text, int width, char fill);
std::string ShortPadLeft(std::string_view text, int width, char fill);
// Exactly width characters: padded or cut.
std::string AnsiPadRight(std::string_view text, int width, char fill = ' ');
std::string AnsiPadLeft(std::string_view text, int width, char fill = ' ');

std::unique_ptr<std::string> NewShortStr(std::string_view text);
template <class T>
void FreeMemAndNil(std::unique_ptr<T>& block) {
  block.reset();
}

// n random letters a..z.
std::string RandomLetters(int n);

// "a^b" -> "b^a" around the first "^"; a text without "^" stays.
std::string ShortSwapAtCaret(std::string_view text);
std::string AnsiSwapAtCaret(std::string_view text);
void WideSwapAtCaret(std::u16string& text);
void ShortWideSwapAtCaret(std::span<char16_t> buffer);

// A string literal of the engine language that evaluates to the text.
std::u16string QuoteStringLiteral(std::u16string_view text);

// Wildcards: anyRun matches any run (also empty), oneChar any one character.
bool WildcardMatch(std::string_view text, std::string_view mask, bool caseSensitive, char anyRun,
                   char oneChar);
bool WildcardMatch(std::u16string_view text, std::u16string_view mask, bool caseSensitive,
                   char16_t anyRun, char16_t oneChar);
// "*" and "?", letter case ignored.
bool MatchesWildcard(std::string_view text, std::string_view mask);
bool MatchesWildcard(std::u16string_view text, std::u16string_view mask);

// ---------------------------------------------------------------------------
// HTML.

std::string CharToHtmlEntity(char c);
std::u16string WideCharToHtml(char16_t c);
// Every character not among keep is replaced by its HTML form.
std::u16string HtmlEncodeWide(std::u16string_view text, std::u16string_view keep);
std::string HtmlEncodeAnsi(std::string_view text, std::string_view keep);

// ---------------------------------------------------------------------------
// TWideShortString (layout at the top). Source buffers may be empty spans.

// count = the smallest of the length, the capacity and 65,535.
void WideToShortWide(std::u16string_view text, std::span<char16_t> buffer);
std::u16string ShortWideToWide(std::span<const char16_t> buffer);
// Copies count and units; the destination must hold them.
void ShortWideCopy(std::span<const char16_t> source, std::span<char16_t> destination);
// As ShortWideCopy, cut to the destination's capacity.
void ShortWideCopyMax(std::span<const char16_t> source, std::span<char16_t> destination);
void PWideToShortWide(const char16_t* text, std::span<char16_t> buffer);
// At most maxUnits units and a zero (the destination holds maxUnits + 1).
void ShortWideToPWide(std::span<const char16_t> buffer, char16_t* destination, size_t maxUnits);
int ShortWidePosChar(std::span<const char16_t> buffer, char16_t c);
int ShortWideLength(std::span<const char16_t> buffer);

// ---------------------------------------------------------------------------
// Table and column references.

// Splits "name = $Table[Column]" (mode other than 1: the reference starts two
// characters after "=") or, in mode 1, "?Table[Column]..." (from position 2).
// 0; -1 without "="; -2 without "[" or "]" where they must be.
int SplitTableFieldRef(int mode, std::u16string_view text, std::u16string& table, std::u16string& column);

// ---------------------------------------------------------------------------
// File names (counted strings; "\" and "/" both delimit directories).

constexpr char kPathDelimiter = '/';

// The directory keeps its trailing delimiter; the extension keeps its dot and
// is cut to 16 characters.
void SplitFilePath(std::string_view path, std::string& directory, std::string& name,
                   std::string& extension);
std::string ExtractBaseName(std::string_view path);
// Parts of a file name, delimited by "\", "/" or ":": the directory with
// its trailing delimiter (empty when none), the file part, and the file
// part's extension with its "." (empty when none).
std::string_view PathDirectory(std::string_view path);
std::string_view PathFileName(std::string_view path);
std::string_view PathExtension(std::string_view path);
// directory + delimiter (when the directory lacks one) + base name + extension.
std::string BuildFilePath(std::string_view directory, std::string_view fileName,
                          std::string_view extension);
bool IsExistingFile(std::string_view name);
// 0, or the system's error code (2 not found, 3 no path, 5 access denied).
int32_t DeleteFileIO(std::string_view name);
// .BMP .DIB 1, .PCX 2, .WAV 3, .WMF .EMF 4, .GIF 5, .JPG .JPEG 6, else 0.
int BlobTypeFromExt(std::string_view fileName);

}  // namespace qlb
