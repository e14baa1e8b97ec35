/*
 * Keeps an inverted word index: a B-tree holds entries of keyword id and record number, while the
 * words are rows of a dictionary table whose record ids serve as keyword ids. Record changes are
 * split into words, netted in a memory buffer and written as one sorted batch by Flush. A rebuild
 * instead gathers packed entries, spills sorted runs to a temporary file and merges them into a
 * bulk load. Searches parse a text into and-ed lists of or-ed patterns that ask the attached index
 * for keywords and records. Flushing needs both an open file and an attached dictionary.
 */
#include "tables/QlbFulltextIndex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <unordered_map>

#include "foundation/QlbBTree.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformCodePage.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFileExtra.h"
#include "platform/PlatformTempDir.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// The wildcards '*' and '?' are absent here, so a pattern keeps them inside its word. Changing
// this list changes how words are cut, and entries written under the old list would no longer
// agree with words cut under the new one.
constexpr std::u16string_view kSeparators =
    u" \t\n\r\u00B0^!\"\u00A7$%&/\\()[]{}=\u00B4`+-~'#,.;:@|";

// Key: record number, keyword id, weight.
struct TEntryKey {
  uint32_t RecordNo;
  uint32_t KeywordId;
  int16_t Weight;
};

// The key takes ten bytes: record number at 0, keyword id at 4, weight at 8. The byte order does
// not follow the sort order, so keys must be compared field by field through EntryBefore and not
// as raw bytes.
void PutEntry(uint8_t* key, const TEntryKey& entry) {
  TvrMemory::PutUInt32(key, 0, entry.RecordNo);
  TvrMemory::PutUInt32(key, 4, entry.KeywordId);
  TvrMemory::PutWord(key, 8, static_cast<uint16_t>(entry.Weight));
}

// The weight is stored as an unsigned word and cast back to signed, so a negative weight survives
// the round trip through PutEntry.
TEntryKey GetEntry(const uint8_t* key) {
  return {TvrMemory::GetUInt32(key, 0), TvrMemory::GetUInt32(key, 4),
          static_cast<int16_t>(TvrMemory::GetWord(key, 8))};
}

// Keyword id, then weight, then record number.
// Every search and insert of the tree compares through here: a field is read
// only when the ones before it are equal.
bool EntryBefore(void*, const void* a, const void* b, uint8_t*, uint32_t) {
  const uint32_t keywordA = TvrMemory::GetUInt32(a, 4);
  const uint32_t keywordB = TvrMemory::GetUInt32(b, 4);
  if (keywordA != keywordB) return keywordA < keywordB;
  const auto weightA = static_cast<int16_t>(TvrMemory::GetWord(a, 8));
  const auto weightB = static_cast<int16_t>(TvrMemory::GetWord(b, 8));
  if (weightA != weightB) return weightA < weightB;
  return TvrMemory::GetUInt32(a, 0) < TvrMemory::GetUInt32(b, 0);
}

bool FoldedEqual(const std::u16string& a, const std::u16string& b) { return ComparePWideFolded(a.c_str(), b.c_str()) == 0; }

// Cuts the text to the prefix's length in UTF-16 units and compares the two folded. An empty
// prefix matches any text, which lets a pattern that begins with a wildcard walk the whole
// dictionary.
bool StartsWithFolded(const std::u16string& text, const std::u16string& prefix) {
  if (text.size() < prefix.size()) return false;
  return FoldedEqual(text.substr(0, prefix.size()), prefix);
}

// Calls visit with views into the text, not copies, so a visitor that keeps a word must copy it.
// Runs of separators count as one: "a, b" gives "a" and "b".
template <class Visit>
void ForEachWord(std::u16string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    while (start < text.size() && IsFulltextSeparator(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !IsFulltextSeparator(text[end])) ++end;
    // After trailing separators start and end both sit at the end of the text, so no empty word is
    // visited. TKeywordBuffer relies on that, because a length of 0 marks its free slots.
    if (end > start) visit(text.substr(start, end - start));
    start = end;
  }
}

// A rebuild's runs lie in a private folder of the temporary folder, named
// while the run file is made and nameless from then on.
constexpr std::string_view kRunFolderPrefix = "qlbwords-";
constexpr std::string_view kRunFolderMask = "qlbwords-??????";
constexpr std::string_view kRunFileName = "runs";
// Days: a run folder made this long before a new one belongs to a rebuild
// that died while its folder still had a name.
constexpr double kLeftoverAge = 60.0 / 86400.0;

// Removes what rebuilds that died left beside `own` (a run folder just
// made): the run folders made more than a minute before it and their run
// files. Nothing else goes: a folder that holds another file stays, and a
// run file is reached only beneath the temporary folder.
void RemoveLeftRunFolders(const std::string& own) {
  // The folder name arrives with a trailing backslash. It is stripped first, so that the last
  // remaining backslash divides the temporary folder from the run folder's own name.
  std::string path = own;
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) return;
  const std::string base = path.substr(0, cut + 1);
  const std::string ownName = path.substr(cut + 1);
  std::vector<std::pair<std::string, double>> folders;
  platform::SearchRec found;
  for (bool more = platform::FindFirst(base + std::string(kRunFolderMask), platform::kAttrDirectory, found); more;
       more = platform::FindNext(found)) {
    // The names are collected first and the search is closed before anything is removed, so the
    // removals do not disturb a running directory search.
    if ((found.Attr & platform::kAttrDirectory) != 0) folders.emplace_back(found.Name, found.Time);
  }
  platform::FindClose(found);
  const auto mine = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == ownName; });
  if (mine == folders.end()) return;
  // The age is measured against the time of the folder just made, so both times come from the same
  // file system and the system clock is not consulted. Without an entry for the own folder there
  // is nothing to compare with, and the function has already returned.
  const double before = mine->second - kLeftoverAge;
  platform::TConfinedFolder beneath(base);
  for (const auto& [name, time] : folders) {
    // The mask's letters match in either case: the name must be as made.
    if (name == ownName || time >= before || name.size() != kRunFolderMask.size() ||
        name.compare(0, kRunFolderPrefix.size(), kRunFolderPrefix) != 0) {
      continue;
    }
    const std::string folder = base + name + "\\";
    const std::string runs = folder + std::string(kRunFileName);
    if (platform::FileExists(runs)) {
      // The file is opened exclusively and deleted through its handle. If the open fails, for
      // instance because another process still holds the file, it stays, and its folder then stays
      // too because it is not empty.
      const platform::FileHandle handle =
          platform::FileOpen(runs, platform::kOpenReadWrite | platform::kShareExclusive, &beneath);
      if (handle != platform::kInvalidHandle) {
        platform::DeleteEntryOfHandle(runs, handle);
        platform::FileClose(handle);
      }
    }
    // Removes only an empty folder, never one a link names.
    platform::RemovePrivateTempDirectory(folder);
  }
}

// The tree's file errors are the engine's read and write errors; a broken
// entry is a damaged index.
int16_t TreeErrorCode(uint16_t error) {
  // The result is a positive message code. Callers that return a TQlbResult negate it, while
  // RaiseEngineError takes it as it is.
  return static_cast<int16_t>(error == TQlbBTree::kErrEntry ? static_cast<uint16_t>(kMsgIndexDamaged) : error);
}

}  // namespace

