// Small scanners over source and definition texts of the engine language, the
// conversion of literal text to an engine value, the split of a bracketed
// table-and-column reference, and the renaming of an identifier inside an
// expression text. The compiler and scanner, the relation and column model,
// the session and the SQL engine call them; they call the foundation's
// character classes, code pages and date parsers.
//
// Positions are 1-based. A scanner reads from the position and leaves it on
// the first character it did not take; no scanner reads past its text (a
// position past the end takes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbConvert.h"  // SplitTableFieldRef
#include "foundation/QlbErrors.h"
#include "foundation/QlbVariant.h"

namespace qlb {

// 1 to 40 characters, a letter first, then letters, digits, "_" or "-".
bool IsScriptIdentifier(std::string_view name);

// Move past blanks (space and tab).
void SkipBlanks(std::string_view text, size_t& position);
void SkipBlanksStr(std::string_view text, size_t& position);
void SkipBlanksWide(std::u16string_view text, size_t& position);

// Decimal digits into a 16-bit value; once it has reached 6,500 further digits
// are consumed but no longer added.
void ScanDecimal(std::string_view text, size_t& position, uint16_t& value);
void ScanDigitsStr(std::string_view text, size_t& position, uint16_t& value);

// Digits, ".", ":" and "_"; a final "." is given back.
void ReadNumberText(std::u16string_view text, size_t& position, std::u16string& number);
// Identifier characters and `extra`; trailing characters that are no
// identifier characters are dropped from the word (the position stays after
// them).
void ScanIdentifierWide(std::u16string_view text, char16_t extra, size_t& position,
                        std::u16string& word);
void ReadIdentifierWide(std::u16string_view text, char16_t extra, size_t& position,
                        std::u16string& word);
// After blanks: a quoted text without its marks (the position stays on the
// closing mark), or identifier characters, "." and `extra` with trailing
// non-identifier characters dropped. The short form gives at most 255
// characters.
void ReadTokenShort(std::string_view text, char extra, size_t& position, std::string& word);
void ReadTokenWide(std::u16string_view text, char16_t extra, size_t& position,
                   std::u16string& word);
// After blanks: identifier characters, ":", "\" and ".".
void ReadPathText(std::u16string_view text, size_t& position, std::u16string& path);

// Kinds of NextTextToken.
enum TTextTokenKind : int {
  ttOther = 0, // any other character alone; also the end (empty token)
  ttPunctuation = 1,
  ttIdentifier = 2,
  ttQuoted = 3, // without its marks; the position stays on the closing mark
  ttNumber = 4,
};
TTextTokenKind NextTextToken(std::u16string_view text, size_t& position, std::u16string& token);

// Every identifier equal to `oldName` (exactly) becomes `newName`; quoted
// texts, longer identifiers and everything else stay as they are.
void ReplaceIdentifier(std::string_view text, std::string_view oldName, std::string_view newName,
                       std::string& result);

// Classifies by its ".", ":" and "_": a date-time (Real day number with
// fraction, result 0), a date (integer day number, result 1), a time (Real
// fraction of the day, result 0), an integer (result 1) or a Real (result
// 0). -46 for no number, -41 for more than two "."; a refused date or time
// gives its parse error negated.
int ScanDateTimeText(std::u16string_view text, double& real, int64_t& integer);
// The same classification as a value: DateTime, Date, Time, Integer or Real.
TQlbResult StrToEasyValue(std::u16string_view text, TQlbVariant& value);

} // namespace qlb
