// Full-text indexes: the words of chosen columns of a table, kept in an index
// file of (record number, keyword id) entries beside a dictionary table that
// gives every keyword its id, and the search conditions evaluated against
// them. The engine table keeps its full-text indexes up to date; searches
// fill a full-text result. It calls the B-tree, the page cache's storage, the
// dictionary's record accessor and the folding comparison.
//
// Changes are netted in memory per (keyword, record) and written in batches:
// at the end of every table update that changed the index, and whenever more
// than 30,000 keywords wait. A record counts a keyword once however often its
// texts hold it, so every netted change is -1, 0 or +1. A batch's keywords
// get their ids first; its entries then go in sorted, each added one into
// the leaf the one before went to while it belongs there.
//
// Index file: a B-tree (nodes of 4,096 bytes) of 10-byte keys
//   0 u32 record number | 4 u32 keyword id | 8 i16 weight (always 1)
// ordered by keyword id, weight, record number. The owner's area after the
// B-tree header holds
//   u16 column count n | n x u16 column numbers | u16 dictionary name length m
//   | m bytes of the dictionary table's name | u16 flags (bit 0: may add
//   keywords; bit 1: changes unsettled).
//
// Changes unsettled: set on file before the first word change of a table
// write reaches any file, cleared once the words, the dictionary and the
// table's own files are all on file; an index being made, or made again,
// keeps it until its entries are whole. An index that opens with it set was
// left by a writer that died in between: its dictionary's indexes and its
// entries are made again from the records.
//
// Search conditions: items separated by blanks are joined by "and"; an item
// is "-word" (records without the word) or words joined by "+" or "/" (any of
// them); "*" and "?" are wildcards; a "," ends the condition.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {

class TQlbAccessor;
class TQlbBTree;
class TQlbClientStorage;
class TQlbEncryption;
class TQlbFulltextIndex;
class TQlbFulltextResult;

bool IsFulltextSeparator(char16_t c);
bool IsFulltextWildcard(char16_t c);

// Orders keywords as the dictionary does: letter case and accents folded.
struct TQlbFoldedLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// The distinct words of the texts (folded comparison), each cut to
// maxLength characters.
void CollectFulltextWords(std::span<const std::u16string> texts, size_t maxLength, std::vector<std::u16string>& words);

// A text as it reaches an index: 8-bit (the ANSI code page) or UTF-16.
struct TQlbFulltextText {
  std::string_view Ansi;
  std::u16string_view Wide;
  bool IsWide = false;
};

// Word changes waiting to be written, netted per keyword and record.
// Keywords are the classes of the folded comparison, each named by the
// first spelling met; a spelling met again finds its keyword by a hash of
// its characters, without folding or allocating.
class TKeywordBuffer {
 public:
  // Record number -> net change, in record order.
  using TChanges = std::vector<std::pair<uint32_t, int16_t>>;

  // Adds step (+1 or -1) to the keyword's change for the record; a change
  // stays within -1..1, so adding a word a record already counts, or
  // removing one it never had, nets out.
  void Change(std::u16string_view keyword, uint32_t recordNo, int16_t step) {
    Step(KeywordOf(keyword), recordNo, step);
  }
  // The keyword of a spelling, made when it is new; stays valid until the
  // buffer is emptied.
  uint32_t KeywordOf(std::u16string_view spelling);
  void Step(uint32_t keyword, uint32_t recordNo, int16_t step);
  // A new pass for ChangeOnce: a record's words each count once.
  uint32_t NextPass() { return ++pass_; }
  // Step unless the keyword was changed in this pass already.
  void ChangeOnce(uint32_t keyword, uint32_t pass, uint32_t recordNo, int16_t step) {
    TKeyword& k = keywords_[keyword];
    if (k.Pass == pass) return;
    k.Pass = pass;
    Step(keyword, recordNo, step);
  }
  size_t KeywordCount() const { return order_.size(); }
  bool IsEmpty() const { return order_.empty(); }
  void Clear();

  // Hands every keyword with its changes to write, in keyword order; a
  // keyword whose write gave 0 leaves the buffer. Stops at the first failure
  // and returns it: the keywords not written stay for the next attempt.
  template <class Write>
  TQlbResult Drain(Write&& write) {
    ForgetSpellings();
    for (auto it = order_.begin(); it != order_.end();) {
      const TQlbResult written = write(it->first, Settled(it->second));
      if (written != 0) return written;
      keywords_[it->second] = TKeyword{};
      it = order_.erase(it);
    }
    return 0;
  }
  // Hands every keyword with its changes to visit, in keyword order, the
  // buffer left as it is; stops at the first failure and returns it.
  template <class Visit>
  TQlbResult ForEach(Visit&& visit) {
    for (const auto& [keyword, at] : order_) {
      const TQlbResult result = visit(keyword, Settled(at));
      if (result != 0) return result;
    }
    return 0;
  }

