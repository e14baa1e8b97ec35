/*
 * Cuts text into words and gathers them, with the records they occur in, in a word tree. ScanText
 * feeds characters through a small state machine; a finished word goes to EndWord, which drops
 * stop words, and on to AddWord, which assigns ids and stores occurrences. State, pending word and
 * pending entity live in the scanner between calls, so a text may arrive in pieces, and ResetState
 * belongs before each new record. Entity decoding serves both the scanner and StripHtml, which
 * work on Windows-1252 codes.
 */
#include "tables/QlbFulltextScanner.h"

#include <array>
#include <charconv>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "platform/PlatformFile.h"

namespace qlb {

namespace {

// One accent family: the vowels (or letters) it decorates and their
// Windows-1252 codes, lower case then upper case.
struct TAccentFamily {
  std::string_view Suffix;
  std::string_view Letters;
  // Codes[i] belongs to Letters[i]: in "Ouml" the O is at index 4 of "aouAOU", which gives 0xD6.
  // Shorter families leave zeros at the end that no letter index reaches.
  std::array<uint8_t, 10> Codes;
};

constexpr std::array<TAccentFamily, 7> kFamilies{{
    {"uml", "aouAOU", {0xE4, 0xF6, 0xFC, 0xC4, 0xD6, 0xDC}},
    {"ring", "aA", {0xE5, 0xC5}},
    {"slash", "oOc", {0xF8, 0xD8, 0xA2}},
    {"tilde", "nN", {0xF1, 0xD1}},
    {"acute", "aeiouAEIOU", {0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xC1, 0xC9, 0xCD, 0xD3, 0xDA}},
    {"grave", "aeiouAEIOU", {0xE0, 0xE8, 0xEC, 0xF2, 0xF9, 0xC0, 0xC8, 0xCC, 0xD2, 0xD9}},
    {"circ", "aeiouAEIOU", {0xE2, 0xEA, 0xEE, 0xF4, 0xFB, 0xC2, 0xCA, 0xCE, 0xD4, 0xDB}},
}};

struct TNamedEntity {
  std::string_view Name;
  uint8_t Code;
};

constexpr std::array<TNamedEntity, 8> kNamedEntities{{
    {"copy", 169}, {"amp", 38}, {"quot", 34}, {"lt", 60}, {"gt", 62}, {"reg", 174}, {"trade", 153}, {"nbsp", 32},
}};

}  // namespace

bool IsWordLetter(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
  switch (c) {
    case u'\u0160':  // Š (138)
    case u'\u0152':  // Œ (140)
    case u'\u0161':  // š (154)
    case u'\u0153':  // œ (156)
    case u'\u0178':  // Ÿ (159)
    case u'\u00B5':  // µ
      return true;
    default:
      break;
  }
  // The two gaps, 0xD7 and 0xF7, are the multiplication and division signs.
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFF);
}

uint8_t DecodeHtmlEntity(std::string_view name) {
  constexpr uint8_t kUnknown = '?';
  if (name.empty()) return kUnknown;
  if (name[0] == '#') {
    uint32_t code = 0;
    // The digits must fill the rest of the name, so a hexadecimal form such as "#x41" ends as
    // unknown.
    const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), code);
    if (error != std::errc() || end != name.data() + name.size() || name.size() == 1) return kUnknown;
    if (code <= 0xFF) return static_cast<uint8_t>(code);
    // Above Latin-1: the character's Windows-1252 code, where it has one.
    const std::string ansi = WideToAnsi(std::u16string(1, static_cast<char16_t>(code > 0xFFFF ? 0 : code)));
    // For example 8364, the euro sign, becomes 0x80; a code above 0xFFFF is refused rather than
    // cut to 16 bits.
    return ansi.size() == 1 && code <= 0xFFFF && ansi[0] != '?' ? static_cast<uint8_t>(ansi[0]) : kUnknown;
  }
  const char first = name[0];
  for (const TAccentFamily& family : kFamilies) {
    if (name.size() == family.Suffix.size() + 1 && EqualsNoCase(name.substr(1), family.Suffix)) {
      const size_t at = family.Letters.find(first);
      // A letter the family lacks loses its accent: "yacute" gives a plain y.
      return at == std::string_view::npos ? static_cast<uint8_t>(first) : family.Codes[at];
    }
  }
  // The ligatures are told apart by their second letter.
  if (name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 3), "lig")) {
    switch (name[1]) {
      case 'E': return 0xC6;
      case 'e': return 0xE6;
      case 'z': return 0xDF;
      default: return 0;
    }
  }
  for (const TNamedEntity& entity : kNamedEntities) {
    if (EqualsNoCase(name, entity.Name)) return entity.Code;
  }
  return kUnknown;
}

void StripHtml(std::string& text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '<') {
      const size_t close = text.find('>', i + 1);
      // A "<" that is not closed drops the rest of the text.
      i = close == std::string::npos ? text.size() : close + 1;
      continue;
    }
    if (c == '&' && i + 1 < text.size() && text[i + 1] != ' ') {
      const size_t semicolon = text.find(';', i + 1);
      if (semicolon != std::string::npos) {
        const uint8_t decoded = DecodeHtmlEntity(std::string_view(text).substr(i + 1, semicolon - i - 1));
        if (decoded != '?') {
          result += static_cast<char>(decoded);
        } else {
          result.append(text, i, semicolon - i + 1);
        }
        i = semicolon + 1;
        continue;
      }
    }
    result += c;
    ++i;
  }
  text = std::move(result);
}

