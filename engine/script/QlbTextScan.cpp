/*
 * Splits script text into tokens, numbers, names and paths, and turns number, date and time texts
 * into values. The scanners share a 1-based position that the caller passes from call to call;
 * they move it past what they read, and one beyond the text's size means the end. The narrow and
 * wide forms run on the same templates. The value functions first classify a text by its dots,
 * colons and underscores and then call the parser for that form.
 */
#include "script/QlbTextScan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "script/EasyPars.h"

namespace qlb {

namespace {

// Below this limit one more digit still fits 16 bits: 6499 * 10 + 9 is 64999.
constexpr uint16_t kDecimalStop = 6500;

template <typename Char> bool IsBlank(Char c) {
  return c == Char(' ') || c == Char('\t');
}

bool IsLetterWide(char16_t c) {
  // The range test comes first, because the cast would cut a higher unit to its low byte and
  // U+0141 would pass as "A".
  return c <= 0xFF && IsLetterChar(static_cast<char>(c));
}

template <typename Char> bool IsIdent(Char c) {
  if constexpr (sizeof(Char) == 1) {
    return IsIdentCharAnsi(c);
  } else {
    return IsIdentCharWide(c);
  }
}

// The character at a 1-based position, which must lie inside.
template <typename Char> Char At(std::basic_string_view<Char> text, size_t position) {
  return text[position - 1];
}

template <typename Char> bool Inside(std::basic_string_view<Char> text, size_t position) {
  // Position 0 and size + 1 are both outside, so scanners test this before calling At.
  return position >= 1 && position <= text.size();
}

template <typename Char> void SkipBlanksT(std::basic_string_view<Char> text, size_t& position) {
  while (Inside(text, position) && IsBlank(At(text, position)))
    ++position;
}

void ScanDigits(std::string_view text, size_t& position, uint16_t& value) {
  value = 0;
  while (Inside(text, position) && IsDigitChar(At(text, position))) {
    // Digits past the limit are skipped but not added: "70000" reaches 7000 after four digits and
    // stays there, while the position passes all five.
    if (value < kDecimalStop)
      value = static_cast<uint16_t>(value * 10 + (At(text, position) - '0'));
    ++position;
  }
}

template <typename Char> void DropTrailingNonIdent(std::basic_string<Char>& word) {
  // Shortens the word only. The caller's position stays behind the dropped characters, so "Name."
  // gives "Name" with the dot already consumed.
  while (!word.empty() && !IsIdent(word.back()))
    word.pop_back();
}

template <typename Char>
void ReadTokenT(std::basic_string_view<Char> text, Char extra, size_t& position,
                std::basic_string<Char>& word) {
  word.clear();
  SkipBlanksT(text, position);
  if (!Inside(text, position)) return;
  const Char first = At(text, position);
  if (first == Char('\'') || first == Char('"')) {
    ++position;
    // Stops on the closing mark without passing it; stepping over it is the caller's part. Without
    // a closing mark the rest of the text is taken.
    while (Inside(text, position) && At(text, position) != first)
      word += At(text, position++);
    return;
  }
  while (Inside(text, position)) {
    const Char c = At(text, position);
    if (!IsIdent(c) && c != Char('.') && c != extra) break;
    word += c;
    ++position;
  }
  DropTrailingNonIdent(word);
}

// The text classified by its ".", ":" and "_" counts.
enum class TNumberForm { DateTime, Date, Time, Plain, TooManyDots };

TNumberForm Classify(std::u16string_view text) {
  size_t dots = 0;
  size_t colons = 0;
  size_t underscores = 0;
  for (const char16_t c : text) {
    dots += c == u'.';
    colons += c == u':';
    underscores += c == u'_';
  }
  // The order of the tests decides mixed texts: "1.2.2020_10:30" has two dots and a colon, but its
  // underscore makes it a date with time. "1.5" falls through to Plain, and three dots without
  // colon or underscore are too many.
  if (underscores > 0) return TNumberForm::DateTime;
  if (dots == 2) return TNumberForm::Date;
  if (colons > 0) return TNumberForm::Time;
  if (dots < 2) return TNumberForm::Plain;
  return TNumberForm::TooManyDots;
}

bool ParseInteger(std::string_view text, int64_t& value) {
  // from_chars accepts a valid beginning, so "12a" stores 12 and still returns false through the
  // end test. The value counts only when the result is true.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseReal(std::string_view text, double& value) {
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The finite test is needed because from_chars also reads "inf" and "nan".
  return error == std::errc() && end == text.data() + text.size() && !text.empty() &&
         std::isfinite(value);
}

} // namespace

bool IsScriptIdentifier(std::string_view name) {
  // The first check runs before name.begin() + 1 is formed, which requires a name that is not
  // empty.
  return IsValidIdentifier(name) && std::all_of(name.begin() + 1, name.end(), IsIdentChar);
}

void SkipBlanks(std::string_view text, size_t& position) {
  SkipBlanksT(text, position);
}
void SkipBlanksStr(std::string_view text, size_t& position) {
  SkipBlanksT(text, position);
}
void SkipBlanksWide(std::u16string_view text, size_t& position) {
  SkipBlanksT(text, position);
}

void ScanDecimal(std::string_view text, size_t& position, uint16_t& value) {
  ScanDigits(text, position, value);
}
void ScanDigitsStr(std::string_view text, size_t& position, uint16_t& value) {
  ScanDigits(text, position, value);
}

void ReadNumberText(std::u16string_view text, size_t& position, std::u16string& number) {
  number.clear();
  while (Inside(text, position)) {
    const char16_t c = At(text, position);
    if (!IsDigitChar(c) && c != u'.' && c != u':' && c != u'_') break;
    // ".." after a number starts a comment, never belongs to the number.
    if (c == u'.' && Inside(text, position + 1) && At(text, position + 1) == u'.') break;
    number += c;
    ++position;
  }
  // A single dot at the end is handed back to the text: "12." gives "12" and the position rests on
  // the dot, unlike in the identifier scanners.
  if (!number.empty() && number.back() == u'.') {
    number.pop_back();
    --position;
  }
}

void ScanIdentifierWide(std::u16string_view text, char16_t extra, size_t& position,
                        std::u16string& word) {
  word.clear();
  // Does not skip blanks, so a blank at the position gives an empty word unless it is the extra
  // character. ReadIdentifierWide skips them first.
  while (Inside(text, position) &&
         (IsIdentCharWide(At(text, position)) || At(text, position) == extra)) {
    word += At(text, position++);
  }
  DropTrailingNonIdent(word);
}

void ReadIdentifierWide(std::u16string_view text, char16_t extra, size_t& position,
                        std::u16string& word) {
  SkipBlanksT(text, position);
  ScanIdentifierWide(text, extra, position, word);
}

void ReadTokenShort(std::string_view text, char extra, size_t& position, std::string& word) {
  ReadTokenT(text, extra, position, word);
  // Only the word is cut; the position is already behind the whole token.
  if (word.size() > kShortStringMax) word.resize(kShortStringMax);
}

void ReadTokenWide(std::u16string_view text, char16_t extra, size_t& position,
                   std::u16string& word) {
  ReadTokenT(text, extra, position, word);
}

void ReadPathText(std::u16string_view text, size_t& position, std::u16string& path) {
  path.clear();
  SkipBlanksT(text, position);
  while (Inside(text, position)) {
    const char16_t c = At(text, position);
    // Quotes are not treated specially; a character outside this set ends the path and stays
    // unread.
    if (!IsIdentCharWide(c) && c != u':' && c != u'\\' && c != u'.') break;
    path += c;
    ++position;
  }
}

TTextTokenKind NextTextToken(std::u16string_view text, size_t& position, std::u16string& token) {
  token.clear();
  SkipBlanksT(text, position);
  // The end gives ttOther with an empty token, whereas a single unknown character gives ttOther
  // with that character in it.
  if (!Inside(text, position)) return ttOther;
  const char16_t first = At(text, position);
  // Tested before numbers, so ".5" comes out as "." and then "5".
  if (std::u16string_view(u"!$+,-.:;?").find(first) != std::u16string_view::npos) {
    token = first;
    ++position;
    return ttPunctuation;
  }
  if (first == u'\'' || first == u'"') {
    ++position;
    while (Inside(text, position) && At(text, position) != first)
      token += At(text, position++);
    // The position rests on the closing mark. A caller that goes on scanning must step over it, or
    // the next call takes it for an opening mark.
    return ttQuoted;
  }
  if (IsLetterWide(first)) {
    while (Inside(text, position) && IsIdentCharWide(At(text, position)))
      token += At(text, position++);
    return ttIdentifier;
  }
  if (IsDigitChar(first)) {
    // Unlike ReadNumberText this does not stop at ".." and keeps a dot at the end: "1..5" is one
    // token.
    while (Inside(text, position)) {
      const char16_t c = At(text, position);
      if (!IsDigitChar(c) && c != u'.' && c != u':' && c != u'_') break;
      token += c;
      ++position;
    }
    return ttNumber;
  }
  token = first;
  ++position;
  return ttOther;
}

void ReplaceIdentifier(std::string_view text, std::string_view oldName, std::string_view newName,
                       std::string& result) {
  // Byte for byte into UTF-16 units of the same value, so the 8-bit text comes
  // back unchanged wherever nothing is replaced.
  std::u16string wide(text.size(), u'\0');
  // The cast through uint8_t keeps bytes above 0x7F from being sign-extended. One unit per byte
  // also lets positions in wide serve as offsets into text.
  for (size_t i = 0; i < text.size(); ++i)
    wide[i] = static_cast<uint8_t>(text[i]);
  std::string out;
  size_t position = 1;
  size_t copied = 0; // bytes of `text` already in `out`
  std::u16string token;
  while (position <= wide.size()) {
    const size_t before = position;
    SkipBlanksT(std::u16string_view(wide), position);
    // 0-based offset of the token itself, taken after the blanks so that they are copied
    // unchanged.
    const size_t start = position - 1;
    const TTextTokenKind kind = NextTextToken(wide, position, token);
    if (kind == ttQuoted && position <= wide.size()) ++position; // the closing mark
    // Names match byte for byte, letter case included. The length test makes sure std::equal does
    // not run past oldName.
    if (kind == ttIdentifier && token.size() == oldName.size() &&
        std::equal(token.begin(), token.end(), oldName.begin(),
                   [](char16_t a, char b) { return a == static_cast<uint8_t>(b); })) {
      // Copies the untouched stretch before the name. With "a + ab", "a" replaced by "x" sets
      // copied to 1; "ab" differs in length, and the final append adds " + ab", giving "x + ab".
      out.append(text.substr(copied, start - copied));
      out.append(newName);
      copied = position - 1;
    }
    // Guards against an endless loop should a token leave the position where it was.
    if (position == before) break;
  }
  out.append(text.substr(copied));
  // Assigned last, so text may be a view of result itself.
  result = std::move(out);
}

int ScanDateTimeText(std::u16string_view text, double& real, int64_t& integer) {
  const std::string narrow = WideToAnsi(text);
  // Returns 1 when integer holds the value, 0 when real does, and a negated message number on
  // failure. Only the output named by the return value may be read.
  switch (Classify(text)) {
  case TNumberForm::DateTime: {
    TQlbTimeStamp stamp;
    if (const int error = ParseDateTimeText(narrow, stamp); error != 0) return -error;
    real = TimeStampToFloat(stamp);
    return 0;
  }
  case TNumberForm::Date: {
    int32_t packed = 0;
    if (const int error = ParseDateText(narrow, packed); error != 0) return -error;
    integer = PackedToDayNumber(packed);
    return 1;
  }
  case TNumberForm::Time: {
    int32_t ms = 0;
    if (const int error = ParseTimeMs(narrow, ms); error != 0) return -error;
    // A time becomes a fraction of a day; the cast to double prevents an integer division.
    real = ms / static_cast<double>(kMsPerDay);
    return 0;
  }
  case TNumberForm::Plain:
    // Integers are tried first. One too large for 64 bits, such as 9223372036854775808, fails here
    // and is then read as a real; "1.5" also gets there, after leaving 1 in integer.
    if (ParseInteger(narrow, integer)) return 1;
    if (ParseReal(narrow, real)) return 0;
    return -kMsgInvalidNumber;
  case TNumberForm::TooManyDots:
    break;
  }
  return -kMsgExpressionNotComplete;
}

TQlbResult StrToEasyValue(std::u16string_view text, TQlbVariant& value) {
  const std::string narrow = WideToAnsi(text);
  // Uses the same classification as ScanDateTimeText but stores a typed value, so dates and times
  // keep their own type. On failure value is left untouched, since each branch sets it only after
  // parsing succeeds.
  switch (Classify(text)) {
  case TNumberForm::DateTime: {
    TQlbTimeStamp stamp;
    if (const int error = ParseDateTimeText(narrow, stamp); error != 0)
      return static_cast<TQlbResult>(-error);
    QlbVarSetDateTime(value, stamp);
    return 0;
  }
  case TNumberForm::Date: {
    int32_t packed = 0;
    if (const int error = ParseDateText(narrow, packed); error != 0)
      return static_cast<TQlbResult>(-error);
    QlbVarSetDate(value, PackedToDayNumber(packed));
    return 0;
  }
  case TNumberForm::Time: {
    int32_t ms = 0;
    if (const int error = ParseTimeMs(narrow, ms); error != 0)
      return static_cast<TQlbResult>(-error);
    QlbVarSetTime(value, ms * kTicksPerMs);
    return 0;
  }
  case TNumberForm::Plain: {
    int64_t integer = 0;
    double real = 0;
    if (ParseInteger(narrow, integer)) {
      QlbVarSetInteger(value, false, integer);
    } else if (ParseReal(narrow, real)) {
      // Stores the double's bit pattern as the raw payload, not a converted number.
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(real));
    } else {
      return -kMsgInvalidNumber;
    }
    return 0;
  }
  case TNumberForm::TooManyDots:
    break;
  }
  return -kMsgExpressionNotComplete;
}

} // namespace qlb
