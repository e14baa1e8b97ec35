/*
 * Holds small helpers for identifiers, relative paths, counted strings in a stream, token scanning
 * and zero-terminated UTF-16 text. The stream functions check the length first, then pass a
 * little-endian count and the units through fixed 1024-byte chunks, so the stored form does not
 * depend on the host's byte order. The token functions share one template scanner, and the
 * caller's position variable carries the scan from call to call. Text positions handed out are
 * 1-based. Nothing is remembered between calls.
 */
#include "foundation/vrUtils.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"

namespace qlb {
namespace {

constexpr size_t kMaxIdentifierLength = 39;

// Besides ASCII letters this takes the Latin-1 codes of A, O and U with umlaut in both cases. The
// parameter is unsigned because a signed char would hold 228 as a negative number and never match;
// callers cast for that reason.
bool IsIdentifierLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 196 || c == 228 || c == 214 || c == 246 ||
         c == 220 || c == 252;
}

bool IsIdentifierChar(unsigned char c) {
  // Digits, '_', '-' and code 223 (sharp s in Latin-1) may follow the first character but not
  // start a name.
  return IsIdentifierLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == 223;
}

bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

bool HasDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The directory above `dir`: everything before its last delimiter; a bare
// drive stays itself.
std::string_view ParentDirectory(std::string_view dir) {
  const size_t pos = dir.find_last_of("\\/");
  // A plain name without a delimiter has nothing above it and yields an empty view.
  if (pos == std::string_view::npos) return HasDrive(dir) && dir.size() == 2 ? dir : std::string_view();
  return dir.substr(0, pos);
}

template <class Char>
bool IsTokenBlank(Char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

template <class Char>
Char ClosingOf(Char bracket) {
  switch (bracket) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    // Any other character closes itself, which lets a quote mark serve as the bracket.
    default: return bracket;
  }
}

// The scanner on 1-based positions; `Char` is char or char16_t, which hold the
// same characters one unit each.
template <class Char>
bool NextToken(std::basic_string_view<Char> text, Char separator, Char bracket, std::basic_string<Char>& token,
               int32_t& position) {
  token.clear();
  const int64_t length = static_cast<int64_t>(text.size());
  // A position below 1 starts at the beginning. The scan runs in 64 bits so that stepping past the
  // end cannot overflow on the way.
  int64_t pos = position < 1 ? 1 : position;
  // A separator at the very end is not followed by an empty token: after "a," the position is 3,
  // beyond length 2. The middle of "a,,b" does return an empty token with true.
  if (pos > length) return false;
  while (pos <= length && IsTokenBlank(text[pos - 1])) ++pos;

  const Char closing = ClosingOf(bracket);
  bool bracketed = false;
  if (pos <= length && text[pos - 1] == bracket) {
    bracketed = true;
    ++pos;
  }
  const int64_t start = pos;
  int64_t stop = start;
  for (; stop <= length; ++stop) {
    const Char c = text[stop - 1];
    if (c == closing) {
      // Toggling, rather than stopping at the closing character, keeps doubled quotes inside the
      // token: in "a"",b" the two inner quotes cancel out, the comma stays protected, and both
      // quotes remain in the result.
      bracketed = !bracketed;
    } else if (!bracketed && c == separator) {
      break;
    }
  }
  int64_t end = stop - 1;
  while (end >= start && IsTokenBlank(text[end - 1])) --end;
  // Drops the closing bracket after the blanks behind it are gone. For [a,b],c with '[' and ','
  // the scan starts at 2, stops at the comma at 6, and end moves from 5 to 4, leaving a,b.
  if (end >= start && text[end - 1] == closing) --end;

  // Only blanks, or a lone opening bracket, were left; the position now lies past the end, so
  // further calls return false too.
  if (start > length) {
    position = static_cast<int32_t>(start);
    return false;
  }
  if (end >= start) token.assign(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1)));
  // Steps over the separator, so the next call starts on the character after it.
  position = static_cast<int32_t>(stop + 1);
  return true;
}

