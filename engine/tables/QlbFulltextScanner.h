// The word scanner of table-based full-text indexes: splits texts into words
// (plain text, or HTML with its markup skipped and its entities decoded),
// drops stop words, and collects the words of a run with their occurrences
// in a word tree, from which the dictionary table and the link records are
// written. HTML entity decoding and markup stripping are shared with the
// engine language.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbBits.h"
#include "tables/QlbFulltextIndex.h"
#include "tables/QlbRelation.h"

namespace qlb {

class TQlbEngine;

// Windows-1252 letters: A-Z, a-z, Š Œ š œ Ÿ µ, À-Ö, Ø-ö, ø-ÿ (as UTF-16).
bool IsWordLetter(char16_t c);

// The Windows-1252 character of an entity name (the text between "&" and
// ";"): "#" and a decimal code; the accent families ("Auml", "eacute",
// "aring", "oslash", "ntilde", "AElig", ...); copy, amp, quot, lt, gt, reg,
// trade and nbsp (a blank); "?" for any other name.
uint8_t DecodeHtmlEntity(std::string_view name);

// Removes markup from a Windows-1252 text: "<...>" goes, a known entity
// becomes its character, an unknown one stays as written.
void StripHtml(std::string& text);

using TQlbStopWords = std::set<std::u16string, TQlbFoldedLess>;

// One word per line of a Windows-1252 text file; an empty name or a file
// that cannot be read gives no stop words.
void LoadStopWords(const std::string& fileName, TQlbStopWords& words);

class TFullTextScanner {
 public:
  enum : uint16_t {
    kModeLoadDictionary = 1,
    kModeKnownWordsOnly = 2,
    kModeIndexOnly = 4,
    kModeHtml = 8,
    kModeDictionaryOnly = 16,
  };
  static constexpr size_t kMaxWordLength = 255;
  static constexpr int64_t kOccurrenceBytes = 16;

  // What makes a character part of a word besides the extra characters:
  // the identifier characters (bulk builds) or the Windows-1252 letters
  // (single records).
  enum class TWordClass : uint8_t { kIdentifier, kLetters };

  struct TOccurrence {
    uint32_t RecordNo = 0;
    uint32_t RecordId = 0;
    uint16_t Mask = 0;
  };
  struct TWordEntry {
    uint32_t Id = 0;
    int32_t Count = 0;  // records the word was found in
    std::vector<TOccurrence> Occurrences;  // oldest first
    bool LinksWritten = false;  // a flush wrote links naming the word
  };
  using TWordTree = std::map<std::u16string, TWordEntry, TQlbFoldedLess>;

  explicit TFullTextScanner(TWordClass wordClass) : wordClass_(wordClass) {}

  // ----- settings
  int32_t MaxFrequency = INT32_MAX;  // a word is indexed while found in fewer records
  uint16_t Mode = 0;
  const TQlbStopWords* StopWords = nullptr;  // not owned
  std::u16string ExtraWordChars;
  uint16_t FieldMask = 0;  // goes with every occurrence
  size_t WordLength = kMaxWordLength;  // longer words are cut
  bool DictionaryCountColumn = false;

  // ----- state
  bool DictionaryChanged = false;
  uint32_t NextWordId = 1;
  int64_t OccurrenceMemory = 0;

  bool IsWordChar(char16_t c) const;

  // Scans a text into the tree; the words go with the record. A text that is
  // not final continues into the next one (a word may run on).
  void ScanText(TWordTree& tree, std::u16string_view text, uint32_t recordNo, uint32_t recordId, bool final);
  // Records a word of a record (mode 2 keeps new words out).
  void AddWord(TWordTree& tree, const std::u16string& word, uint32_t recordNo, uint32_t recordId);
  // Enters a word of the existing dictionary with its id and count.
  void AddDictionaryWord(TWordTree& tree, const std::u16string& word, uint32_t id, int32_t count);
  // Drops every occurrence; words, ids and counts stay.
  void ClearOccurrences(TWordTree& tree);

  TWordTree& ExcludedWords() { return excluded_; }
  // Between texts of a new record: no word and no markup pending.
  void ResetState();

 private:
  enum : uint8_t { kInWord = 0, kBetweenWords = 1, kInTag = 2, kInEntity = 3 };

  void EndWord(TWordTree& tree, uint32_t recordNo, uint32_t recordId);

  TWordClass wordClass_;
  TWordTree excluded_;
  uint8_t state_ = kBetweenWords;
  std::u16string word_;
  std::string entity_;
};

// ----- Builds and searches over dictionary tables (QlbFulltextScanner_tables.cpp)

// What the two builders take. Tables are slots of the session; the field
// lists are compiled (field references and link paths, separated by ",").
struct TFullTextScanArgs {
  TQlbEngine* Engine = nullptr; // the session's engine, not owned
  int32_t SessionNumber = 0;
  uint16_t MainTable = 0;
  std::string FieldList;
  uint16_t RelationTable = 0;
  uint16_t DictionaryTable = 0;
  std::u16string ExtraWordChars;
  uint16_t MaskColumn = 0;     // a SmallInt column of the main table, 0 for none
  int32_t MaxFrequency = 0;    // 0 or below: no limit
  const TQlbStopWords* StopWords = nullptr;  // not owned; none: no stop words
  uint16_t Mode = 0;           // TFullTextScanner::kMode...
  int32_t MemoryLimit = 0;     // occurrence bytes held before a flush; 0: 1,000,000
  std::string ExclusionFieldList;  // whole-table build: words of these fields are left out per record
};

// Adds the words of the main table's current record (its default accessor's)
// to the dictionary and links them to the record: 0, or a negated engine
// error (-104 when a table cannot be locked).
int32_t FullTextScanRecord(const TFullTextScanArgs& args);

// Builds the links of every record of the main table: the relation table's
// record count, or a negated engine error.
int32_t FullTextScanRecords(const TFullTextScanArgs& args, const TQlbProgressCallback& progress);

// Evaluates a search text against a dictionary and its relation tables
// (slots; 0 = none) and sets bit r - 1 of `result` for every matching main
// record r: the number of set bits, or a negative error: -201 (the dictionary
// is not an engine table), -202 (a relation table is not open), -203 (")"
// missing), -204 (text left over), -98 (a relation table's keyword index
// does not link to an open main table).
// Operator characters of any length other than 3 keep ",", "+" and "-".
enum : int32_t {
  kFullTextNoDictionary = -201,
  kFullTextNoRelationTable = -202,
  kFullTextMissingParenthesis = -203,
  kFullTextTextLeft = -204,
};
int32_t FullTextSearch(TQlbEngine& engine, int32_t sessionNumber, uint16_t mainTable,
                       uint16_t dictionaryTable, std::u16string_view searchText,
                       TQlbBitArray& result, int64_t fieldMask,
                       std::span<const uint16_t> relationTables, std::u16string_view operatorChars,
                       std::u16string_view extraWordChars);

}  // namespace qlb