 private:
  struct TKeyword {
    TChanges Changes;
    uint32_t Pass = 0;
    // A record came before the last one: Changes holds steps still to be
    // netted in record order.
    bool Unsorted = false;
  };
  struct TSpelling {
    uint64_t Hash = 0;
    uint32_t Keyword = 0;
    uint32_t Offset = 0;
    uint32_t Length = 0;  // 0: a free slot
  };
  const TChanges& Settled(uint32_t keyword);
  void ForgetSpellings();
  void GrowSpellings();

  // The keywords in folded order, each with its place in keywords_.
  std::map<std::u16string, uint32_t, TQlbFoldedLess> order_;
  std::vector<TKeyword> keywords_;
  // Open addressing over the spellings met since the buffer was last
  // emptied; their characters lie one after another in characters_.
  std::vector<TSpelling> spellings_;
  std::u16string characters_;
  size_t spellingCount_ = 0;
  uint32_t pass_ = 0;
};

// Steps every distinct word (folded comparison) of the texts, each cut to
// maxLength characters, for the record in the buffer; 8-bit texts are read
// through scratch.
void GatherFulltextWords(std::span<const TQlbFulltextText> texts, size_t maxLength, uint32_t recordNo, int16_t step,
                         TKeywordBuffer& buffer, std::u16string& scratch);

// A term of a search condition.
class TQlbFullTextTerm {
 public:
  virtual ~TQlbFullTextTerm() = default;
  // The record number of the current hit (0 when none).
  virtual uint32_t CurrentRecordNo() const = 0;
  // The value of the current hit: 1 for every atom.
  virtual int16_t CurrentValue() const = 0;
  virtual void Attach(TQlbFulltextIndex* index) = 0;
  virtual void Detach() = 0;
  virtual bool MatchesRecord(uint32_t recordNo) = 0;
  // Positions on the first (next) hit; false when there is none.
  virtual bool First() = 0;
  virtual bool Next() = 0;
  virtual void Evaluate(TQlbFulltextResult& result) = 0;
};

// One pattern, possibly with wildcards, possibly negated.
class TQlbFullTextAtom : public TQlbFullTextTerm {
 public:
  TQlbFullTextAtom(std::u16string pattern, bool negated) : pattern_(std::move(pattern)), negated_(negated) {}
  const std::u16string& Pattern() const { return pattern_; }
  bool Negated() const { return negated_; }

  uint32_t CurrentRecordNo() const override { return entryRecord_; }
  int16_t CurrentValue() const override { return 1; }
  void Attach(TQlbFulltextIndex* index) override { index_ = index; }
  void Detach() override { index_ = nullptr; }
  bool MatchesRecord(uint32_t recordNo) override;
  bool First() override;
  bool Next() override;
  void Evaluate(TQlbFulltextResult& result) override;

 private:
  bool NextKeyword(bool continueSearch);

  std::u16string pattern_;
  bool negated_;
  TQlbFulltextIndex* index_ = nullptr;
  std::u16string keyword_;  // the dictionary keyword of keywordId_
  uint32_t keywordId_ = 0;
  uint32_t entryRecord_ = 0;
};

// Atoms joined by "or".
class TQlbFullTextOrList : public TQlbFullTextTerm {
 public:
  void Add(std::unique_ptr<TQlbFullTextAtom> atom) { atoms_.push_back(std::move(atom)); }
  size_t Count() const { return atoms_.size(); }
  const TQlbFullTextAtom& Atom(size_t n) const { return *atoms_[n]; }

  uint32_t CurrentRecordNo() const override;
  int16_t CurrentValue() const override;
  void Attach(TQlbFulltextIndex* index) override;
  void Detach() override;
  bool MatchesRecord(uint32_t recordNo) override;
  bool First() override;
  bool Next() override;
  void Evaluate(TQlbFulltextResult& result) override;

 private:
  std::vector<std::unique_ptr<TQlbFullTextAtom>> atoms_;
  size_t current_ = 0;
};