// Every separator is below 256: a table answers for a character.
constexpr std::array<bool, 256> kSeparatorTable = [] {
  std::array<bool, 256> table{};
  // The table is filled at compile time. A separator of 256 or more would index past the array and
  // stop the build instead of going wrong at run time.
  for (char16_t c : kSeparators) table[c] = true;
  return table;
}();

// The range test comes first because it guards the table access: a character such as U+20AC would
// otherwise read past the 256 entries.
bool IsFulltextSeparator(char16_t c) { return c < 256 && kSeparatorTable[c]; }

bool IsFulltextWildcard(char16_t c) { return c == u'*' || c == u'?'; }

// Gives maps and sets an order in which two spellings that differ only by folding are the same
// key. A container using it keeps the spelling inserted first.
bool TQlbFoldedLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return ComparePWideFolded(a.c_str(), b.c_str()) < 0;
}

// Returns the distinct words in the order of their first appearance. The words are cut before they
// are compared, so with a maxLength of 4 the texts "Hausboot" and "hausen" give the single word
// "Haus".
void CollectFulltextWords(std::span<const std::u16string> texts, size_t maxLength, std::vector<std::u16string>& words) {
  words.clear();
  std::set<std::u16string, TQlbFoldedLess> seen;
  for (const std::u16string& text : texts) {
    ForEachWord(text, [&](std::u16string_view word) {
      std::u16string cut(word.substr(0, maxLength));
      // The set copies the word on insert, so moving it into the result afterwards is fine. The
      // move must not come before the insert.
      if (seen.insert(cut).second) words.push_back(std::move(cut));
    });
  }
}

// ---------------------------------------------------------------------------
// Keyword buffer

namespace {

uint64_t HashSpelling(std::u16string_view spelling) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (const char16_t c : spelling) hash = (hash ^ c) * 0x100000001B3u;
  // The slot is picked from the low bits of the hash, so the high bits are folded down into them.
  return hash ^ (hash >> 29);
}

}  // namespace

// Returns the keyword's number within the buffer, which is its index in keywords_ and not the
// dictionary id. The exact spelling is looked up first in an open-addressing table, so the folded
// comparison of order_ is needed once for each new spelling. "Haus" and "haus" take two slots that
// carry the same number.
uint32_t TKeywordBuffer::KeywordOf(std::u16string_view spelling) {
  if (spellings_.empty()) spellings_.resize(1024);
  const uint64_t hash = HashSpelling(spelling);
  // The slot count starts at 1024 and doubles, so it stays a power of two and this mask replaces a
  // division. Another starting size must be a power of two as well.
  const size_t mask = spellings_.size() - 1;
  for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
    TSpelling& slot = spellings_[at];
    // A free slot ends the search. At least half the slots are kept free, so the loop cannot run
    // forever.
    if (slot.Length == 0) break;
    if (slot.Hash == hash && slot.Length == spelling.size() &&
        std::u16string_view(characters_).substr(slot.Offset, slot.Length) == spelling) {
      return slot.Keyword;
    }
  }
  // A spelling not met yet joins the keyword it folds to, or starts one.
  const auto [found, added] = order_.try_emplace(std::u16string(spelling), static_cast<uint32_t>(keywords_.size()));
  if (added) keywords_.emplace_back();
  const uint32_t keyword = found->second;
  // With 1024 slots the 513th spelling gives 513 * 2 = 1026 and doubles the table. Growing moves
  // the slots, so the position found above is no longer valid and the probe below starts again
  // with the new mask.
  if ((spellingCount_ + 1) * 2 > spellings_.size()) GrowSpellings();
  TSpelling added_spelling{hash, keyword, static_cast<uint32_t>(characters_.size()),
                           static_cast<uint32_t>(spelling.size())};
  // The offset in the slot was taken before this append, so it points at the start of the new
  // characters. Slots hold offsets and not pointers because the string may move as it grows.
  characters_.append(spelling);
  const size_t newMask = spellings_.size() - 1;
  size_t at = static_cast<size_t>(hash) & newMask;
  while (spellings_[at].Length != 0) at = (at + 1) & newMask;
  spellings_[at] = added_spelling;
  ++spellingCount_;
  return keyword;
}

// Every used slot is placed anew, since its position depends on the mask. The stored hash spares
// hashing the characters again, and no comparison is needed because the spellings are already
// distinct.
void TKeywordBuffer::GrowSpellings() {
  std::vector<TSpelling> old(spellings_.size() * 2);
  old.swap(spellings_);
  const size_t mask = spellings_.size() - 1;
  for (const TSpelling& slot : old) {
    if (slot.Length == 0) continue;
    size_t at = static_cast<size_t>(slot.Hash) & mask;
    while (spellings_[at].Length != 0) at = (at + 1) & mask;
    spellings_[at] = slot;
  }
}

// Drops the spelling table but not the keywords or their changes. A spelling met afterwards goes
// through order_ again and finds the number it had before.
void TKeywordBuffer::ForgetSpellings() {
  spellings_.clear();
  characters_.clear();
  spellingCount_ = 0;
}

void TKeywordBuffer::Clear() {
  ForgetSpellings();
  order_.clear();
  keywords_.clear();
}

// Records a step of +1 for a word added to a record or -1 for one removed. Adding and removing a
// word of record 5 in a row leaves one change of 0, which Flush later skips.
void TKeywordBuffer::Step(uint32_t keyword, uint32_t recordNo, int16_t step) {
  TKeyword& k = keywords_[keyword];
  // Appended records come in record order; a record changed twice in a row
  // nets at once. Not once a record came out of order: netting clamps each
  // step, so an earlier entry of the record must take these steps one by
  // one, after its own.
  if (!k.Unsorted && !k.Changes.empty() && k.Changes.back().first == recordNo) {
    int16_t& net = k.Changes.back().second;
    net = static_cast<int16_t>(std::clamp(net + step, -1, 1));
    return;
  }
  // One record number lower than its predecessor is enough to mark the list. From then on steps
  // are just appended, and Settled does the sorting and netting when the changes are read.
  if (!k.Changes.empty() && k.Changes.back().first > recordNo) k.Unsorted = true;
  k.Changes.emplace_back(recordNo, static_cast<int16_t>(std::clamp<int>(step, -1, 1)));
}

// Returns the changes in ascending record order, one for each record. The steps (5,+1), (3,+1),
// (5,-1) are sorted to 3, 5, 5 and become (3,+1), (5,0). The work is done in place, so a second
// call finds a sorted list and returns at once.
const TKeywordBuffer::TChanges& TKeywordBuffer::Settled(uint32_t keyword) {
  TKeyword& k = keywords_[keyword];
  if (!k.Unsorted) return k.Changes;
  // Stable: a record's steps stay in the order they came, and net as they
  // came, each within -1..1.
  std::stable_sort(k.Changes.begin(), k.Changes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t n = 0; n < k.Changes.size(); ++n) {
    if (kept > 0 && k.Changes[kept - 1].first == k.Changes[n].first) {
      int16_t& net = k.Changes[kept - 1].second;
      // Each step is clamped as it is taken, because the order matters: -1, -1, +1 nets to 0 this
      // way, while a plain sum would give -1 and lose the final add.
      net = static_cast<int16_t>(std::clamp(net + k.Changes[n].second, -1, 1));
    } else {
      k.Changes[kept++] = k.Changes[n];
    }
  }
  k.Changes.resize(kept);
  k.Unsorted = false;
  return k.Changes;
}