void PutLe(uint8_t* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* in, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

void WriteCount(TvrStream& stream, uint64_t count, int width) {
  // Four bytes are the room here and in ReadCount, so width must not exceed 4.
  uint8_t bytes[4];
  PutLe(bytes, count, width);
  stream.WriteBuffer(bytes, width);
}

uint64_t ReadCount(TvrStream& stream, int width) {
  uint8_t bytes[4];
  stream.ReadBuffer(bytes, width);
  return GetLe(bytes, width);
}

// Writes UTF-16 units little-endian in chunks, without a copy of the text.
void WriteUnits(TvrStream& stream, std::u16string_view text) {
  uint8_t chunk[1024];
  size_t done = 0;
  while (done < text.size()) {
    const size_t n = std::min(text.size() - done, sizeof(chunk) / 2);
    for (size_t i = 0; i < n; ++i) PutLe(chunk + 2 * i, text[done + i], 2);
    stream.WriteBuffer(chunk, static_cast<int32_t>(2 * n));
    done += n;
  }
}

void WriteZeroUnits(TvrStream& stream, int64_t count) {
  static const uint8_t kZeros[1024] = {};
  // A zero or negative count writes nothing; WriteWideStringFixed relies on this when the text
  // fills or exceeds its field.
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, sizeof(kZeros) / 2);
    stream.WriteBuffer(kZeros, static_cast<int32_t>(2 * n));
    count -= n;
  }
}

// Reads `count` units; a count that cannot fit in what is left of the stream
// is refused before any memory is taken for it.
std::u16string ReadUnits(TvrStream& stream, int64_t count) {
  const int64_t left = stream.GetSize() - stream.GetPosition();
  // The 64-bit count keeps count * 2 from overflowing, since callers pass values of at most 32
  // bits.
  if (count < 0 || count * 2 > left) throw EReadError("Stream read error");
  std::u16string text(static_cast<size_t>(count), u'\0');
  uint8_t chunk[1024];
  size_t done = 0;
  while (done < text.size()) {
    const size_t n = std::min(text.size() - done, sizeof(chunk) / 2);
    stream.ReadBuffer(chunk, static_cast<int32_t>(2 * n));
    for (size_t i = 0; i < n; ++i) text[done + i] = static_cast<char16_t>(GetLe(chunk + 2 * i, 2));
    done += n;
  }
  return text;
}

void CheckWide16Length(std::u16string_view text) {
  if (text.size() > 0xFFFF) throw EvrException("Text too long for a 16-bit counted string");
}