// Terms joined by "and".
class TQlbFullTextSearchCondition {
 public:
  void Add(std::unique_ptr<TQlbFullTextTerm> term) { terms_.push_back(std::move(term)); }
  size_t Count() const { return terms_.size(); }
  TQlbFullTextTerm& Term(size_t n) const { return *terms_[n]; }
  void Attach(TQlbFulltextIndex* index);
  void Detach();
  bool MatchesRecord(uint32_t recordNo);
  // Raises EvrException for a condition without terms.
  void Evaluate(TQlbFulltextResult& result);

 private:
  std::vector<std::unique_ptr<TQlbFullTextTerm>> terms_;
};

class TQlbFullTextSearchConditionParser {
 public:
  explicit TQlbFullTextSearchConditionParser(std::u16string_view text) : text_(text) {}
  // The condition of the whole text (without terms for an empty text or one
  // that starts with a comma).
  std::unique_ptr<TQlbFullTextSearchCondition> Parse();

 private:
  void NextToken();

  std::u16string text_;
  size_t position_ = 0;  // 0-based
  std::u16string token_;
  bool ended_ = false;  // a comma ended the condition
};

class TQlbFulltextIndex {
 public:
  static constexpr int32_t kNodeSize = 4096;
  static constexpr uint16_t kKeyLength = 10;
  static constexpr size_t kMaxKeywordLength = 40;
  static constexpr size_t kMaxBufferedKeywords = 30000;
  static constexpr uint16_t kMayAddKeywords = 0x0001;
  static constexpr uint16_t kChangesUnsettled = 0x0002;
  static constexpr int16_t kWeight = 1;
  static constexpr int32_t kKeywordColumn = 1;

  // The index file is read and written through the storage; with a cipher
  // (a protected table's) its nodes are enciphered. level is the owning
  // table's.
  TQlbFulltextIndex(std::string_view name, std::unique_ptr<TQlbClientStorage> storage, TQlbEncryption* cipher,
                    int16_t level);
  ~TQlbFulltextIndex();
  TQlbFulltextIndex(const TQlbFulltextIndex&) = delete;
  TQlbFulltextIndex& operator=(const TQlbFulltextIndex&) = delete;

  const std::string& Name() const { return name_; }

  // ----- the index file; failures raise EQlbEngine with the file name
  void CreateFile(const std::u16string& fileName);
  void OpenFile(const std::u16string& fileName, bool readOnly);
  // Closes without writing buffered changes (Flush first).
  void Close();
  bool IsOpen() const { return open_; }
  // Removes every entry (regeneration); the dictionary is left alone.
  void MakeEmpty();

  // ----- definition (kept in the index file's owner area)
  const std::vector<uint16_t>& Columns() const { return columns_; }
  void SetColumns(std::vector<uint16_t> columns) { columns_ = std::move(columns); }
  const std::string& DictionaryName() const { return dictionaryName_; }
  void SetDictionaryName(std::string_view name) { dictionaryName_ = name; }
  bool MayAddKeywords() const { return mayAdd_; }
  void SetMayAddKeywords(bool mayAdd) { mayAdd_ = mayAdd; }

  // ----- the dictionary: an accessor on a table with a RecordId column (the
  // keyword id) and an index whose first part is column 1 (the keyword).
  // Raises EvrException without the index, EQlbEngine 64 without the
  // RecordId column.
  void AttachDictionary(TQlbAccessor* dictionary);
  TQlbAccessor* Dictionary() const { return dictionary_; }

  // ----- changes. Both may flush (when more than 30,000 keywords wait): 0
  // or the flush's failure, the changes then still buffered.
  TQlbResult AddRecordTexts(std::span<const TQlbFulltextText> texts, uint32_t recordNo);
  TQlbResult RemoveRecordTexts(std::span<const TQlbFulltextText> texts, uint32_t recordNo);
  // Writes the buffered changes: 0, or the first failure (the dictionary's
  // lock, an index write, a dictionary append), the changes not written
  // still buffered.
  TQlbResult Flush();
  bool HasPendingChanges() const { return !buffer_.IsEmpty(); }

  // ----- making every entry again (regeneration): the words of all records
  // are gathered, sorted once and written bottom-up into the emptied index,
  // its nodes filled completely. Beyond rebuildBudget gathered entries a
  // sorted run is put aside in a temporary file and the runs are merged at
  // the end; a run's keywords get their ids when it is put aside.
  static constexpr size_t kRebuildBudget = size_t{8} << 20;
  // Empties the index (the buffered changes too) and starts gathering.
  void BeginRebuild();
  // 0, or the failure of putting a run aside (its keywords' ids, its file).
  TQlbResult AddRebuildTexts(std::span<const std::u16string> texts, uint32_t recordNo);
  // Gives the keywords their ids, puts them on file and writes the entries:
  // 0 or the first failure, the index then left empty.
  TQlbResult FinishRebuild();
  // Lets go of what a rebuild that failed before its end gathered.
  void AbandonRebuild() { rebuild_.reset(); }
  size_t RebuildBudget = kRebuildBudget;