// ---------------------------------------------------------------------------
// Terms

bool TQlbFullTextAtom::NextKeyword(bool continueSearch) {
  // Passing keyword_ back in is what continues the walk: the index holds no position of its own
  // and starts again from the keyword found last.
  keywordId_ = index_->FindKeyword(pattern_, keyword_, continueSearch);
  return keywordId_ != 0;
}

// Goes to the first entry of the first matching keyword that has one. Dictionary words without
// entries are passed over, since a word stays in the dictionary even when no record uses it any
// more.
bool TQlbFullTextAtom::First() {
  entryRecord_ = 0;
  for (bool more = NextKeyword(false); more; more = NextKeyword(true)) {
    if (index_->NextEntry(keywordId_, 0, true, entryRecord_)) return true;
  }
  entryRecord_ = 0;
  return false;
}

bool TQlbFullTextAtom::Next() {
  if (keywordId_ == 0) return false;
  // The entries of one keyword come in record order, but the keywords are walked one after
  // another. A record that holds both "Haus" and "Hausboot" is therefore met twice under the
  // pattern "haus*".
  if (index_->NextEntry(keywordId_, entryRecord_, false, entryRecord_)) return true;
  while (NextKeyword(true)) {
    if (index_->NextEntry(keywordId_, 0, true, entryRecord_)) return true;
  }
  entryRecord_ = 0;
  return false;
}

// Looks for any matching keyword that has an entry for the record and stops at the first. For a
// negated term the answer is turned round, so a pattern without any keyword matches each record.
bool TQlbFullTextAtom::MatchesRecord(uint32_t recordNo) {
  bool found = false;
  std::u16string keyword;
  for (uint32_t id = index_->FindKeyword(pattern_, keyword, false); id != 0 && !found;
       id = index_->FindKeyword(pattern_, keyword, true)) {
    found = index_->HasEntry(id, recordNo);
  }
  return found != negated_;
}

// A plain term starts from no records and sets its hits; a negated one starts from all records and
// clears them. Doing both in one pass spares a second result for the negation.
void TQlbFullTextAtom::Evaluate(TQlbFulltextResult& result) {
  if (negated_) {
    result.SetAllRecords();
  } else {
    result.ClearAllRecords();
  }
  std::u16string keyword;
  for (uint32_t id = index_->FindKeyword(pattern_, keyword, false); id != 0;
       id = index_->FindKeyword(pattern_, keyword, true)) {
    index_->ForEachEntry(id, [&](uint32_t recordNo) {
      // The result takes signed record numbers, so a larger number would turn negative in the cast
      // below. Such entries are left out.
      if (recordNo > static_cast<uint32_t>(INT32_MAX)) return;
      if (negated_) {
        result.ClearRecord(static_cast<int32_t>(recordNo));
      } else {
        result.SetRecord(static_cast<int32_t>(recordNo));
      }
    });
  }
}

uint32_t TQlbFullTextOrList::CurrentRecordNo() const {
  return current_ < atoms_.size() ? atoms_[current_]->CurrentRecordNo() : 0;
}

int16_t TQlbFullTextOrList::CurrentValue() const {
  return current_ < atoms_.size() ? atoms_[current_]->CurrentValue() : 0;
}

void TQlbFullTextOrList::Attach(TQlbFulltextIndex* index) {
  for (auto& atom : atoms_) atom->Attach(index);
}

void TQlbFullTextOrList::Detach() {
  for (auto& atom : atoms_) atom->Detach();
}

bool TQlbFullTextOrList::MatchesRecord(uint32_t recordNo) {
  return std::any_of(atoms_.begin(), atoms_.end(), [&](auto& atom) { return atom->MatchesRecord(recordNo); });
}

// Starts all the atoms and makes the first one with a hit the current one. Without any hit
// current_ stays 0.
bool TQlbFullTextOrList::First() {
  current_ = 0;
  bool any = false;
  std::vector<bool> hits;
  for (auto& atom : atoms_) hits.push_back(atom->First());
  for (size_t n = 0; n < hits.size(); ++n) {
    if (hits[n]) {
      current_ = n;
      any = true;
      break;
    }
  }
  return any;
}

bool TQlbFullTextOrList::Next() {
  if (current_ >= atoms_.size()) return false;
  if (atoms_[current_]->Next()) return true;
  // Once an atom is exhausted the next one is started from its beginning. After the last, current_
  // equals the number of atoms, and CurrentRecordNo and CurrentValue answer 0.
  while (++current_ < atoms_.size()) {
    if (atoms_[current_]->First()) return true;
  }
  return false;
}

void TQlbFullTextOrList::Evaluate(TQlbFulltextResult& result) {
  // An empty list matches nothing, in line with MatchesRecord. Clearing is needed because the
  // result may arrive with records set.
  if (atoms_.empty()) {
    result.ClearAllRecords();
    return;
  }
  atoms_[0]->Evaluate(result);
  for (size_t n = 1; n < atoms_.size(); ++n) {
    // The first atom writes straight into the caller's result. Each further one needs a result of
    // its own, since Evaluate begins by setting or clearing all records and would wipe out what
    // was gathered so far.
    TQlbFulltextResult more(result.Name(), result.SearchText(), result.GetCount());
    atoms_[n]->Evaluate(more);
    result.UnionWith(more);
  }
}

void TQlbFullTextSearchCondition::Attach(TQlbFulltextIndex* index) {
  for (auto& term : terms_) term->Attach(index);
}

void TQlbFullTextSearchCondition::Detach() {
  for (auto& term : terms_) term->Detach();
}

// An empty condition is tested for separately, because all_of over no terms would be true and
// match every record.
bool TQlbFullTextSearchCondition::MatchesRecord(uint32_t recordNo) {
  return !terms_.empty() &&
         std::all_of(terms_.begin(), terms_.end(), [&](auto& term) { return term->MatchesRecord(recordNo); });
}

void TQlbFullTextSearchCondition::Evaluate(TQlbFulltextResult& result) {
  if (terms_.empty()) throw EvrException("The full-text search condition has no terms");
  terms_[0]->Evaluate(result);
  for (size_t n = 1; n < terms_.size(); ++n) {
    TQlbFulltextResult more(result.Name(), result.SearchText(), result.GetCount());
    terms_[n]->Evaluate(more);
    result.IntersectWith(more);
  }
}

// ---------------------------------------------------------------------------
// Parser

void TQlbFullTextSearchConditionParser::NextToken() {
  token_.clear();
  if (ended_) return;
  // These four separators carry meaning in a condition and must reach the tests below. The other
  // separators merely divide words here as they do in record texts.
  auto skipped = [](char16_t c) {
    return IsFulltextSeparator(c) && c != u',' && c != u'+' && c != u'/' && c != u'-';
  };
  while (position_ < text_.size() && skipped(text_[position_])) ++position_;
  if (position_ >= text_.size()) return;
  const char16_t c = text_[position_];
  if (c == u'+' || c == u'/') {
    ++position_;
    // '+' and '/' both mean "or" and become the same token, so Parse has one case for them. An
    // empty token means the end of the condition.
    token_ = u"+";
    return;
  }
  if (c == u'-') {
    ++position_;
    token_ = u"-";
    return;
  }
  if (c == u',') {
    // A comma ends the condition for good: the flag makes each later call return an empty token,
    // and the text behind the comma is not read.
    ended_ = true;
    return;
  }
  const size_t start = position_;
  while (position_ < text_.size() && (!IsFulltextSeparator(text_[position_]) || IsFulltextWildcard(text_[position_]))) {
    ++position_;
  }
  token_ = text_.substr(start, position_ - start);
}

