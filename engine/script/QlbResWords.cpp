/*
 * Finds rows of the built-in catalogue by name through binary search, or by category and number
 * through a linear scan, and reads single fields of a row. FindBuiltinIndex yields the 1-based
 * index that GetBuiltinRecord and the functions on top of it take, so its -1 must be filtered out
 * in between. Nothing here changes the rows.
 */
#include "script/QlbResWords.h"

#include <array>
#include <cassert>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace qlb {

namespace {

constexpr size_t kLookupNameMax = 255;

} // namespace

// Relies on the rows being sorted under the same comparison it searches with. Second names are
// found as well as main names; on false, category and number keep their old values.
bool FindBuiltinByName(std::string_view name, uint8_t& category, uint8_t& number) {
  const std::span<const TQlbResWord> rows = BuiltinCatalogue();
  if (name.size() > kLookupNameMax) name = name.substr(0, kLookupNameMax);
  int32_t low = 0;
  int32_t high = kBuiltinCount - 1;
  while (low <= high) {
    const int32_t middle = (low + high) / 2;
    const TQlbResWord& word = rows[static_cast<size_t>(middle)];
    const int order = CompareShortFolded(name, word.Name);
    if (order == 0) {
      category = word.Category;
      number = word.Number;
      return true;
    }
    if (order > 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return false;
}

// The main name's record, not merely the first in sorted order: second names
// carry no usage and no parameter texts, and several sort before their main
// name (the German Length, Upper, Lower, Month, Year, RightStr), so SQL
// reading the first record would refuse those functions.
int32_t FindBuiltinIndex(uint8_t category, uint8_t number) {
  const std::span<const TQlbResWord> rows = BuiltinCatalogue();
  int32_t first = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TQlbResWord& word = rows[i];
    if (word.Category != category || word.Number != number) continue;
    if (word.NameGroup == kNameGroupMain) return static_cast<int32_t>(i) + 1;
    // Only remembers the first second name; the scan goes on, as a main name may still follow.
    if (first < 0) first = static_cast<int32_t>(i) + 1;
  }
  return first;
}

std::string_view GetBuiltinName(uint8_t category, uint8_t number) {
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.Category == category && word.Number == number && word.NameGroup == kNameGroupMain) {
      return word.Name;
    }
  }
  return {};
}

const TQlbResWord& GetBuiltinRecord(int32_t n) {
  // Indexes start at 1, so n - 1 is the offset; 0 would wrap to a huge size_t.
  assert(n >= 1 && n <= kBuiltinCount);
  return BuiltinCatalogue()[static_cast<size_t>(n - 1)];
}

uint16_t GetBuiltinUsage(int32_t n) {
  return GetBuiltinRecord(n).UsageClass;
}

int32_t GetBuiltinParamCount(int32_t n) {
  const int16_t stored = GetBuiltinRecord(n).ParameterCount;
  // A stored 0 means "count the text": "Table, IndexNo: Integer" has one comma and gives 2.
  return stored != 0 ? stored : CountBuiltinParams(n);
}

int32_t CountParamsInText(std::string_view parameterText) {
  if (parameterText.empty()) return 0;
  int32_t count = 1;
  for (const char c : parameterText) {
    if (c == ',' || c == ';') ++count;
  }
  return count;
}

int32_t CountBuiltinParams(int32_t n) {
  return CountParamsInText(GetBuiltinRecord(n).ParameterText);
}

std::string GetBuiltinSignatureText(int32_t n) {
  const TQlbResWord& word = GetBuiltinRecord(n);
  if (word.ParameterText.empty() && word.ResultType.empty()) {
    // The literal is split because a hex escape takes in all hex digits that follow, and the "c"
    // would become part of it.
    return "*Weder Parameter noch R\xFC"
           "ckgabewert*";
  }
  std::string text;
  if (!word.ParameterText.empty()) {
    text += '(';
    text += word.ParameterText;
    text += ')';
  }
  if (!word.ResultType.empty()) {
    text += ": ";
    text += word.ResultType;
  }
  return text;
}

void CopyBuiltinCatalogue(TQlbResWords& words) {
  const std::span<const TQlbResWord> rows = BuiltinCatalogue();
  // Replaces what words held; the copied rows still view the catalogue's own texts.
  words.assign(rows.begin(), rows.end());
}

std::u16string FormatVariableTrace(std::string_view leftName, std::u16string_view leftType,
                                   std::string_view rightName, std::u16string_view rightType) {
  std::u16string line = u" ";
  line += AnsiToWide(leftName);
  line += u'[';
  line += leftType;
  line += u"]= ";
  line += AnsiToWide(rightName);
  line += u'[';
  line += rightType;
  line += u']';
  return line;
}

} // namespace qlb