void CheckStreamLength(size_t bytes) {
  // The limit applies to bytes because WriteBuffer is given a 32-bit signed size; a UTF-16 text
  // may therefore have at most 1,073,741,823 units.
  if (bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EvrException("Text too long for a 32-bit counted string");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Identifiers

int CheckIdentifier(std::string_view name) {
  // Result 1 means empty or longer than 39 characters, 2 a character that is not allowed, 0 a
  // valid name. The length is judged first, so a long name with bad characters gives 1.
  if (name.empty() || name.size() > kMaxIdentifierLength) return 1;
  if (!IsIdentifierLetter(static_cast<unsigned char>(name[0]))) return 2;
  for (char c : name) {
    if (!IsIdentifierChar(static_cast<unsigned char>(c))) return 2;
  }
  return 0;
}

std::string MakeValidIdentifier(std::string_view name) {
  std::string result;
  if (name.empty()) return result;
  result.reserve(name.size());
  // A bad first character is replaced, not prefixed, while later ones are dropped and spaces
  // become '_': "1st name!" turns into "Ast_name". The length is not cut, so CheckIdentifier can
  // still return 1 for the result.
  result += IsIdentifierLetter(static_cast<unsigned char>(name[0])) ? name[0] : 'A';
  for (char c : name.substr(1)) {
    if (IsIdentifierChar(static_cast<unsigned char>(c))) {
      result += c;
    } else if (c == ' ') {
      result += '_';
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Paths

std::string ExpandRelativePath(std::string_view baseDirectory, std::string_view path) {
  if (path.empty()) {
    std::string result(baseDirectory);
    if (result.empty() || !IsPathDelimiter(result.back())) result += '\\';
    return result;
  }
  // Anything with a drive letter or a leading delimiter counts as complete and ignores the base
  // directory.
  if (HasDrive(path) || IsPathDelimiter(path[0])) return std::string(path);

  std::string_view start = baseDirectory;
  // The trailing delimiter has to go first; otherwise ParentDirectory would remove only that
  // delimiter and stay in the same directory.
  if (!start.empty() && IsPathDelimiter(start.back())) start.remove_suffix(1);
  if (path.size() >= 2 && path[0] == '.' && IsPathDelimiter(path[1])) path.remove_prefix(2);
  while (path.size() >= 3 && path[0] == '.' && path[1] == '.' && IsPathDelimiter(path[2])) {
    start = ParentDirectory(start);
    path.remove_prefix(3);
  }
  std::string result;
  result.reserve(start.size() + 1 + path.size());
  result.append(start);
  result += '\\';
  result.append(path);
  return result;
}

bool IsDirectory(const std::string& path) { return platform::DirectoryExists(path); }

void ClearGuid(TGuid& guid) { guid = TGuid{}; }

// ---------------------------------------------------------------------------
// Stream strings

void WriteAnsiString32(TvrStream& stream, std::string_view text) {
  CheckStreamLength(text.size());
  WriteCount(stream, text.size(), 4);
  stream.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

void WriteWideString32(TvrStream& stream, std::u16string_view text) {
  CheckStreamLength(text.size() * 2);
  // The count is in units, not bytes: "ab" is stored as 02 00 00 00 61 00 62 00.
  WriteCount(stream, text.size(), 4);
  WriteUnits(stream, text);
}

void WriteWideString16(TvrStream& stream, std::u16string_view text) {
  CheckWide16Length(text);
  WriteCount(stream, text.size(), 2);
  WriteUnits(stream, text);
}

std::u16string ReadWideString32(TvrStream& stream) {
  // Read as signed, so a stored FF FF FF FF becomes -1 and ReadUnits refuses it.
  const auto count = static_cast<int32_t>(static_cast<uint32_t>(ReadCount(stream, 4)));
  return ReadUnits(stream, count);
}

std::u16string ReadWideString16(TvrStream& stream) { return ReadUnits(stream, static_cast<int64_t>(ReadCount(stream, 2))); }

void WriteWideStringFixed(TvrStream& stream, std::u16string_view text, int32_t maximum) {
  CheckWide16Length(text);
  WriteCount(stream, text.size(), 2);
  WriteUnits(stream, text);
  // Pads the field to 2 + 2 * maximum bytes: 3 units with maximum 10 take 2 + 6 + 14 = 22. A text
  // longer than maximum is written whole without padding, and ReadWideStringFixed correspondingly
  // skips nothing.
  WriteZeroUnits(stream, static_cast<int64_t>(maximum) - static_cast<int64_t>(text.size()));
}

std::u16string ReadWideStringFixed(TvrStream& stream, int32_t maximum) {
  const auto count = static_cast<int64_t>(ReadCount(stream, 2));
  std::u16string text = ReadUnits(stream, count);
  if (count < maximum) stream.Seek(2 * (maximum - count), TvrStream::soCurrent);
  return text;
}

// ---------------------------------------------------------------------------
// Tokens

bool GetNextTokenW(std::u16string_view text, char16_t separator, char16_t bracket, std::u16string& token,
                   int32_t& position) {
  return NextToken<char16_t>(text, separator, bracket, token, position);
}

bool GetNextToken(std::string_view text, char separator, char bracket, std::string& token, int32_t& position) {
  return NextToken<char>(text, separator, bracket, token, position);
}

bool GetNextTokenShort(std::string_view text, char separator, char bracket, std::string& token,
                       int32_t& position, int32_t maxLength) {
  const bool found = NextToken<char>(text, separator, bracket, token, position);
  const int32_t limit = std::clamp(maxLength, 0, static_cast<int32_t>(kShortStringMax));
  // The cut comes after the scan, so position has already passed the whole token and the lost
  // characters do not return as the next one.
  if (token.size() > static_cast<size_t>(limit)) token.resize(static_cast<size_t>(limit));
  return found;
}

int32_t LineColToPos(std::u16string_view text, int32_t line, int32_t column) {
  if (line < 1 || column < 1) return -1;
  const size_t length = text.size();
  size_t lineStart = 0;
  for (int32_t current = 1; current < line; ++current) {
    size_t i = lineStart;
    while (i < length && text[i] != u'\r' && text[i] != u'\n') ++i;
    if (i == length) return -1;
    // CR LF counts as one line break, and a lone CR or LF as one too.
    lineStart = (text[i] == u'\r' && i + 1 < length && text[i + 1] == u'\n') ? i + 2 : i + 1;
  }
  size_t lineEnd = lineStart;
  while (lineEnd < length && text[lineEnd] != u'\r' && text[lineEnd] != u'\n') ++lineEnd;
  if (static_cast<size_t>(column - 1) > lineEnd - lineStart) return -1;
  return static_cast<int32_t>(lineStart) + column;
}

int32_t LastCharPos(char c, std::string_view text) {
  const size_t pos = text.rfind(c);
  // 0 means not found, which the 1-based result leaves free.
  return pos == std::string_view::npos ? 0 : static_cast<int32_t>(pos) + 1;
}

// ---------------------------------------------------------------------------
// Other utilities

double ValToFloat(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Only decimal numbers: no "inf", "nan" or hexadecimal forms.
  const bool numeric = !digits.empty() && (IsDigitChar(digits[0]) ||
                                            (digits[0] == '.' && digits.size() > 1 && IsDigitChar(digits[1])));
  if (numeric) {
    // from_chars accepts a leading '-' but no '+', so the plus sign is removed first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The whole text must be consumed: "1.5x" stops early and "1e400" is out of range, and both
    // end in the EConvertError below.
    if (ec == std::errc() && end == s.data() + s.size()) return value;
  }
  throw EConvertError(std::string(text) + " is not a valid floating point number");
}

std::u16string RandomLowerCaseText(int32_t minimum, int32_t maximum) {
  const int64_t span = static_cast<int64_t>(maximum) - minimum + 1;
  int64_t length = minimum;
  // Both ends count, so 3 and 5 give a span of 3. The full int32 range gives 2^32, one more than
  // uint32_t holds, hence the cap. When maximum is below minimum, the length is simply minimum.
  if (span > 0) length += platform::RandomBelow(static_cast<uint32_t>(std::min<int64_t>(span, UINT32_MAX)));
  if (length < 0) length = 0;
  std::u16string text(static_cast<size_t>(length), u'a');
  for (char16_t& c : text) c = static_cast<char16_t>(u'a' + platform::RandomBelow(26));
  return text;
}

char16_t UpCaseAsciiW(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

size_t StrLenW(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

char16_t* StrCopyW(char16_t* dest, const char16_t* source) {
  const size_t n = StrLenW(source);
  // The extra unit copies the closing zero; dest needs room for it and must not overlap source.
  std::memcpy(dest, source, (n + 1) * sizeof(char16_t));
  return dest;
}

char16_t* StrLCopyW(char16_t* dest, const char16_t* source, size_t maxLen) {
  size_t n = 0;
  // The length test comes first, so source is not read beyond maxLen units and may lack a zero
  // there. dest needs maxLen + 1 units.
  while (n < maxLen && source[n] != 0) {
    dest[n] = source[n];
    ++n;
  }
  dest[n] = 0;
  return dest;
}

char16_t* StrPLCopyW(char16_t* dest, std::u16string_view source, size_t maxLen) {
  const size_t n = std::min(source.size(), maxLen);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  // Unlike StrLCopyW, a zero inside source does not end the copy.
  if (n > 0) std::memcpy(dest, source.data(), n * sizeof(char16_t));
  dest[n] = 0;
  return dest;
}

void WideToShortStr(std::string& dest, const char16_t* text, int32_t maximum) {
  dest.clear();
  if (text == nullptr) return;
  // A negative maximum yields an empty string, and the limit counts UTF-16 units of the source.
  const int32_t limit = std::clamp(maximum, 0, static_cast<int32_t>(kShortStringMax));
  for (int32_t i = 0; i < limit && text[i] != 0; ++i) dest += WideCharToAnsi(text[i]);
}

uint32_t TickCount() { return platform::TickCountMs(); }

void SleepMs(uint32_t ms) { platform::SleepMs(ms); }

}  // namespace qlb