// Builds an "and" of "or" lists. The text "rot+blau gelb -alt" becomes three terms: rot or blau,
// gelb, and not alt. A minus negates just the one pattern after it, which forms a list of its own.
std::unique_ptr<TQlbFullTextSearchCondition> TQlbFullTextSearchConditionParser::Parse() {
  auto condition = std::make_unique<TQlbFullTextSearchCondition>();
  auto isPattern = [this] { return !token_.empty() && token_ != u"+" && token_ != u"-"; };
  position_ = 0;
  ended_ = false;
  NextToken();
  while (!token_.empty()) {
    if (token_ == u"-") {
      NextToken();
      if (isPattern()) {
        auto list = std::make_unique<TQlbFullTextOrList>();
        list->Add(std::make_unique<TQlbFullTextAtom>(token_, true));
        condition->Add(std::move(list));
        NextToken();
      }
      // A minus without a pattern behind it is dropped. The token already read is looked at again
      // by the loop, so the parser still moves forward.
      continue;
    }
    if (token_ == u"+") NextToken();
    auto list = std::make_unique<TQlbFullTextOrList>();
    while (isPattern()) {
      list->Add(std::make_unique<TQlbFullTextAtom>(token_, false));
      NextToken();
      // A pattern not followed by "+" closes the list, so the next word starts a new term that
      // must match too.
      if (token_ != u"+") break;
      NextToken();
    }
    // A stray "+" leaves the list empty. It is not added, because an empty list matches no record
    // and would make the whole condition fail.
    if (list->Count() > 0) condition->Add(std::move(list));
  }
  return condition;
}

// ---------------------------------------------------------------------------
// The index

TQlbFulltextIndex::TQlbFulltextIndex(std::string_view name, std::unique_ptr<TQlbClientStorage> storage,
                                     TQlbEncryption* cipher, int16_t level)
    : name_(name), tree_(std::make_unique<TQlbBTree>(std::move(storage))) {
  tree_->Level = level;
  tree_->SetEncryption(cipher);
  // The comparison has to be in place before a file is created or opened, since the tree relies on
  // it for finding and placing entries.
  tree_->SetCompare(0, &EntryBefore, nullptr);
}

TQlbFulltextIndex::~TQlbFulltextIndex() {
  try {
    Close();
  } catch (const std::exception&) {
    // A file that cannot be closed has nothing more to give.
  }
}

void TQlbFulltextIndex::RaiseTreeError(const std::u16string& fileName) {
  RaiseEngineError(TreeErrorCode(tree_->Error), fileName);
}

void TQlbFulltextIndex::CreateFile(const std::u16string& fileName) {
  tree_->CreateIndex(fileName, kNodeSize, 0, 0, kKeyLength);
  if (tree_->Error != TQlbBTree::kErrNone) RaiseTreeError(fileName);
  open_ = true;
  readOnly_ = false;
  // A new file counts as being built until FinishRebuild succeeds. Until then ClearMark does
  // nothing.
  building_ = true;
  WriteOwnerArea();
  tree_->Flush();
}

void TQlbFulltextIndex::OpenFile(const std::u16string& fileName, bool readOnly) {
  tree_->OpenIndex(fileName, readOnly, 0, false);
  if (tree_->Error != TQlbBTree::kErrNone) RaiseTreeError(fileName);
  // A file with another key length does not hold this kind of entry, and GetEntry would misread
  // it. The tree is closed here because open_ is not set yet and Close would not do it.
  if (tree_->KeyLength != kKeyLength) {
    tree_->Close();
    RaiseDamageError(kMsgIndexDamaged, fileName);
  }
  // Set before the owner area is read: if that raises, the destructor still closes the tree.
  open_ = true;
  readOnly_ = readOnly;
  ReadOwnerArea();
}

void TQlbFulltextIndex::Close() {
  if (!open_) return;
  // Cleared before the tree is closed, so a close that raises is not tried again by the
  // destructor.
  open_ = false;
  tree_->Close();
}

void TQlbFulltextIndex::MakeEmpty() {
  // The buffered changes go along with the entries. Otherwise the next Flush would write changes
  // that were meant for the old contents.
  buffer_.Clear();
  tree_->MakeEmpty();
}

// Stores column count, columns, length of the dictionary name, the name and a flag word one after
// another. Two columns and a name of five characters take 2 + 4 + 2 + 5 + 2 = 15 bytes.
// ReadOwnerArea walks the same order, so the two must change together.
void TQlbFulltextIndex::WriteOwnerArea() {
  std::vector<uint8_t> area(2 + 2 * columns_.size() + 2 + dictionaryName_.size() + 2);
  size_t at = 0;
  TvrMemory::PutWord(area.data(), at, static_cast<uint16_t>(columns_.size()));
  at += 2;
  for (uint16_t column : columns_) {
    TvrMemory::PutWord(area.data(), at, column);
    at += 2;
  }
  TvrMemory::PutWord(area.data(), at, static_cast<uint16_t>(dictionaryName_.size()));
  at += 2;
  std::memcpy(area.data() + at, dictionaryName_.data(), dictionaryName_.size());
  at += dictionaryName_.size();
  // A mark left by a dead writer stays until its repair is done.
  const uint16_t flags = static_cast<uint16_t>((mayAdd_ ? kMayAddKeywords : 0) |
                                               (marked_ || leftMarked_ ? kChangesUnsettled : 0));
  TvrMemory::PutWord(area.data(), at, flags);
  // The area shares the header's node with the tree's own header. Too many columns or too long a
  // name is refused before anything is written.
  if (static_cast<int32_t>(area.size()) > kNodeSize - tree_->HeaderSize()) {
    RaiseEngineError(kMsgInvalidIndexSpecification, AnsiToWide(name_));
  }
  tree_->WriteUserHeader(0, area.data(), static_cast<int32_t>(area.size()));
}

void TQlbFulltextIndex::ReadOwnerArea() {
  const int32_t room = tree_->NodeSize - tree_->HeaderSize();
  std::vector<uint8_t> area(static_cast<size_t>(std::max(room, 0)));
  if (!area.empty()) tree_->ReadUserHeader(0, area.data(), room);
  // Counts are checked against the room: a damaged area must not lead the
  // reads past it.
  auto word = [&](size_t at) -> int32_t {
    if (at + 2 > area.size()) RaiseDamageError(kMsgIndexDamaged, AnsiToWide(name_));
    return TvrMemory::GetWord(area.data(), at);
  };
  size_t at = 0;
  const int32_t count = word(at);
  at += 2;
  columns_.clear();
  for (int32_t n = 0; n < count; ++n, at += 2) columns_.push_back(static_cast<uint16_t>(word(at)));
  const int32_t length = word(at);
  at += 2;
  if (at + static_cast<size_t>(length) > area.size()) RaiseDamageError(kMsgIndexDamaged, AnsiToWide(name_));
  dictionaryName_.assign(reinterpret_cast<const char*>(area.data() + at), static_cast<size_t>(length));
  at += static_cast<size_t>(length);
  const int32_t flags = word(at);
  mayAdd_ = (flags & kMayAddKeywords) != 0;
  // The flag counts as left behind only if this object did not set it itself. Reading the area
  // back during its own changes must not look like another writer's unfinished work.
  leftMarked_ = (flags & kChangesUnsettled) != 0 && !marked_;
}