  // ----- the mark of unsettled changes (see the file's head); failures
  // raise EvrException or EQlbEngine
  // Sets the mark on file unless this index set it already.
  void MarkChanging();
  // Clears the mark on file once nothing waits and no build is unfinished;
  // the caller has put the table's files on file first.
  void ClearMark();
  bool Marked() const { return marked_; }
  // The mark was on file when the index was read and not set by this index.
  bool LeftMarked() const { return leftMarked_; }
  // Reads the header again (another process may have settled meanwhile):
  // whether a mark nobody here set is still there.
  bool ReadLeftMark();
  // Takes over a left mark: the repair clears it when it is done.
  void AdoptMark();
  // Sets the mark on file as one left behind: the index's next use, here or
  // in any process, repairs it, however the process ends before.
  void MarkForRepair();
  // The highest keyword id of any entry, 0 when there is none.
  uint32_t HighestKeywordId();

  // ----- search
  // The id of the first (continueSearch: the next) dictionary keyword that
  // matches the pattern, letter case folded, "*" and "?" as wildcards; 0 when
  // none.
  uint32_t FindKeyword(std::u16string_view pattern, std::u16string& keyword, bool continueSearch);
  // Evaluates the condition into the result. Raises EvrException for a
  // condition without terms.
  void Search(std::u16string_view conditionText, TQlbFulltextResult& result);
  // The entries of a keyword in record order: the first record (after
  // afterRecord), false when there is none.
  bool NextEntry(uint32_t keywordId, uint32_t afterRecord, bool first, uint32_t& recordNo);
  bool HasEntry(uint32_t keywordId, uint32_t recordNo);
  // Every entry of a keyword in record order, its record handed to visit:
  // one descent, then along the leaves. Raises EQlbEngine 95 for a damaged
  // index.
  void ForEachEntry(uint32_t keywordId, const std::function<void(uint32_t recordNo)>& visit);
  TQlbBTree& Tree() { return *tree_; }

 private:
  TQlbResult ChangeWords(std::span<const TQlbFulltextText> texts, uint32_t recordNo, int16_t step);
  // The dictionary's id of the keyword, inserting it when allowed: 0 when
  // missing, or a negated error.
  int64_t KeywordId(const std::u16string& keyword);
  // A keyword's changes: changes[Begin, End), in record order.
  struct TKeywordRun {
    uint32_t Id;
    size_t Begin;
    size_t End;
  };
  // Every change as (keyword id << 32 | record number, +1 or -1), written
  // in index order.
  TQlbResult WriteEntries(std::vector<std::pair<uint64_t, int16_t>>& changes, std::vector<TKeywordRun>& runs);
  struct TRebuild;
  // The ids of the gathered keywords that have none yet, in keyword order.
  TQlbResult ResolveRebuildKeywords();
  // The gathered entries in (keyword id, record) order, put aside as a run.
  TQlbResult SpillRebuild();
  void SortRebuildEntries();
  void WriteOwnerArea();
  void ReadOwnerArea();
  void RaiseTreeError(const std::u16string& fileName);
  size_t KeywordWidth() const;

  std::string name_;
  std::unique_ptr<TQlbBTree> tree_;
  TKeywordBuffer buffer_;
  std::u16string widened_;  // an 8-bit text's characters while its words are read
  struct TRebuildDeleter {
    void operator()(TRebuild* rebuild) const;
  };
  std::unique_ptr<TRebuild, TRebuildDeleter> rebuild_;
  std::vector<uint16_t> columns_;
  std::string dictionaryName_;
  bool mayAdd_ = true;
  bool open_ = false;
  bool readOnly_ = false;
  bool marked_ = false;      // this index set the mark on file
  // Made or being made again and not finished: the entries are not all
  // there, so the mark stays whatever a flush meanwhile settles.
  bool building_ = false;
  bool leftMarked_ = false;  // the file held a mark this index did not set
  TQlbAccessor* dictionary_ = nullptr;
  uint8_t keywordIndex_ = 0;
  // The dictionary's keyword width: longer keywords are cut to it.
  size_t keywordWidth_ = kMaxKeywordLength;
};

}  // namespace qlb