void LoadStopWords(const std::string& fileName, TQlbStopWords& words) {
  words.clear();
  if (fileName.empty()) return;
  const platform::FileHandle handle = platform::FileOpen(fileName, platform::kOpenRead | platform::kShareDenyNone);
  if (handle == platform::kInvalidHandle) return;
  const int64_t size = platform::FileSize(handle);
  std::string content(static_cast<size_t>(size > 0 ? size : 0), '\0');
  const int64_t read = size > 0 ? platform::FileRead(handle, content.data(), size, 0) : 0;
  platform::FileClose(handle);
  // A short or failed read leaves the set empty, not partly filled.
  if (read != size) return;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line = std::string_view(content).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) words.insert(AnsiToWide(line));
    start = end + 1;
  }
}

bool TFullTextScanner::IsWordChar(char16_t c) const {
  if (ExtraWordChars.find(c) != std::u16string::npos) return true;
  return wordClass_ == TWordClass::kIdentifier ? IsIdentCharWide(c) : IsWordLetter(c);
}

void TFullTextScanner::ResetState() {
  state_ = kBetweenWords;
  word_.clear();
  entity_.clear();
}

void TFullTextScanner::EndWord(TWordTree& tree, uint32_t recordNo, uint32_t recordId) {
  if (!word_.empty() && (StopWords == nullptr || StopWords->count(word_) == 0)) {
    AddWord(tree, word_, recordNo, recordId);
  }
  word_.clear();
}

void TFullTextScanner::ScanText(TWordTree& tree, std::u16string_view text, uint32_t recordNo, uint32_t recordId,
                                bool final) {
  const bool html = (Mode & kModeHtml) != 0;
  auto append = [this](char16_t c) {
    // Characters beyond the limit are dropped while the state stays in the word, so the tail of a
    // long word does not start a second one.
    if (word_.size() < WordLength) word_ += c;
  };
  for (const char16_t c : text) {
    switch (state_) {
      case kInWord:
        if (IsWordChar(c)) {
          append(c);
        } else if (html && c == u'&') {
          // The pending word is kept: "caf&eacute;s" collects "caf", then the decoded letter, then
          // "s", and ends as one word.
          entity_.clear();
          state_ = kInEntity;  // an entity can continue the word
        } else {
          EndWord(tree, recordNo, recordId);
          state_ = html && c == u'<' ? kInTag : kBetweenWords;
        }
        break;
      case kBetweenWords:
        if (html && c == u'<') {
          state_ = kInTag;
        } else if (html && c == u'&') {
          entity_.clear();
          state_ = kInEntity;
        } else if (IsWordChar(c)) {
          word_.assign(1, c);
          state_ = kInWord;
        }
        break;
      case kInTag:
        if (c == u'>') state_ = kBetweenWords;
        break;
      case kInEntity:
        // "#" leads a numeric reference.
        if (IsIdentCharWide(c) || (c == u'#' && entity_.empty())) {
          if (entity_.size() < kMaxWordLength) entity_ += static_cast<char>(c);
        } else if (c == u';') {
          const std::u16string decoded = AnsiToWide(std::string(1, static_cast<char>(DecodeHtmlEntity(entity_))));
          // This tests letters alone, not IsWordChar, so a decoded digit or extra character ends
          // the word.
          if (IsWordLetter(decoded[0])) {
            append(decoded[0]);
            state_ = kInWord;
          } else {
            EndWord(tree, recordNo, recordId);
            state_ = kBetweenWords;
          }
        }
        break;
    }
  }
  if (final) {
    if (state_ == kInWord) EndWord(tree, recordNo, recordId);
    // A tag still open outlives the text, because a memo scanned line by line may break inside
    // one; ResetState closes it.
    if (state_ != kInTag) state_ = kBetweenWords;
  }
}

void TFullTextScanner::AddWord(TWordTree& tree, const std::u16string& word, uint32_t recordNo, uint32_t recordId) {
  // The exclusion tree is recognised by its address and takes bare words, without ids or
  // occurrences.
  if (&tree == &excluded_) {
    excluded_.emplace(word, TWordEntry{});
    return;
  }
  if (excluded_.count(word) != 0) return;
  auto found = tree.find(word);
  if (found == tree.end()) {
    if ((Mode & kModeKnownWordsOnly) != 0) return;
    found = tree.emplace(word, TWordEntry{}).first;
    found->second.Id = NextWordId++;
    DictionaryChanged = true;
  }
  TWordEntry& entry = found->second;
  // With a limit of 3, the count climbs to 4 and then stops; the next occurrence lands here.
  // Flushes already skip words whose count has reached 3.
  if (entry.Count > MaxFrequency) {
    // Found too often to be worth indexing: its occurrences go for good.
    std::vector<TOccurrence>().swap(entry.Occurrences);
    return;
  }
  // The stored counts must be rewritten even when no word is new.
  if (DictionaryCountColumn) DictionaryChanged = true;
  // Records are scanned one after another, so a repeat within a record can be recognised from the
  // last occurrence alone.
  if (!entry.Occurrences.empty() && entry.Occurrences.back().RecordNo == recordNo) return;
  entry.Occurrences.push_back({recordNo, recordId, FieldMask});
  ++entry.Count;
  OccurrenceMemory += kOccurrenceBytes;
}

void TFullTextScanner::AddDictionaryWord(TWordTree& tree, const std::u16string& word, uint32_t id, int32_t count) {
  // The first entry of a word wins; a later duplicate, compared folded, is ignored.
  if (tree.count(word) != 0) return;
  tree.emplace(word, TWordEntry{id, count, {}});
}

void TFullTextScanner::ClearOccurrences(TWordTree& tree) {
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  for (auto& [word, entry] : tree) std::vector<TOccurrence>().swap(entry.Occurrences);
}

}  // namespace qlb