// Writes the flag and flushes it before the changes it covers. If the process ends between here
// and ClearMark, the flag is still on file and ReadOwnerArea reports it at the next opening.
void TQlbFulltextIndex::MarkChanging() {
  if (marked_ || !open_ || readOnly_) return;
  marked_ = true;
  WriteOwnerArea();
  tree_->Flush();
}

void TQlbFulltextIndex::ClearMark() {
  // The flag stays while a build is unfinished or changes still wait in the buffer, because the
  // file does not yet match the records. Callers therefore flush first and clear the mark
  // afterwards.
  if (!marked_ || building_ || !buffer_.IsEmpty() || !open_ || readOnly_) return;
  marked_ = false;
  leftMarked_ = false;
  WriteOwnerArea();
  tree_->Flush();
}

bool TQlbFulltextIndex::ReadLeftMark() {
  if (!open_) return false;
  // The header is fetched anew, so that a flag written through another opening of the file since
  // the last read is seen.
  tree_->Refresh();
  ReadOwnerArea();
  return leftMarked_;
}

// Hands the flag over from "changing" to "left behind". It stays on file, and a later ClearMark
// does nothing since marked_ is false; AdoptMark has to come first.
void TQlbFulltextIndex::MarkForRepair() {
  if (!open_ || readOnly_) return;
  marked_ = false;
  leftMarked_ = true;
  WriteOwnerArea();
  tree_->Flush();
}

// Takes over a flag that was left behind, so that ClearMark can remove it once the repair is done.
// Nothing is written, because the flag on file looks the same in both states.
void TQlbFulltextIndex::AdoptMark() {
  marked_ = true;
  leftMarked_ = false;
}

// Keyword id is the first field of the sort order, so the last entry holds the highest id. An
// empty tree or a failed search gives 0.
uint32_t TQlbFulltextIndex::HighestKeywordId() {
  std::array<uint8_t, kKeyLength> key{};
  if (tree_->FindLast(key.data()) != TQlbBTree::kDone) return 0;
  return GetEntry(key.data()).KeywordId;
}

void TQlbFulltextIndex::AttachDictionary(TQlbAccessor* dictionary) {
  // Stays null until all the checks have passed. If one of them raises, the index is left without
  // a dictionary and not with a half-checked one.
  dictionary_ = nullptr;
  TQlbRelation* relation = dictionary != nullptr ? &dictionary->Relation() : nullptr;
  Precondition(relation != nullptr, "AttachDictionary without a dictionary");
  int16_t found = -1;
  for (int16_t slot = relation->GetFirstIndexNo(); slot <= relation->GetLastIndexNo() && found < 0; ++slot) {
    TQlbIndexFile* file = relation->GetIndexFile(slot);
    // The keyword column must be the first part of the index, because FindKeyword walks words by
    // prefix. The descending bit is masked out for the comparison.
    if (file != nullptr && (file->Definition().PartColumn(1) & ~TQlbIndexDef::kDescending) == kKeywordColumn) {
      found = slot;
    }
  }
  if (found < 0) throw EvrException("Full-text index needs index on keyword column in dictionary table");
  if (relation->GetRecordIdColumn() <= 0) RaiseEngineError(kMsgNoRecordIdColumn, AnsiToWide(dictionaryName_));
  keywordIndex_ = static_cast<uint8_t>(found);
  const TQlbColumnType type = relation->GetColumnType(kKeywordColumn);
  // Characters, not bytes: a stored text is cut to them.
  const TQlbColumnDef& column = relation->GetColumnDef(kKeywordColumn);
  const auto width = static_cast<size_t>(std::max(MaxTextLength(type, column.Size, column.HasNullByte()), 0));
  // Words are cut to what the column can hold, so that a word read back from the dictionary equals
  // the one looked up. A column of 20 characters gives 20, or less if the general limit is lower;
  // other column types take the general limit.
  keywordWidth_ = (type == kColumnString || type == kColumnWideString) && width > 0
                      ? std::min(width, kMaxKeywordLength)
                      : kMaxKeywordLength;
  dictionary_ = dictionary;
}

size_t TQlbFulltextIndex::KeywordWidth() const { return keywordWidth_; }

namespace {

// The UTF-16 unit of each 8-bit character.
const std::array<char16_t, 256>& WideOfAnsi() {
  static const std::array<char16_t, 256> table = [] {
    std::array<char16_t, 256> t{};
    for (size_t c = 0; c < t.size(); ++c) t[c] = AnsiCharToWide(static_cast<unsigned char>(c));
    return t;
  }();
  return table;
}

}  // namespace

void GatherFulltextWords(std::span<const TQlbFulltextText> texts, size_t maxLength, uint32_t recordNo, int16_t step,
                         TKeywordBuffer& buffer, std::u16string& scratch) {
  // One pass number covers all texts of the call, so the columns of a record are handed over
  // together and not in separate calls.
  const uint32_t pass = buffer.NextPass();
  const std::array<char16_t, 256>& wide = WideOfAnsi();
  for (const TQlbFulltextText& text : texts) {
    std::u16string_view units = text.Wide;
    if (!text.IsWide) {
      scratch.resize(text.Ansi.size());
      for (size_t n = 0; n < text.Ansi.size(); ++n) scratch[n] = wide[static_cast<unsigned char>(text.Ansi[n])];
      // The view points into scratch and is valid until the next 8-bit text overwrites it.
      // KeywordOf copies the characters it keeps, so nothing refers to the buffer afterwards.
      units = scratch;
    }
    ForEachWord(units, [&](std::u16string_view word) {
      buffer.ChangeOnce(buffer.KeywordOf(word.substr(0, maxLength)), pass, recordNo, step);
    });
  }
}

TQlbResult TQlbFulltextIndex::ChangeWords(std::span<const TQlbFulltextText> texts, uint32_t recordNo, int16_t step) {
  GatherFulltextWords(texts, KeywordWidth(), recordNo, step, buffer_, widened_);
  // The limit is tested after the record's words are in, so the buffer may pass it by one record's
  // words. A negative result comes from this early flush, and the changes then remain buffered.
  return buffer_.KeywordCount() > kMaxBufferedKeywords ? Flush() : 0;
}

TQlbResult TQlbFulltextIndex::AddRecordTexts(std::span<const TQlbFulltextText> texts, uint32_t recordNo) {
  return ChangeWords(texts, recordNo, +1);
}

TQlbResult TQlbFulltextIndex::RemoveRecordTexts(std::span<const TQlbFulltextText> texts, uint32_t recordNo) {
  return ChangeWords(texts, recordNo, -1);
}

// ---------------------------------------------------------------------------
// Regeneration

// The gathered words and entries. A word is looked up by its spelling first;
// a spelling not met yet joins the keyword it folds to, or starts one.
struct TQlbFulltextIndex::TRebuild {
  struct TRun {
    int64_t Offset;
    int64_t Count;
  };
  std::unordered_map<std::u16string, uint32_t> Spellings;
  std::map<std::u16string, uint32_t, TQlbFoldedLess> Folded;
  std::vector<std::u16string> Keywords;  // the first spelling of each
  // The 0 is ambiguous on its own, which is why Resolved exists: a dropped keyword has 0 here and
  // is marked resolved, and so is not looked up again at each spill.
  std::vector<uint32_t> Ids;             // 0: none yet, or dropped
  std::vector<bool> Resolved;
  // (keyword << 32) | record while gathered, (id << 32) | record once sorted.
  std::vector<uint64_t> Entries;
  std::string Folder;
  std::string RunFile;
  platform::FileHandle Handle = platform::kInvalidHandle;
  std::vector<TRun> Runs;
  int64_t RunBytes = 0;

  ~TRebuild() {
    // The order matters: the file is closed before it is deleted, and the folder can be removed
    // only once it is empty. A name cleared by SpillRebuild means there is nothing left to delete.
    if (Handle != platform::kInvalidHandle) platform::FileClose(Handle);
    if (!RunFile.empty()) platform::DeleteFile(RunFile);
    if (!Folder.empty()) platform::RemovePrivateTempDirectory(Folder);
  }

  uint32_t KeywordOf(std::u16string_view word) {
    std::u16string spelling(word);
    if (const auto found = Spellings.find(spelling); found != Spellings.end()) return found->second;
    auto [at, added] = Folded.try_emplace(spelling, static_cast<uint32_t>(Keywords.size()));
    if (added) {
      Keywords.push_back(spelling);
      Ids.push_back(0);
      Resolved.push_back(false);
    }
    Spellings.emplace(std::move(spelling), at->second);
    return at->second;
  }
};

void TQlbFulltextIndex::TRebuildDeleter::operator()(TRebuild* rebuild) const { delete rebuild; }

void TQlbFulltextIndex::BeginRebuild() {
  building_ = true;
  // The old entries are gone from here on. The rebuild must run to the end of FinishRebuild before
  // the index answers searches again.
  MakeEmpty();
  rebuild_.reset(new TRebuild);
}

TQlbResult TQlbFulltextIndex::AddRebuildTexts(std::span<const std::u16string> texts, uint32_t recordNo) {
  Precondition(rebuild_ != nullptr, "AddRebuildTexts outside a rebuild");
  TRebuild& r = *rebuild_;
  const size_t width = KeywordWidth();
  for (const std::u16string& text : texts) {
    ForEachWord(text, [&](std::u16string_view word) {
      // Packs the pair into one number so that entries sort as plain integers. Keyword 2 in record
      // 9 becomes 2 * 4294967296 + 9 = 8589934601. The keyword is still the rebuild's own number
      // here, and SortRebuildEntries swaps it for the id.
      r.Entries.push_back(static_cast<uint64_t>(r.KeywordOf(word.substr(0, width))) << 32 | recordNo);
    });
  }
  // A record's entries stay in one run: no entry is in two.
  return r.Entries.size() >= RebuildBudget ? SpillRebuild() : 0;
}

// Looks up or adds the words gathered since the last call, under a write lock on the dictionary.
// Words handled by an earlier spill are skipped, so each one costs a single dictionary search in
// the whole rebuild.
TQlbResult TQlbFulltextIndex::ResolveRebuildKeywords() {
  TRebuild& r = *rebuild_;
  TQlbRelation& relation = dictionary_->Relation();
  TQlbWriteLock lock(relation);
  if (lock.Result() < 0) return lock.Result();
  // In keyword order, as the buffered changes give the dictionary theirs.
  for (const auto& [word, keyword] : r.Folded) {
    if (r.Resolved[keyword]) continue;
    const int64_t id = KeywordId(r.Keywords[keyword]);
    if (id < 0) return static_cast<TQlbResult>(id);
    r.Ids[keyword] = static_cast<uint32_t>(id);
    r.Resolved[keyword] = true;
  }
  // The keywords are on file before the entries that name their ids.
  return relation.Flush(false);
}

void TQlbFulltextIndex::SortRebuildEntries() {
  TRebuild& r = *rebuild_;
  size_t kept = 0;
  for (const uint64_t entry : r.Entries) {
    const uint32_t id = r.Ids[static_cast<size_t>(entry >> 32)];
    // A keyword the dictionary does not have and may not take is dropped.
    if (id != 0) r.Entries[kept++] = static_cast<uint64_t>(id) << 32 | (entry & 0xFFFFFFFFu);
  }
  r.Entries.resize(kept);
  // Sorted by id and then by record number. With the same weight in each entry this is exactly the
  // order of EntryBefore, which the bulk load needs.
  std::sort(r.Entries.begin(), r.Entries.end());
  // A record counts a keyword once.
  r.Entries.erase(std::unique(r.Entries.begin(), r.Entries.end()), r.Entries.end());
}

TQlbResult TQlbFulltextIndex::SpillRebuild() {
  TRebuild& r = *rebuild_;
  // The ids must be known before the sort, since a run is ordered by dictionary id. Runs sorted by
  // the rebuild's own numbers could not be merged.
  const TQlbResult resolved = ResolveRebuildKeywords();
  if (resolved < 0) return resolved;
  SortRebuildEntries();
  if (r.Handle == platform::kInvalidHandle) {
    r.Folder = platform::MakePrivateTempDirectory(kRunFolderPrefix);
    if (r.Folder.empty()) return -kMsgFileWriteError;
    r.RunFile = r.Folder + std::string(kRunFileName);
    r.Handle = platform::FileCreateNew(r.RunFile, platform::kOpenReadWrite | platform::kShareExclusive);
    if (r.Handle == platform::kInvalidHandle) {
      // The file was not made here, so its name is forgotten and the destructor does not try to
      // delete it. The folder's name stays and is removed there.
      r.RunFile.clear();
      return -kMsgFileWriteError;
    }
    RemoveLeftRunFolders(r.Folder);
    // The open file needs no name: a rebuild killed from now on leaves
    // nothing behind.
    if (platform::DeleteEntryOfHandle(r.RunFile, r.Handle)) r.RunFile.clear();
    // The folder can go only after its file has lost its name. If either step fails, the names are
    // kept and the destructor tries again.
    if (r.RunFile.empty() && platform::RemovePrivateTempDirectory(r.Folder)) r.Folder.clear();
  }
  const auto bytes = static_cast<int64_t>(r.Entries.size() * sizeof(uint64_t));
  if (platform::FileWrite(r.Handle, r.Entries.data(), bytes, r.RunBytes) != bytes) return -kMsgFileWriteError;
  r.Runs.push_back({r.RunBytes, static_cast<int64_t>(r.Entries.size())});
  // Runs lie one behind the other in the file. Offset and total are raised only after a full
  // write, so a failed run is not recorded.
  r.RunBytes += bytes;
  r.Entries.clear();
  return 0;
}

TQlbResult TQlbFulltextIndex::FinishRebuild() {
  Precondition(rebuild_ != nullptr && dictionary_ != nullptr && open_, "FinishRebuild outside a rebuild");
  // The gathered words and the run file go however the writing ends.
  struct TEnd {
    std::unique_ptr<TRebuild, TRebuildDeleter>& Rebuild;
    ~TEnd() { Rebuild.reset(); }
  } end{rebuild_};
  if (readOnly_) return -kMsgFileWriteError;
  TRebuild& r = *rebuild_;
  TQlbResult result = 0;
  try {
    // Needed even after spills, because the words gathered since the last one have no ids yet.
    result = ResolveRebuildKeywords();
    if (result < 0) return result;
    SortRebuildEntries();
    // The runs and what is still in memory, merged: each source's head in a
    // heap, smallest first.
    struct TSource {
      std::vector<uint64_t> Buffer;
      size_t At = 0;
      int64_t Offset = 0;
      int64_t Left = 0;
    };
    // One source for each run and a last one for the entries still in memory. That last one has no
    // file part: its Left stays 0, so refill never reads for it.
    std::vector<TSource> sources(r.Runs.size() + 1);
    int64_t total = static_cast<int64_t>(r.Entries.size());
    // The memory budget is shared among the sources, with a floor of 4096 entries so that many
    // runs do not lead to tiny reads. A budget of 1,000,000 entries and 9 runs gives 100,000 for
    // each.
    const size_t chunk = std::max<size_t>(4096, RebuildBudget / (r.Runs.size() + 1));
    for (size_t n = 0; n < r.Runs.size(); ++n) {
      sources[n].Offset = r.Runs[n].Offset;
      sources[n].Left = r.Runs[n].Count;
      total += r.Runs[n].Count;
    }
    sources.back().Buffer = std::move(r.Entries);
    bool readFailed = false;
    // Tells whether the source has a current entry, reading the next chunk when the buffer is used
    // up. A short read sets readFailed and makes the source look exhausted, so the load ends early
    // and the flag has to be checked after it.
    auto refill = [&](TSource& source) {
      if (source.At < source.Buffer.size() || source.Left == 0) return source.At < source.Buffer.size();
      const size_t count = static_cast<size_t>(std::min<int64_t>(source.Left, static_cast<int64_t>(chunk)));
      source.Buffer.resize(count);
      const auto bytes = static_cast<int64_t>(count * sizeof(uint64_t));
      if (platform::FileRead(r.Handle, source.Buffer.data(), bytes, source.Offset) != bytes) {
        readFailed = true;
        source.Buffer.clear();
        source.Left = 0;
        return false;
      }
      source.At = 0;
      source.Offset += bytes;
      source.Left -= static_cast<int64_t>(count);
      return true;
    };
    // The standard heap keeps its largest element on top, so the comparison is turned round to
    // bring up the smallest entry.
    auto later = [&](size_t a, size_t b) {
      return sources[a].Buffer[sources[a].At] > sources[b].Buffer[sources[b].At];
    };
    std::vector<size_t> heap;
    for (size_t n = 0; n < sources.size(); ++n) {
      if (refill(sources[n])) heap.push_back(n);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    const int loaded = tree_->BulkLoad(total, tree_->MaxEntries, [&](uint8_t* key) {
      if (heap.empty()) return false;
      // Moves the source with the smallest entry to the back of the heap. After its entry is taken
      // it is pushed in again with its next one, or dropped when it is exhausted.
      std::pop_heap(heap.begin(), heap.end(), later);
      TSource& source = sources[heap.back()];
      const uint64_t entry = source.Buffer[source.At++];
      // The narrowing cast keeps the low 32 bits, the record number; the shift brings down the
      // keyword id.
      PutEntry(key, {static_cast<uint32_t>(entry), static_cast<uint32_t>(entry >> 32), kWeight});
      if (refill(source)) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
      return true;
    });
    // A failed read ends the load too soon, and the tree then fails as well or ends up short. The
    // read error is the cause and is reported first.
    if (readFailed) result = -kMsgFileReadError;
    if (loaded != TQlbBTree::kDone && result == 0) result = static_cast<TQlbResult>(-TreeErrorCode(tree_->Error));
    WriteOwnerArea();
    tree_->Flush();
    // After a failure the index still counts as being built, so ClearMark leaves the flag on file.
    if (result >= 0) building_ = false;
  } catch (const EQlbEngine& e) {
    result = static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
  }
  return result;
}

// Returns the dictionary's record id for a word, 0 if it is missing and may not be added, or a
// negative error code. The wide return type lets one value carry all three.
int64_t TQlbFulltextIndex::KeywordId(const std::u16string& keyword) {
  TQlbRelation& relation = dictionary_->Relation();
  TQlbIndexFile* file = relation.GetIndexFile(keywordIndex_);
  if (file == nullptr) return -kMsgIndexNotFound;
  std::vector<uint8_t> key(static_cast<size_t>(file->KeySize()) + 1);
  TQlbResult r = relation.KeyFromText(keywordIndex_, u'\x01', keyword, key.data(), 0);
  if (r < 0) return r;
  bool exact = true;
  const int32_t found = dictionary_->FindKeyText(keywordIndex_, key.data(), exact);
  if (found < 0) return found;
  int32_t id = 0;
  if (found == 0) {
    if (!mayAdd_) return 0;
    if ((r = dictionary_->Insert()) < 0) return r;
    if ((r = dictionary_->SetFieldAsString(kKeywordColumn, keyword, false)) < 0 || (r = dictionary_->Post()) < 0) {
      // Takes back the started row, so that the accessor is not left in the middle of an insert
      // after a failed set or post.
      dictionary_->Cancel();
      return r;
    }
  }
  r = dictionary_->GetRecordId(id);
  if (r < 0) return r;
  // An id of 0 would read as "dropped" to the callers and a negative one as an error code, so
  // neither may be returned as an id.
  if (id <= 0) return -kMsgNoRecordIdColumn;
  return id;
}

TQlbResult TQlbFulltextIndex::WriteEntries(std::vector<std::pair<uint64_t, int16_t>>& changes,
                                           std::vector<TKeywordRun>& runs) {
  // Each keyword's run is in record order already: the runs go in id order.
  // Only keywords the dictionary takes as one id (two spellings of one
  // keyword) need their entries merged, stably: they keep their order.
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  const bool shared =
      std::adjacent_find(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.Id == b.Id; }) !=
      runs.end();
  if (shared) {
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    std::vector<std::pair<uint64_t, int16_t>> sorted;
    sorted.reserve(changes.size());
    // Whole runs are copied in id order, which costs less than sorting the single changes. Runs
    // for ids 7 and 3 become the block of 3 followed by the block of 7, each still in record
    // order.
    for (const TKeywordRun& run : runs) {
      sorted.insert(sorted.end(), changes.begin() + static_cast<ptrdiff_t>(run.Begin),
                    changes.begin() + static_cast<ptrdiff_t>(run.End));
    }
    changes.swap(sorted);
  }
  std::array<uint8_t, 4 + kKeyLength> entry{};
  for (const auto& [at, delta] : changes) {
    // The key starts four bytes into the buffer, and the bytes before it stay zero. The changes
    // arrive in tree order, so neighbouring inserts and deletes fall close together in the tree.
    PutEntry(entry.data() + 4, {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), kWeight});
    // An entry already there (or already gone) is what the change wants.
    const int r = delta > 0 ? tree_->InsertNext(entry.data()) : tree_->Delete(entry.data());
    if (r == TQlbBTree::kFailed) return static_cast<TQlbResult>(-TreeErrorCode(tree_->Error));
  }
  return 0;
}

TQlbResult TQlbFulltextIndex::Flush() {
  // Returning early leaves an index without changes free of the dictionary lock, and lets Flush be
  // called before a dictionary is attached.
  if (buffer_.IsEmpty()) return 0;
  Precondition(dictionary_ != nullptr && open_, "Flush of a full-text index without its dictionary or file");
  if (readOnly_) return -kMsgFileWriteError;
  TQlbRelation& relation = dictionary_->Relation();
  // Any exception (a failed allocation included) gives the lock back.
  TQlbWriteLock lock(relation);
  if (lock.Result() < 0) return lock.Result();
  TQlbResult result = 0;
  try {
    std::vector<std::pair<uint64_t, int16_t>> changes;
    std::vector<TKeywordRun> runs;
    result = buffer_.ForEach([&](const std::u16string& keyword, const TKeywordBuffer::TChanges& netted) {
      // Changes that netted out (a word added and taken back) need no
      // keyword: the dictionary does not grow by them.
      if (std::all_of(netted.begin(), netted.end(), [](const auto& change) { return change.second == 0; })) {
        return TQlbResult{0};
      }
      const int64_t id = KeywordId(keyword);
      if (id < 0) return static_cast<TQlbResult>(id);
      // A keyword the dictionary does not have and may not take is dropped.
      if (id == 0) return TQlbResult{0};
      const size_t begin = changes.size();
      for (const auto& [recordNo, delta] : netted) {
        if (delta != 0) changes.emplace_back(static_cast<uint64_t>(id) << 32 | recordNo, delta);
      }
      runs.push_back({static_cast<uint32_t>(id), begin, changes.size()});
      return TQlbResult{0};
    });
    // The whole batch waits for the next flush when any of it fails: its
    // entries written so far are what it wants again.
    if (result >= 0) result = WriteEntries(changes, runs);
    // Cleared only after the whole batch is written. After a failure the same changes are tried
    // again, and entries that are already in place do no harm to the second attempt.
    if (result >= 0) buffer_.Clear();
    // The keywords are on file before the entries that name their ids.
    const TQlbResult dictionary = relation.Flush(false);
    if (result >= 0 && dictionary < 0) result = dictionary;
    WriteOwnerArea();
    tree_->Flush();
  } catch (const EQlbEngine& e) {
    result = static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
  }
  return result;
}

// Finds the next dictionary word that matches the pattern and returns its id, or 0 when there is
// none or an error occurs. For "ha*s" it jumps to the first word from "ha" on and tests each one
// against the mask until the prefix changes. The accessor's order and position are changed on the
// way.
uint32_t TQlbFulltextIndex::FindKeyword(std::u16string_view pattern, std::u16string& keyword, bool continueSearch) {
  if (dictionary_ == nullptr) return 0;
  TQlbRelation& relation = dictionary_->Relation();
  TQlbIndexFile* file = relation.GetIndexFile(keywordIndex_);
  if (file == nullptr) return 0;
  const size_t wild = pattern.find_first_of(u"*?");
  std::u16string prefix(pattern.substr(0, wild));
  std::u16string mask(pattern);
  if (wild == std::u16string_view::npos) {
    // Stored words were cut to the keyword width, so a plain search word is cut the same way.
    // Without that a long word would never be found.
    prefix.resize(std::min(prefix.size(), KeywordWidth()));
    mask = prefix;
  } else if (prefix.size() > KeywordWidth()) {
    // No stored word is as long as this prefix, so nothing can match.
    return 0;
  }
  if (dictionary_->Order() != kIndexOrder || dictionary_->IndexNo() != keywordIndex_) {
    if (dictionary_->SetOrder(kIndexOrder, keywordIndex_) < 0) return 0;
  }
  std::vector<uint8_t> key(static_cast<size_t>(file->KeySize()) + 1);
  // Continuing starts at the keyword found last, wherever the accessor has
  // been since.
  const std::u16string& start = continueSearch ? keyword : prefix;
  if (relation.KeyFromText(keywordIndex_, u'\x01', start, key.data(), 0) < 0) return 0;
  bool exact = false;
  if (dictionary_->FindKeyText(keywordIndex_, key.data(), exact) <= 0) return 0;
  std::u16string text;
  bool skipFirst = continueSearch;
  // The walk ends at the first keyword that no longer starts with the
  // prefix, so keywords going on with any character are found.
  for (;;) {
    if (dictionary_->GetFieldAsWideString(kKeywordColumn, text) < 0) return 0;
    if (!StartsWithFolded(text, prefix)) return 0;
    // Only the first word of a continued walk can be the one found last. If that word has left the
    // dictionary since, the search lands on its successor, which differs and is not skipped.
    const bool passed = skipFirst && FoldedEqual(text, keyword);
    skipFirst = false;
    if (!passed && MatchesWildcard(text, mask)) {
      int32_t id = 0;
      if (dictionary_->GetRecordId(id) < 0 || id <= 0) return 0;
      keyword = text;
      return static_cast<uint32_t>(id);
    }
    if (dictionary_->Next() != 0) return 0;
  }
}

bool TQlbFulltextIndex::NextEntry(uint32_t keywordId, uint32_t afterRecord, bool first, uint32_t& recordNo) {
  // Adding 1 to the highest number would wrap to 0 and start the keyword again from its first
  // record.
  if (!first && afterRecord == UINT32_MAX) return false;
  std::array<uint8_t, kKeyLength> key{};
  // Searches from the record after the given one: after record 7 it looks for 8 or the next
  // higher. The entry found may already belong to another keyword, which is why id and weight are
  // checked below.
  PutEntry(key.data(), {first ? 0 : afterRecord + 1, keywordId, kWeight});
  if (tree_->FindKey(key.data()) != TQlbBTree::kDone) return false;
  const TEntryKey found = GetEntry(key.data());
  if (found.KeywordId != keywordId || found.Weight != kWeight) return false;
  recordNo = found.RecordNo;
  return true;
}

// Walks the entries in one pass from the keyword's lowest possible key until another keyword or
// weight turns up. Unlike NextEntry, which reports a failed search as the end, this raises on a
// tree error.
void TQlbFulltextIndex::ForEachEntry(uint32_t keywordId, const std::function<void(uint32_t recordNo)>& visit) {
  std::array<uint8_t, kKeyLength> key{};
  PutEntry(key.data(), {0, keywordId, kWeight});
  const int walked = tree_->WalkFrom(key.data(), [&](const uint8_t* at) {
    const TEntryKey entry = GetEntry(at);
    if (entry.KeywordId != keywordId || entry.Weight != kWeight) return false;
    visit(entry.RecordNo);
    return true;
  });
  if (walked == TQlbBTree::kFailed) RaiseEngineError(TreeErrorCode(tree_->Error), AnsiToWide(name_));
}

bool TQlbFulltextIndex::HasEntry(uint32_t keywordId, uint32_t recordNo) {
  uint32_t found = 0;
  // Asks for the next entry after recordNo - 1, which is recordNo itself if it exists. Record 0 is
  // refused first, because the subtraction would wrap.
  return recordNo > 0 && NextEntry(keywordId, recordNo - 1, false, found) && found == recordNo;
}

void TQlbFulltextIndex::Search(std::u16string_view conditionText, TQlbFulltextResult& result) {
  TQlbFullTextSearchConditionParser parser(conditionText);
  std::unique_ptr<TQlbFullTextSearchCondition> condition = parser.Parse();
  condition->Attach(this);
  try {
    condition->Evaluate(result);
  } catch (...) {
    // The terms hold a plain pointer to this index, so they are detached on the error path as well
    // before the exception goes on.
    condition->Detach();
    throw;
  }
  condition->Detach();
}

}  // namespace qlb
