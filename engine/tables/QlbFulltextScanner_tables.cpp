// Builds and searches of full-text indexes kept in ordinary tables: a
// dictionary holds the keywords (its RecordId is the keyword id) and a
// relation table links keywords to the main table's records, as link records
// or, index-only, as keys of its keyword index alone (index number 2, whose
// second part is the main record's number and whose third part, when there
// is one, is a field mask).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbFulltextScanner.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSessIntf.h"
#include "tables/QlbTable.h"

namespace qlb {

namespace {

// A field item takes four bytes: this code, the table slot and a two-byte column. The bytes 185,
// 2, 5, 0 name column 5 of slot 2.
constexpr uint8_t kFieldItem = 185;
// A path item is this code, a step count and one more three-byte step than the count says; with
// steps, a three-byte field may follow directly.
constexpr uint8_t kLinkPathItem = 254;
// A step is one byte for the table slot and two for the column, low byte first.
constexpr size_t kStepBytes = 3;
constexpr int32_t kDefaultMemoryLimit = 1000000;
constexpr int32_t kCountLimit = 32767;  // the dictionary's count is a SmallInt
constexpr int32_t kKeywordIndexNo = 1;
constexpr int32_t kLinkIndexNo = 2;
// Marks a key part that holds the field mask instead of a column. Test for it before cutting a
// part word with 0x3FFF, which would turn it into column 16383.
constexpr uint16_t kMaskPartColumn = 0xFFFF;
// Counts entries of the caller's list, zeros included; entries after the tenth are not looked at.
constexpr int32_t kSearchRelations = 10;

// ---------------------------------------------------------------------------
// Compiled field lists

struct TFieldItem {
  bool IsPath = false;
  uint16_t Slot = 0;  // the table of the field (for a path: of the field reached)
  uint16_t Column = 0;
  uint8_t Steps = 0;
  // A view into the compiled list, so an item is valid only as long as that string lives
  // unchanged.
  std::string_view Path;  // (Steps + 1) three-byte steps
};

uint16_t Word16(std::string_view bytes, size_t at) {
  // Low byte first: 0x2C, 0x01 gives 300. The casts to uint8_t keep bytes above 127 from being
  // sign-extended. Callers check that both bytes are there.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

// False when an item is not one of the two forms or is not followed by ","
// or the end of the list.
bool ParseFieldList(std::string_view list, std::vector<TFieldItem>& items) {
  // An empty list is valid and gives no items, which is how a build without exclusion fields gets
  // through.
  items.clear();
  size_t at = 0;
  while (at < list.size()) {
    TFieldItem item;
    const auto code = static_cast<uint8_t>(list[at]);
    if (code == kFieldItem) {
      if (at + 4 > list.size()) return false;
      item.Slot = static_cast<uint8_t>(list[at + 1]);
      item.Column = Word16(list, at + 2);
      at += 4;
    } else if (code == kLinkPathItem) {
      if (at + 2 > list.size()) return false;
      item.IsPath = true;
      item.Steps = static_cast<uint8_t>(list[at + 1]);
      // Computed as size_t: the largest count, 255, makes 768 bytes, more than the count's own
      // type holds.
      const size_t pathBytes = kStepBytes * (size_t{item.Steps} + 1);
      if (at + 2 + pathBytes > list.size()) return false;
      item.Path = list.substr(at + 2, pathBytes);
      at += 2 + pathBytes;
      // The field reached: the path's last step, or (when a table and a
      // column follow the steps) that field.
      const size_t last = kStepBytes * item.Steps;
      item.Slot = static_cast<uint8_t>(item.Path[last]);
      item.Column = Word16(item.Path, last + 1);
      // The extra field has no code of its own; it is recognised by the next byte not being a
      // comma. A path without steps does not take one, so there such a byte fails the comma test
      // below.
      if (item.Steps > 0 && at < list.size() && list[at] != ',') {
        if (at + 3 > list.size()) return false;
        item.Slot = static_cast<uint8_t>(list[at]);
        item.Column = Word16(list, at + 1);
        at += 3;
      }
    } else {
      return false;
    }
    items.push_back(item);
    if (at < list.size()) {
      // A comma after the last item is accepted, because the loop then ends at the end of the
      // list.
      if (list[at] != ',') return false;
      ++at;
    }
  }
  return true;
}

// Every item names an open table of the session and one of its columns.
bool FieldsExist(IQlbLocalSession& session, const std::vector<TFieldItem>& items) {
  for (const TFieldItem& item : items) {
    TQlbRelation* relation = session.Relation(item.Slot);
    if (relation == nullptr || item.Column < 1 || item.Column > relation->GetColumnCount()) return false;
    // For a path, the starting table and the field reached are checked here; the steps between are
    // left to FollowLinkPath when a record is scanned.
    if (item.IsPath && session.Relation(static_cast<uint8_t>(item.Path[0])) == nullptr) return false;
  }
  return true;
}

TQlbResult FieldListError(TQlbServices& services, std::string_view list) {
  (void)list;
  return services.Fail(kMsgNotADataField, "Fields");
}

// ---------------------------------------------------------------------------
// Files named by "#" fields

// The folder a "#" field's file must lie in: the main table's, or the
// container's in a single-file database.
std::string FileFolder(IQlbLocalSession& session, TQlbRelation& main) {
  // In a single-file database the tables have no folders of their own, so the container's location
  // decides.
  if (session.IsSingleFile()) return TQlbTable::DirectoryOf(session.Location());
  std::string directory;
  main.GetPath(0, directory);
  return directory;
}

// The file of a "#" field: only a relative name that stays inside the folder
// (no "..", no absolute path), opened beneath it so that a symbolic link that
// leads out or dangles, or one swapped in while the name is read, is refused.
// Anything else gives false and the field is scanned as text.
bool ReadConfinedFile(const std::string& folder, std::string_view name, std::string& content) {
  if (name.empty() || folder.empty()) return false;
  // Refuses names that start at a root and names with a colon, which covers Windows drive letters.
  if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of("\\/", start), name.size());
    // Whole components are compared, split at either slash: "a\..\b.txt" is refused, while a file
    // called "a..b" passes.
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return platform::ReadFileBeneath(folder, std::string(name), content);
}

// A record image with every column empty. Not the table's InitRecord,
// which would take a RecordId for each scratch image.
void ClearRecord(std::vector<uint8_t>& record) { std::fill(record.begin(), record.end(), uint8_t{0}); }

// ---------------------------------------------------------------------------
// Keys

void SortKeys(TQlbRelation& relation, const TQlbIndexDef& definition, std::vector<const uint8_t*>& keys) {
  // Only the pointers move; the key bytes stay in the caller's buffer, which must not grow between
  // taking the pointers and inserting the keys. Comparing with the index's own definition gives
  // the order its tree uses.
  std::stable_sort(keys.begin(), keys.end(), [&](const uint8_t* a, const uint8_t* b) {
    uint8_t distinct = 1;
    return relation.CompareKeys(a, b, distinct, definition);
  });
}

// Inserts sorted keys in the order that fills the tree's nodes: the first m
// keys, then repeatedly m held back, m + 1 inserted and the held-back ones
// largest first (m: the tree's minimum entries per node).
TQlbResult InsertSortedKeys(TQlbRelation& relation, TQlbIndexFile& file, const std::vector<const uint8_t*>& keys) {
  // With m = 2 and keys 1 to 7, the insert order is 1, 2, then 5, 6, 7 while 3 and 4 are held
  // back, then 4, 3. A minimum of 0 is raised to 1 so that the cycle still has a held-back key.
  const size_t minimum = std::max<size_t>(file.Tree().MinEntries, 1);
  std::vector<const uint8_t*> held;
  auto insert = [&](const uint8_t* key) -> TQlbResult {
    const int32_t r = file.InsertKey(key);
    if (r == 0) return 0;
    // A damaged index has said so (95).
    if (r != -kMsgIndexDamaged) relation.SetErrorWithName(kMsgCannotInsertIntoIndex, file.IndexName);
    // InsertKey may answer with a positive value as well; it is turned into a negated error, so
    // callers need to test only for values below zero.
    return r < 0 ? r : -kMsgCannotInsertIntoIndex;
  };
  auto release = [&]() -> TQlbResult {
    for (; !held.empty(); held.pop_back()) {
      const TQlbResult r = insert(held.back());
      if (r < 0) return r;
    }
    return 0;
  };
  for (size_t position = 0; position < keys.size(); ++position) {
    if (position < minimum) {
      const TQlbResult r = insert(keys[position]);
      if (r < 0) return r;
      continue;
    }
    // The position within a cycle of 2m + 1 keys: phases 0 to m - 1 are held back, phases m to 2m
    // are inserted, and the last of them releases the held keys.
    const size_t phase = (position - minimum) % (2 * minimum + 1);
    if (phase < minimum) {
      held.push_back(keys[position]);
      continue;
    }
    TQlbResult r = insert(keys[position]);
    if (r < 0) return r;
    if (phase == 2 * minimum) {
      r = release();
      if (r < 0) return r;
    }
  }
  // The keys may run out in the middle of a cycle. With m = 2 and four keys, keys 3 and 4 are
  // still held here and would otherwise be missing from the index.
  return release();
}

// A key of a relation table's link index, made directly from a link record:
// column parts copied, the link part the main record's number, the mask
// part the field mask.
void BuildLinkKey(TQlbRelation& relation, const TQlbIndexDef& definition, const uint8_t* record, int32_t recordNo,
                  int32_t mainRecordNo, uint16_t mask, uint8_t* key) {
  // The key starts with the four-byte record number; the parts follow from offset 4, one after
  // another, each at its declared length.
  TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
  // Parts that are shorter than declared, or that name no existing column, stay zero instead of
  // carrying over bytes of the previous key in a reused buffer.
  std::fill_n(key + 4, definition.KeyLength(), uint8_t{0});
  uint32_t offset = 4;
  for (int32_t p = 1; p <= TQlbIndexDef::kShortPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    // A zero column word ends the part list.
    if (word == 0) break;
    const uint16_t length = definition.PartLength(p);
    if (definition.PartOption(p) == kColumnLinkPart) {
      TvrMemory::PutInteger(key, offset, mainRecordNo);
    } else if (word == kMaskPartColumn && p > 1) {
      TvrMemory::PutWord(key, offset, mask);
    } else {
      // The upper two bits of the word are not part of the column number.
      const int32_t column = word & 0x3FFF;
      if (column >= 1 && column <= relation.GetColumnCount()) {
        const TQlbColumnDef& def = relation.GetColumnDef(column);
        // Bounded by both lengths, so the copy neither reads past the column nor writes past the
        // key part.
        std::copy_n(record + def.Offset, std::min<uint32_t>(length, def.Size), key + offset);
      }
    }
    // Advances by the declared length even if fewer bytes were copied; otherwise the later parts
    // would shift.
    offset += length;
  }
}

// The part number of a definition's first part over the column (0: none).
int32_t PartOfColumn(const TQlbIndexDef& definition, int32_t column) {
  for (int32_t p = 1; p <= TQlbIndexDef::kShortPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    // Mask and link parts do not count: they hold the field mask or a record number, not the
    // column's value, so nothing could be read back from them.
    if (word != kMaskPartColumn && (word & 0x3FFF) == column && definition.PartOption(p) != kColumnLinkPart) {
      return p;
    }
  }
  return 0;
}

// The slot of the table a Link column of the relation points to.
uint16_t LinkTarget(IQlbLocalSession& session, TQlbRelation& relation, int32_t column) {
  if (column < 1 || column > relation.GetColumnCount()) return 0;
  // A column that is not a link column fails the cast and gives 0, the same answer as a link whose
  // table has no slot in the session.
  auto* link = dynamic_cast<TQlbAdlColumnDef*>(&relation.GetColumnDef(column));
  if (link == nullptr) return 0;
  // A slot already set in the column definition is taken first; the search by table name is the
  // fallback.
  if (link->FirstSlot != 0) return link->FirstSlot;
  const int32_t slot = session.RelationNumberByName(link->LinkedTable);
  return slot > 0 ? static_cast<uint16_t>(slot) : 0;
}

// ---------------------------------------------------------------------------
// The tables of a build

class TBuild {
 public:
  TBuild(const TFullTextScanArgs& args, TFullTextScanner::TWordClass wordClass)
      : args_(args), scanner_(wordClass) {}

  // Takes the tables and their locks: 0 or a negated error (recorded).
  TQlbResult Open();
  TQlbResult Fail(int16_t code, std::string_view detail) {
    // Needs the services that Open fetches, so it may be called only once Open has found the
    // session.
    services_->SetError(code, detail);
    return -code;
  }

  // Scans the items for the record (its buffer, for the main table's fields).
  TQlbResult ScanItems(const std::vector<TFieldItem>& items, TFullTextScanner::TWordTree& tree, const uint8_t* record,
                       uint32_t recordNo, uint32_t recordId, bool ansi, bool memoAsLines);

  bool HasCountColumn() {
    // Column 2 counts as the word count only if it is a SmallInt and the dictionary has at least
    // three columns; otherwise counts are not written.
    return dictionary_->GetColumnCount() >= 3 && dictionary_->GetColumnType(2) == kColumnSmallInt;
  }
  // The mask column when it is a SmallInt column of the main table, else 0.
  uint16_t MaskColumn() {
    const uint16_t column = args_.MaskColumn;
    // An unsuitable mask column is not an error: the build goes on without a mask.
    if (column < 1 || column > main_->GetColumnCount() || main_->GetColumnType(column) != kColumnSmallInt) return 0;
    return column;
  }
  uint16_t MaskOf(const uint8_t* record, uint16_t column) {
    int16_t value = 0;
    if (column == 0 || !main_->GetSmallIntColumn(record, column, value)) return 0;
    // The signed column value is taken as a bit pattern, so -1 becomes 0xFFFF, all sixteen bits.
    return static_cast<uint16_t>(value);
  }

  // A reference, not a copy: the caller's arguments must outlive the build, and so must the field
  // lists that parsed items point into.
  const TFullTextScanArgs& args_;
  TFullTextScanner scanner_;
  IQlbLocalSession* session_ = nullptr;
  TQlbServices* services_ = nullptr;
  TQlbRelation* main_ = nullptr;
  TQlbTable* relationTable_ = nullptr;
  TQlbTable* dictionary_ = nullptr;
  // The guards hold the locks for as long as the build lives. As members they are destroyed in
  // reverse order: main table, dictionary, relation table.
  std::optional<TQlbRelationLock> relationLock_;
  std::optional<TQlbRelationLock> dictionaryLock_;
  std::optional<TQlbRelationLock> mainLock_;
  std::string folder_;

 private:
  TQlbResult ScanField(TFullTextScanner::TWordTree& tree, TQlbRelation& relation, const uint8_t* record,
                       uint16_t column, uint32_t recordNo, uint32_t recordId, bool ansi, bool memoAsLines);
  void Scan(TFullTextScanner::TWordTree& tree, std::u16string_view text, uint32_t recordNo, uint32_t recordId,
            bool ansi);
};

TQlbResult TBuild::Open() {
  session_ =
      args_.Engine != nullptr ? FindLocalSessionIntf(*args_.Engine, args_.SessionNumber) : nullptr;
  // Without a session there is nowhere to record an error, so the code is just returned.
  if (session_ == nullptr) return -kMsgInvalidParameter;
  services_ = session_->Services();
  main_ = session_->Relation(args_.MainTable);
  // The relation table and the dictionary must be engine tables because the build writes their
  // records and index files; the main table is only read and may be another kind of relation.
  relationTable_ = dynamic_cast<TQlbTable*>(session_->Relation(args_.RelationTable));
  dictionary_ = dynamic_cast<TQlbTable*>(session_->Relation(args_.DictionaryTable));
  if (main_ == nullptr || relationTable_ == nullptr || dictionary_ == nullptr) {
    return Fail(kMsgInvalidTableName, "");
  }
  // Each lock is tried only if the one before it succeeded. Keep this order: Search also locks
  // relation tables before the dictionary, and opposite orders could leave two sessions waiting
  // for each other.
  relationLock_.emplace(*relationTable_, TQlbLockKind::kWrite);
  if (relationLock_->Result() >= 0) dictionaryLock_.emplace(*dictionary_, TQlbLockKind::kWrite);
  if (dictionaryLock_ && dictionaryLock_->Result() >= 0) mainLock_.emplace(*main_, TQlbLockKind::kRead);
  // An unset main lock means that one of the earlier locks failed.
  if (!mainLock_ || mainLock_->Result() < 0) {
    // The failed lock's guard holds nothing; the ones before are released.
    mainLock_.reset();
    dictionaryLock_.reset();
    relationLock_.reset();
    std::string name;
    main_->GetTableName(name);
    return Fail(kMsgTableLocked, name);
  }
  folder_ = FileFolder(*session_, *main_);
  scanner_.StopWords = args_.StopWords;
  scanner_.ExtraWordChars = args_.ExtraWordChars;
  scanner_.MaxFrequency = args_.MaxFrequency > 0 ? args_.MaxFrequency : INT32_MAX;
  scanner_.Mode = args_.Mode;
  scanner_.DictionaryCountColumn = HasCountColumn();
  // Words as long as the dictionary's keywords, so that words that differ
  // only beyond its width are one keyword.
  std::vector<uint8_t> record(static_cast<size_t>(dictionary_->GetRecordSize()));
  // The width is measured by storing 255 letters and reading back what fits: a column that keeps
  // 30 of them gives a word length of 30.
  dictionary_->SetColumnFromWideText(record.data(), 1, false,
                                     std::u16string(TFullTextScanner::kMaxWordLength, u'x'));
  std::u16string stored;
  dictionary_->GetColumnAsWideText(record.data(), 1, stored);
  // If nothing can be read back, the scanner keeps its default of 255; a length of 0 would cut
  // words to nothing.
  if (!stored.empty()) scanner_.WordLength = std::min(stored.size(), TFullTextScanner::kMaxWordLength);
  return 0;
}

void TBuild::Scan(TFullTextScanner::TWordTree& tree, std::u16string_view text, uint32_t recordNo, uint32_t recordId,
                  bool ansi) {
  if (ansi) {
    // The round trip through Windows-1252 reduces the text to what that character set can express
    // before it is split into words.
    const std::u16string narrowed = AnsiToWide(WideToAnsi(text));
    scanner_.ScanText(tree, narrowed, recordNo, recordId, true);
  } else {
    scanner_.ScanText(tree, text, recordNo, recordId, true);
  }
}

TQlbResult TBuild::ScanField(TFullTextScanner::TWordTree& tree, TQlbRelation& relation, const uint8_t* record,
                             uint16_t column, uint32_t recordNo, uint32_t recordId, bool ansi, bool memoAsLines) {
  const TQlbColumnType type = relation.GetColumnType(column);
  if (type == kColumnMemo) {
    std::string text;
    const TQlbResult r = relation.ReadMemoOfRecord(record, column, false, -1, text);
    if (r < 0) return r;
    // The whole-table build takes the memo as one text, so a line break matters there only as a
    // character that is not part of a word.
    if (!memoAsLines) {
      Scan(tree, AnsiToWide(text), recordNo, recordId, ansi);
      return 0;
    }
    // Lines of at most 255 characters; a cut line runs on into the next.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      const bool lineEnd = end != std::string::npos;
      if (!lineEnd) end = text.size();
      size_t piece = start;
      // A line of 600 characters goes out as 255, 255 and 90. The first two are not final, so a
      // word across a cut stays whole; the last is final and ends the word with the line. A line
      // of exactly 255 is a single final piece.
      while (end - piece > TFullTextScanner::kMaxWordLength) {
        scanner_.ScanText(tree, AnsiToWide(std::string_view(text).substr(piece, TFullTextScanner::kMaxWordLength)),
                          recordNo, recordId, false);
        piece += TFullTextScanner::kMaxWordLength;
      }
      scanner_.ScanText(tree, AnsiToWide(std::string_view(text).substr(piece, end - piece)), recordNo, recordId, true);
      // Steps over the line feed; a last line without one ends at the end of the text, which stops
      // the loop.
      start = end + (lineEnd ? 1 : 0);
    }
    return 0;
  }
  if (type == kColumnWideMemo) {
    std::u16string text;
    const TQlbResult r = relation.ReadWideMemoOfRecord(record, column, text);
    if (r < 0) return r;
    Scan(tree, text, recordNo, recordId, ansi);
    return 0;
  }
  std::u16string text;
  // A column that yields no text contributes no words and is not an error.
  if (!relation.GetColumnAsWideText(record, column, text)) return 0;
  // "#notes.txt" in a string column stands for the contents of notes.txt in the build's folder. If
  // the file is refused or cannot be read, the column's own text is scanned below, "#" included.
  if ((type == kColumnString || type == kColumnWideString) && !text.empty() && text.front() == u'#') {
    std::string content;
    if (ReadConfinedFile(folder_, WideToAnsi(std::u16string_view(text).substr(1)), content)) {
      Scan(tree, AnsiToWide(content), recordNo, recordId, ansi);
      return 0;
    }
  }
  Scan(tree, text, recordNo, recordId, ansi);
  return 0;
}

TQlbResult TBuild::ScanItems(const std::vector<TFieldItem>& items, TFullTextScanner::TWordTree& tree,
                             const uint8_t* record, uint32_t recordNo, uint32_t recordId, bool ansi,
                             bool memoAsLines) {
  for (const TFieldItem& item : items) {
    if (!item.IsPath || item.Steps == 0) {
      // A path without steps names a link column of the current record.
      TQlbRelation* relation = session_->Relation(item.Slot);
      const uint8_t* image = record;
      // A main-table field comes from the record image passed in; a field of another table comes
      // from the record that table's default accessor currently holds.
      if (item.Slot != args_.MainTable) {
        TQlbAccessor* accessor = session_->DefaultAccessor(item.Slot);
        if (accessor == nullptr || relation == nullptr) return Fail(kMsgNotADataField, "Fields");
        image = accessor->RecordBuffer();
      }
      const TQlbResult r = ScanField(tree, *relation, image, item.Column, recordNo, recordId, ansi, memoAsLines);
      if (r < 0) return r;
      continue;
    }
    TQlbSolver* solver = session_->Solver();
    if (solver == nullptr) return Fail(kMsgNotADataField, "Fields");
    const auto* path = reinterpret_cast<const uint8_t*>(item.Path.data());
    TQlbLinkKey key;
    uint16_t column = 0;
    uint16_t table = 0;
    // 0 means the path reached its record. -1 is reported as a record not found, and a lower value
    // is recorded and returned as the error it stands for.
    const int16_t followed = solver->FollowLinkPath(std::span<const uint8_t>(path, item.Path.size()), item.Steps,
                                                    key, column, table);
    // Looked up before the outcome is judged, so that the position is restored after a failed path
    // as well.
    TQlbAccessor* reached = table != 0 ? session_->DefaultAccessor(table) : nullptr;
    TQlbResult r = followed == -1 ? Fail(kMsgRecordNotFound, "") : followed;
    if (followed == 0) {
      TQlbRelation* relation = session_->Relation(item.Slot);
      TQlbAccessor* accessor = session_->DefaultAccessor(item.Slot);
      // Must run before the position is restored below, since it reads the buffer of the record
      // the path has reached.
      r = relation != nullptr && accessor != nullptr
              ? ScanField(tree, *relation, accessor->RecordBuffer(), item.Column, recordNo, recordId, ansi,
                          memoAsLines)
              : Fail(kMsgNotADataField, "Fields");
    } else if (followed < -1) {
      services_->SetError(static_cast<int16_t>(-followed), "");
    }
    // The path leaves the reached table's position saved.
    if (reached != nullptr) reached->RestorePosition();
    // Tested only after the restore, so an error does not leave the reached table on the wrong
    // record.
    if (r < 0) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Dictionary lookups of the one-record build

class TDictionary {
 public:
  explicit TDictionary(TQlbTable& table) : table_(table), record_(static_cast<size_t>(table.GetRecordSize())) {
    slot_ = table.IndexSlotOf(kKeywordIndexNo);
    if (slot_ < 0 || !table.IsIndexOpen(slot_, false) ||
        PartOfColumn(table.GetIndexFile(slot_)->Definition(), 1) != 1) {
      // With the keyword index absent, closed or not led by column 1, lookups fall back to reading
      // the records one by one.
      slot_ = -1;
    }
  }

  // The keyword's record (0 when it keeps no record) and RecordId; false
  // when it is not there.
  bool Find(const std::u16string& word, int32_t& recordNo, int32_t& recordId) {
    if (slot_ < 0) return FindByRecords(word, recordNo, recordId);
    TQlbIndexFile& file = *table_.GetIndexFile(slot_);
    const TQlbIndexDef& definition = file.Definition();
    std::vector<uint8_t> probe(static_cast<size_t>(file.KeySize()));
    ClearRecord(record_);
    table_.SetColumnFromWideText(record_.data(), 1, false, word);
    // The probe carries record number 0, as the word's own record is not known yet.
    if (table_.BuildKey(record_.data(), definition, probe.data(), 0) < 0) return false;
    // The word is compared in the form the column would store, so an overlong word still finds its
    // shortened keyword.
    const std::u16string wanted = Cut(word);
    int32_t r = file.FindKey(probe.data());
    for (; r == 0; r = file.FindNextKey(probe.data())) {
      ClearRecord(record_);
      table_.KeyToRecord(slot_, probe.data(), record_.data());
      std::u16string keyword;
      table_.GetColumnAsWideText(record_.data(), 1, keyword);
      // Keys arrive in index order: a smaller keyword is passed over, an equal one is the hit, and
      // a larger one proves that the word is not there.
      const int c = CompareWideFolded(keyword, wanted);
      if (c > 0) return false;
      if (c < 0) continue;
      recordNo = static_cast<int32_t>(TvrMemory::GetUInt32(probe.data(), 0));
      // With the RecordId in the key, the index alone answers and no record has to be read.
      if (PartOfColumn(definition, table_.GetRecordIdColumn()) != 0) {
        table_.GetRecordId(record_.data(), recordId);
        // A dictionary without records has keys whose record numbers lead nowhere; 0 tells
        // ScanRecord that there is no count to update.
        if (table_.GetRecordCount() == 0) recordNo = 0;
        return true;
      }
      if (table_.ReadRecord(recordNo, record_.data()) < 0) return false;
      table_.GetRecordId(record_.data(), recordId);
      return true;
    }
    return false;
  }

 private:
  // Sends the word through column 1 and back. It overwrites the shared record buffer, so nothing
  // in that buffer may still be needed when it is called.
  std::u16string Cut(const std::u16string& word) {
    ClearRecord(record_);
    table_.SetColumnFromWideText(record_.data(), 1, false, word);
    std::u16string stored;
    table_.GetColumnAsWideText(record_.data(), 1, stored);
    return stored;
  }
  bool FindByRecords(const std::u16string& word, int32_t& recordNo, int32_t& recordId) {
    const std::u16string wanted = Cut(word);
    // Reads up to the whole dictionary for each word; the first record with an equal keyword wins.
    for (int32_t n = 1; n <= table_.GetRecordCount(); ++n) {
      if (table_.ReadRecord(n, record_.data()) < 0) return false;
      std::u16string keyword;
      table_.GetColumnAsWideText(record_.data(), 1, keyword);
      if (CompareWideFolded(keyword, wanted) == 0) {
        recordNo = n;
        table_.GetRecordId(record_.data(), recordId);
        return true;
      }
    }
    return false;
  }

  TQlbTable& table_;
  std::vector<uint8_t> record_;
  int16_t slot_ = -1;
};

// ---------------------------------------------------------------------------
// The whole-table build

class TTableBuild : public TBuild {
 public:
  TTableBuild(const TFullTextScanArgs& args, const TQlbProgressCallback& progress)
      : TBuild(args, TFullTextScanner::TWordClass::kIdentifier), progress_(progress) {}
  int32_t Run();

 private:
  TQlbResult LoadDictionary();
  TQlbResult FlushOccurrences();
  TQlbResult RewriteDictionary();
  bool IndexOnlyDictionary();
  void Progress(int32_t position) {
    // The callback is optional; an empty one is skipped.
    if (progress_) progress_(position, total_);
  }

  // Held by reference, so the caller's callback must outlive the build.
  const TQlbProgressCallback& progress_;
  TFullTextScanner::TWordTree tree_;
  // True writes dictionary records; false writes keys into the keyword index alone. Run decides it
  // before anything is rewritten.
  bool appendDictionary_ = true;
  int32_t total_ = 0;
};

bool TTableBuild::IndexOnlyDictionary() {
  const int16_t slot = dictionary_->IndexSlotOf(kKeywordIndexNo);
  if (slot < 0 || dictionary_->GetIndexFile(slot) == nullptr || !dictionary_->IsIndexOpen(slot, false)) return false;
  const TQlbIndexDef& definition = dictionary_->GetIndexFile(slot)->Definition();
  const int32_t idColumn = dictionary_->GetRecordIdColumn();
  // The index can replace the records only if it holds everything a dictionary entry needs:
  // exactly two parts, the keyword at its full column width and the RecordId. A cut keyword part
  // would lose the ends of long words. The 0xBFFF mask ignores one bit of the column word; a word
  // with the top bit set does not match.
  return definition.PartCount(TQlbIndexDef::kShortPartCount) == 2 && (definition.PartColumn(1) & 0xBFFF) == 1 &&
         definition.PartLength(1) == dictionary_->GetColumnSize(1) && idColumn > 0 &&
         (definition.PartColumn(2) & 0xBFFF) == idColumn;
}

TQlbResult TTableBuild::LoadDictionary() {
  std::vector<uint8_t> record(static_cast<size_t>(dictionary_->GetRecordSize()));
  auto enter = [&]() {
    std::u16string word;
    int32_t id = 0;
    dictionary_->GetColumnAsWideText(record.data(), 1, word);
    dictionary_->GetRecordId(record.data(), id);
    // Words enter with count 0, because the links are built anew and the count is that of this
    // run. Their old ids are kept.
    if (!word.empty()) scanner_.AddDictionaryWord(tree_, word, static_cast<uint32_t>(id), 0);
  };
  // A dictionary of this shape may have no records at all, so its words are rebuilt from the keys.
  if (IndexOnlyDictionary()) {
    const int16_t slot = dictionary_->IndexSlotOf(kKeywordIndexNo);
    TQlbIndexFile& file = *dictionary_->GetIndexFile(slot);
    std::vector<uint8_t> key(static_cast<size_t>(file.KeySize()));
    for (int32_t r = file.FirstKey(key.data()); r == 0; r = file.FindNextKey(key.data())) {
      ClearRecord(record);
      dictionary_->KeyToRecord(slot, key.data(), record.data());
      enter();
    }
  } else {
    for (int32_t n = 1; n <= dictionary_->GetRecordCount(); ++n) {
      const TQlbResult r = dictionary_->ReadRecord(n, record.data());
      if (r < 0) return r;
      enter();
    }
  }
  // New words get ids from the table's next RecordId on, at least 1, so they do not collide with
  // the loaded ones.
  scanner_.NextWordId = static_cast<uint32_t>(std::max(dictionary_->GetNextRecordId(), 1));
  return 0;
}

TQlbResult TTableBuild::FlushOccurrences() {
  std::vector<uint8_t> link(static_cast<size_t>(relationTable_->GetRecordSize()));
  // Index-only mode writes keys and no link records; otherwise AppendRecord stores each link as a
  // record.
  if ((args_.Mode & TFullTextScanner::kModeIndexOnly) != 0) {
    const int16_t slot = relationTable_->IndexSlotOf(kLinkIndexNo);
    if (slot >= 0 && relationTable_->IsIndexOpen(slot, false)) {
      TQlbIndexFile& file = *relationTable_->GetIndexFile(slot);
      const TQlbIndexDef& definition = file.Definition();
      const size_t keySize = static_cast<size_t>(file.KeySize());
      std::vector<uint8_t> keys;
      // No link record exists to supply a number, so the keys are numbered on from the current key
      // count. After a flush that left 500 keys, the next one gets 501.
      int32_t next = static_cast<int32_t>(file.KeyCount());
      for (auto& [word, entry] : tree_) {
        // Words at or above the limit get no links: with a limit of 3, a word counted in three
        // records is already skipped. Its occurrences are dropped with the others at the end of
        // the flush.
        if (entry.Count >= scanner_.MaxFrequency || entry.Occurrences.empty()) continue;
        // Remembered beyond this flush: the word may pass the limit later, and RewriteDictionary
        // must then still keep it.
        entry.LinksWritten = true;
        for (const TFullTextScanner::TOccurrence& o : entry.Occurrences) {
          ClearRecord(link);
          // Column 1 names the main record by its RecordId and column 2 the keyword by its id; the
          // physical record number goes into the key separately.
          relationTable_->SetLinkColumn(link.data(), 1, false, static_cast<int32_t>(o.RecordId));
          relationTable_->SetLinkColumn(link.data(), 2, false, static_cast<int32_t>(entry.Id));
          // An offset instead of a pointer, because the resize may move the whole buffer.
          const size_t at = keys.size();
          keys.resize(at + keySize);
          BuildLinkKey(*relationTable_, definition, link.data(), ++next, static_cast<int32_t>(o.RecordNo), o.Mask,
                       keys.data() + at);
        }
      }
      std::vector<const uint8_t*> order;
      // Pointers are taken only now that the buffer has its final size.
      for (size_t at = 0; at < keys.size(); at += keySize) order.push_back(keys.data() + at);
      SortKeys(*relationTable_, definition, order);
      TQlbResult r = InsertSortedKeys(*relationTable_, file, order);
      if (r >= 0) r = file.Flush(true);
      if (r < 0) return r;
    }
  } else {
    for (auto& [word, entry] : tree_) {
      if (entry.Count >= scanner_.MaxFrequency || entry.Occurrences.empty()) continue;
      entry.LinksWritten = true;
      for (const TFullTextScanner::TOccurrence& o : entry.Occurrences) {
        ClearRecord(link);
        relationTable_->SetLinkColumn(link.data(), 1, false, static_cast<int32_t>(o.RecordId));
        relationTable_->SetLinkColumn(link.data(), 2, false, static_cast<int32_t>(entry.Id));
        int32_t recordNo = 0;
        const TQlbResult r = relationTable_->AppendRecord(link.data(), recordNo, nullptr);
        if (r < 0) return r;
      }
    }
  }
  // Only the occurrences go. Words, ids and counts stay, so the frequency limit applies to the
  // whole run and not to each flush separately.
  scanner_.ClearOccurrences(tree_);
  scanner_.OccurrenceMemory = 0;
  return 0;
}

TQlbResult TTableBuild::RewriteDictionary() {
  TQlbResult r = dictionary_->EmptyTable();
  if (r < 0) return r;
  // The records are written with ids from the tree, so the table's own counter must be set beyond
  // them for records added later.
  dictionary_->DataFile()->SetNextRecordId(static_cast<int32_t>(scanner_.NextWordId));
  const bool countColumn = scanner_.DictionaryCountColumn;
  std::vector<uint8_t> record(static_cast<size_t>(dictionary_->GetRecordSize()));
  // Words of which links were written keep their record, so that no link
  // names a keyword that is gone.
  auto kept = [&](const TFullTextScanner::TWordEntry& entry) {
    // With a limit of 100, a word flushed at 60 records and later found in more than 100 keeps its
    // dictionary entry, because those 60 links name its id.
    return entry.Count < scanner_.MaxFrequency || entry.LinksWritten;
  };
  auto fill = [&](const std::u16string& word, const TFullTextScanner::TWordEntry& entry) {
    ClearRecord(record);
    dictionary_->SetColumnFromWideText(record.data(), 1, false, word);
    if (countColumn) {
      // Capped at 32767; a larger count would not fit the SmallInt column.
      dictionary_->SetSmallIntColumn(record.data(), 2, false, static_cast<int16_t>(std::min(entry.Count, kCountLimit)));
    }
    // The id comes from the tree and not from the table, because link entries already written
    // refer to it.
    dictionary_->SetRecordId(record.data(), static_cast<int32_t>(entry.Id));
  };
  if (appendDictionary_) {
    // The appends keep the dictionary's indexes, so they need no loading.
    for (const auto& [word, entry] : tree_) {
      if (!kept(entry)) continue;
      fill(word, entry);
      int32_t recordNo = 0;
      r = dictionary_->AppendRecord(record.data(), recordNo, nullptr);
      if (r < 0) return r;
    }
  } else {
    // Run chose this branch only after IndexOnlyDictionary had found the keyword index open, so
    // the slot and its file are used without another test.
    const int16_t slot = dictionary_->IndexSlotOf(kKeywordIndexNo);
    TQlbIndexFile& file = *dictionary_->GetIndexFile(slot);
    const TQlbIndexDef& definition = file.Definition();
    const size_t keySize = static_cast<size_t>(file.KeySize());
    std::vector<uint8_t> keys;
    int32_t n = 0;
    for (const auto& [word, entry] : tree_) {
      if (!kept(entry)) continue;
      fill(word, entry);
      const size_t at = keys.size();
      keys.resize(at + keySize);
      // Keys are numbered from 1 in tree order, although no records stand behind them.
      r = dictionary_->BuildKey(record.data(), definition, keys.data() + at, ++n);
      if (r < 0) return r;
    }
    std::vector<const uint8_t*> order;
    for (size_t at = 0; at < keys.size(); at += keySize) order.push_back(keys.data() + at);
    SortKeys(*dictionary_, definition, order);
    r = InsertSortedKeys(*dictionary_, file, order);
    if (r < 0) return r;
    if ((args_.Mode & TFullTextScanner::kModeDictionaryOnly) == 0) {
      // No records: a key count that differs from the record count would
      // have the index rebuilt empty when it is opened again.
      file.SetKeyCount(static_cast<uint32_t>(dictionary_->GetRecordCount()));
    }
    r = file.Flush(true);
    if (r < 0) return r;
  }
  r = dictionary_->Flush(true);
  // A dictionary-only run leaves the relation table alone, so it has nothing to flush there.
  if (r >= 0 && (args_.Mode & TFullTextScanner::kModeDictionaryOnly) == 0) r = relationTable_->Flush(true);
  return r;
}

int32_t TTableBuild::Run() {
  std::vector<TFieldItem> items;
  std::vector<TFieldItem> exclusions;
  TQlbResult r = Open();
  if (r < 0) return r;
  // Both lists are checked before any table is emptied, so a bad list leaves the old index as it
  // was.
  if (!ParseFieldList(args_.FieldList, items) || !ParseFieldList(args_.ExclusionFieldList, exclusions) ||
      !FieldsExist(*session_, items) || !FieldsExist(*session_, exclusions)) {
    return FieldListError(*services_, args_.FieldList);
  }
  const uint16_t mode = args_.Mode;
  // The dictionary is kept as keys alone only in index-only mode, outside dictionary-only mode,
  // and if its keyword index can hold everything.
  appendDictionary_ = !((mode & TFullTextScanner::kModeIndexOnly) != 0 &&
                        (mode & TFullTextScanner::kModeDictionaryOnly) == 0 && IndexOnlyDictionary());
  scanner_.DictionaryChanged = false;
  scanner_.OccurrenceMemory = 0;
  const int64_t memoryLimit = args_.MemoryLimit > 0 ? args_.MemoryLimit : kDefaultMemoryLimit;
  if ((mode & TFullTextScanner::kModeLoadDictionary) != 0) {
    r = LoadDictionary();
    if (r < 0) return r;
  } else {
    scanner_.NextWordId = 1;
  }
  // Returns before the relation table is emptied and without scanning a record; the words written
  // are those LoadDictionary put into the tree.
  if ((mode & TFullTextScanner::kModeDictionaryOnly) != 0) {
    r = RewriteDictionary();
    return r < 0 ? r : 0;
  }

  const uint16_t maskColumn = MaskColumn();
  r = relationTable_->EmptyTable();
  if (r < 0) return r;
  const int16_t linkSlot = relationTable_->IndexSlotOf(kLinkIndexNo);
  if (linkSlot >= 0 && relationTable_->GetIndexFile(linkSlot) != nullptr) {
    // The link index is redefined while the table is empty, with a mask part only if there is a
    // mask column. Any nonzero answer is a failure and is returned negative.
    const TQlbResult redefined = relationTable_->RedefineIndex(linkSlot, maskColumn != 0);
    if (redefined != 0) return static_cast<TQlbResult>(redefined > 0 ? -redefined : redefined);
  }

  const bool hasPaths = std::any_of(items.begin(), items.end(), [](const TFieldItem& i) { return i.IsPath; }) ||
                        std::any_of(exclusions.begin(), exclusions.end(), [](const TFieldItem& i) { return i.IsPath; });
  // Link paths start from the main table's current record, so its default accessor has to move
  // along with the loop. Without paths the records are read directly and the accessor stays
  // untouched.
  TQlbAccessor* cursor = hasPaths ? session_->DefaultAccessor(args_.MainTable) : nullptr;
  if (cursor != nullptr) cursor->SavePosition();
  // Restores the caller's position on every way out, including the early error returns and
  // exceptions.
  struct TPositionBack {
    TQlbAccessor* Accessor;
    ~TPositionBack() {
      if (Accessor != nullptr) Accessor->RestorePosition();
    }
  } positionBack{cursor};

  const int32_t count = main_->GetRecordCount();
  const int32_t step = PercentStep(count);
  // The two extra steps stand for the last flush and the dictionary. With 1000 records and a step
  // of 10, the total is 1020: the scan ends at 1000, the flush at 1010, the dictionary at 1020.
  total_ = count + 2 * step;
  Progress(0);
  std::vector<uint8_t> record(static_cast<size_t>(main_->GetRecordSize()));
  for (int32_t n = 1; n <= count; ++n) {
    r = main_->ReadRecord(n, record.data());
    if (r < 0) return r;
    if (cursor != nullptr) {
      // Physical order, so that the accessor goes through the records in the same sequence as the
      // loop.
      r = cursor->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
      if (r >= 0) r = cursor->GotoRecord(n);
      if (r < 0) return r;
    }
    int32_t id = 0;
    main_->GetRecordId(record.data(), id);
    scanner_.FieldMask = MaskOf(record.data(), maskColumn);
    // Without this, a tag left open in one record would swallow the beginning of the next.
    scanner_.ResetState();
    // The exclusions come first, because AddWord looks them up while the fields themselves are
    // scanned.
    r = ScanItems(exclusions, scanner_.ExcludedWords(), record.data(), static_cast<uint32_t>(n),
                  static_cast<uint32_t>(id), false, false);
    if (r >= 0) {
      r = ScanItems(items, tree_, record.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(id), false, false);
    }
    // Exclusions hold for one record; they are cleared before the error test, so no path carries
    // them on.
    scanner_.ExcludedWords().clear();
    if (r < 0) return r;
    // Checked between records, so the occurrences of one record are not split over two flushes. At
    // 16 bytes each and the default limit, 62,500 occurrences still fit and one more causes a
    // flush.
    if (scanner_.OccurrenceMemory > memoryLimit) {
      r = FlushOccurrences();
      if (r < 0) return r;
    }
    if (n % step == 0) Progress(n);
  }
  Progress(count);
  // Writes whatever has been collected since the last flush, even if the limit was not reached.
  r = FlushOccurrences();
  if (r < 0) return r;
  Progress(total_ - step);
  const int32_t result = relationTable_->GetRecordCount();
  if (scanner_.DictionaryChanged) {
    r = RewriteDictionary();
    if (r < 0) return r;
  } else {
    // RewriteDictionary flushes the relation table itself; when it is not needed, that is done
    // here.
    r = relationTable_->Flush(true);
    if (r < 0) return r;
  }
  Progress(total_);
  return result;
}

}  // namespace

namespace {

// Runs a build or search; what it raises is recorded and returned negated.
template <class Body> int32_t Guarded(TQlbEngine* engine, int32_t sessionNumber, Body&& body) {
  try {
    return body();
  } catch (...) {
    // When this handler runs, the body's objects have been destroyed and their locks released. The
    // session is looked up again to record the error; without one, only the general exception code
    // can be returned.
    IQlbLocalSession* session =
        engine != nullptr ? FindLocalSessionIntf(*engine, sessionNumber) : nullptr;
    if (session == nullptr || session->Services() == nullptr) return -kMsgException;
    return RecordCaughtException(*session->Services(), kMsgException);
  }
}

int32_t ScanRecord(const TFullTextScanArgs& args) {
  TBuild build(args, TFullTextScanner::TWordClass::kLetters);
  TQlbResult r = build.Open();
  if (r < 0) return r;
  std::vector<TFieldItem> items;
  if (!ParseFieldList(args.FieldList, items) || !FieldsExist(*build.session_, items)) {
    return FieldListError(*build.services_, args.FieldList);
  }
  TQlbAccessor* accessor = build.session_->DefaultAccessor(args.MainTable);
  // The record scanned is the one the default accessor stands on; a number below 1 means there is
  // none.
  if (accessor == nullptr || accessor->RecordNo() < 1) return build.Fail(kMsgRecordNotFound, "");
  const uint8_t* record = accessor->RecordBuffer();
  const int32_t recordNo = accessor->RecordNo();
  int32_t recordId = 0;
  build.main_->GetRecordId(record, recordId);
  const uint16_t maskColumn = build.MaskColumn();
  const uint16_t mask = build.MaskOf(record, maskColumn);

  TFullTextScanner::TWordTree words;
  // The tree starts empty here, so the known-words mode would make AddWord refuse every word. The
  // bit is removed for the scan, and the dictionary lookup below applies the rule instead.
  build.scanner_.Mode = static_cast<uint16_t>(args.Mode & ~TFullTextScanner::kModeKnownWordsOnly);
  // The tree covers a single record, so the frequency limit is not applied.
  build.scanner_.MaxFrequency = INT32_MAX;
  build.scanner_.ResetState();
  r = build.ScanItems(items, words, record, static_cast<uint32_t>(recordNo), static_cast<uint32_t>(recordId), true,
                      true);
  if (r < 0) return r;
  // The words in the order first met.
  std::vector<std::pair<uint32_t, const std::u16string*>> met;
  // These ids only number the words as they are met and are not dictionary ids. The pointers to
  // the map's keys stay valid because the tree does not change any more.
  for (const auto& [word, entry] : words) met.emplace_back(entry.Id, &word);
  std::sort(met.begin(), met.end());

  TQlbTable& dictionary = *build.dictionary_;
  TDictionary lookup(dictionary);
  const bool knownOnly = (args.Mode & TFullTextScanner::kModeKnownWordsOnly) != 0;
  const bool countColumn = build.HasCountColumn();
  std::vector<uint8_t> entry(static_cast<size_t>(dictionary.GetRecordSize()));
  std::vector<uint8_t> old(entry.size());
  std::vector<int32_t> ids;
  for (const auto& [order, word] : met) {
    int32_t foundNo = 0;
    int32_t id = 0;
    if (lookup.Find(*word, foundNo, id)) {
      // Counts are raised only if there is a count column and a record to hold it; a keyword kept
      // as a key alone reports record 0.
      if (!knownOnly && countColumn && foundNo > 0) {
        r = dictionary.ReadRecord(foundNo, entry.data());
        if (r < 0) return r;
        // ModifyRecord gets the unchanged image along with the new one.
        std::copy(entry.begin(), entry.end(), old.begin());
        int16_t count = 0;
        dictionary.GetSmallIntColumn(entry.data(), 2, count);
        // At 32767 the count stands still instead of wrapping to a negative number.
        if (count < kCountLimit) {
          dictionary.SetSmallIntColumn(entry.data(), 2, false, static_cast<int16_t>(count + 1));
          r = dictionary.ModifyRecord(entry.data(), old.data(), foundNo, nullptr);
          if (r < 0) return r;
        }
      }
    } else {
      // In known-words mode a word missing from the dictionary gets neither an entry nor a link.
      if (knownOnly) continue;
      ClearRecord(entry);
      dictionary.SetColumnFromWideText(entry.data(), 1, false, *word);
      if (countColumn) dictionary.SetSmallIntColumn(entry.data(), 2, false, 1);
      // The id is assigned before the append, so that it is stored with the record and can be read
      // back from the same image for the link.
      r = dictionary.AssignRecordId(entry.data());
      int32_t appended = 0;
      if (r >= 0) r = dictionary.AppendRecord(entry.data(), appended, nullptr);
      if (r < 0) return r;
      dictionary.GetRecordId(entry.data(), id);
    }
    // Two words may lead to the same keyword; the record then still gets one link to it.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }

  TQlbTable& relationTable = *build.relationTable_;
  std::vector<uint8_t> link(static_cast<size_t>(relationTable.GetRecordSize()));
  if ((args.Mode & TFullTextScanner::kModeIndexOnly) != 0) {
    const int16_t slot = relationTable.IndexSlotOf(kLinkIndexNo);
    // Without an open link index, index-only mode has nowhere to write, and the call ends with 0.
    if (slot < 0 || !relationTable.IsIndexOpen(slot, false)) return 0;
    TQlbIndexFile& file = *relationTable.GetIndexFile(slot);
    std::vector<uint8_t> key(static_cast<size_t>(file.KeySize()));
    for (const int32_t id : ids) {
      ClearRecord(link);
      relationTable.SetLinkColumn(link.data(), 1, false, recordId);
      relationTable.SetLinkColumn(link.data(), 2, false, id);
      // No link record supplies a number, so the key takes the one after the current key count.
      BuildLinkKey(relationTable, file.Definition(), link.data(), static_cast<int32_t>(file.KeyCount()) + 1, recordNo,
                   mask, key.data());
      const int32_t inserted = file.InsertKey(key.data());
      if (inserted < 0) return inserted;
    }
    // One flush after all keys, not one per key.
    r = file.Flush(true);
    return r < 0 ? r : 0;
  }
  for (const int32_t id : ids) {
    ClearRecord(link);
    relationTable.SetLinkColumn(link.data(), 1, false, recordId);
    relationTable.SetLinkColumn(link.data(), 2, false, id);
    int32_t appended = 0;
    r = relationTable.AppendRecord(link.data(), appended, nullptr);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace

int32_t FullTextScanRecord(const TFullTextScanArgs& args) {
  return Guarded(args.Engine, args.SessionNumber, [&] { return ScanRecord(args); });
}

int32_t FullTextScanRecords(const TFullTextScanArgs& args, const TQlbProgressCallback& progress) {
  return Guarded(args.Engine, args.SessionNumber, [&] {
    // The build lives inside the guarded body, so its locks are released before Guarded records an
    // exception.
    TTableBuild build(args, progress);
    return build.Run();
  });
}

// ---------------------------------------------------------------------------
// Search

namespace {

// Evaluates the search text by recursive descent: Expression joins terms with OR, Term joins
// factors with AND or NOT, and Factor is a pattern or an expression in parentheses. So "a,b+c"
// means (a AND b) OR c. All levels advance the same position and fill a bit array that must arrive
// clear, since patterns only set bits.
class TSearch {
 public:
  TSearch(IQlbLocalSession& session, TQlbTable& dictionary, std::vector<TQlbTable*> relations,
          std::u16string_view text, int32_t bits, int64_t fieldMask, std::u16string_view operators,
          std::u16string_view extra)
      : session_(session),
        dictionary_(dictionary),
        relations_(std::move(relations)),
        text_(text),
        bits_(bits),
        fieldMask_(fieldMask),
        extra_(extra),
        record_(static_cast<size_t>(dictionary.GetRecordSize())) {
    // Given in the order AND, OR, NOT; a string of another length leaves the defaults.
    if (operators.size() == 3) {
      and_ = operators[0];
      or_ = operators[1];
      not_ = operators[2];
    }
  }

  // The parse: 0 or a negative error.
  int32_t Run(TQlbBitArray& result) {
    int32_t r = Expression(result);
    if (r < 0) return r;
    SkipBlanks();
    // A single leftover character is tolerated: "cat)" is accepted, while "cat))" leaves two and
    // is an error.
    if (text_.size() - position_ >= 2) return kFullTextTextLeft;
    return 0;
  }

 private:
  // True only if something follows the current character, so an operator at the very end of the
  // text is not taken as one.
  bool More() const { return position_ + 1 < text_.size(); }
  void SkipBlanks() { SkipSpaces<char16_t>(text_, position_); }
  bool IsPatternChar(char16_t c) const {
    // Digits are not letters here; they belong to a pattern only if the extra characters include
    // them.
    return c == u'*' || c == u'?' || IsWordLetter(c) || extra_.find(c) != std::u16string_view::npos;
  }

  int32_t Expression(TQlbBitArray& out) {
    int32_t r = Term(out);
    if (r < 0) return r;
    for (;;) {
      SkipBlanks();
      if (!More() || text_[position_] != or_) return 0;
      ++position_;
      // Each further term starts from its own clear array; evaluating it into the result directly
      // would let its AND and NOT wipe out earlier hits.
      TQlbBitArray next(bits_);
      r = Term(next);
      if (r < 0) return r;
      out.Union(next);
    }
  }

  int32_t Term(TQlbBitArray& out) {
    int32_t r = Factor(out);
    if (r < 0) return r;
    for (;;) {
      SkipBlanks();
      if (!More()) return 0;
      bool remove;
      if (text_[position_] == and_) {
        ++position_;
        // AND directly followed by NOT counts as one operator: "a,-b" gives the same as "a-b".
        remove = position_ < text_.size() && text_[position_] == not_;
        if (remove) ++position_;
      } else if (text_[position_] == not_) {
        ++position_;
        remove = true;
      } else {
        // Anything else, such as OR or a closing parenthesis, is left in place for the caller.
        return 0;
      }
      TQlbBitArray next(bits_);
      r = Factor(next);
      if (r < 0) return r;
      if (remove) {
        // For "a-b" with a in records 1, 2, 3 and b in record 2, records 1 and 3 remain.
        out.Subtract(next);
      } else {
        out.Intersect(next);
      }
    }
  }

  int32_t Factor(TQlbBitArray& out) {
    SkipBlanks();
    // A missing factor matches nothing and is not an error.
    if (position_ >= text_.size()) return 0;
    if (text_[position_] == u'(') {
      ++position_;
      const int32_t r = Expression(out);
      if (r < 0) return r;
      SkipBlanks();
      // The parenthesis must follow the inner expression, blanks aside; the end of the text counts
      // as missing too.
      if (position_ >= text_.size() || text_[position_] != u')') return kFullTextMissingParenthesis;
      ++position_;
      return 0;
    }
    // A character that cannot start a pattern gives an empty factor and is not consumed, so Run
    // may report it as text left over.
    if (!IsPatternChar(text_[position_])) return 0;
    const size_t start = position_;
    while (position_ < text_.size() && IsPatternChar(text_[position_])) ++position_;
    return Pattern(text_.substr(start, position_ - start), out);
  }

  int32_t Pattern(std::u16string_view pattern, TQlbBitArray& out) {
    const size_t wildcard = pattern.find_first_of(u"*?");
    const bool wild = wildcard != std::u16string_view::npos;
    // The part before the first wildcard narrows the index walk: "ca*t" starts at "ca". A pattern
    // that begins with a wildcard has an empty prefix and goes through the whole index.
    const std::u16string prefix(pattern.substr(0, wild ? wildcard : pattern.size()));
    const int16_t slot = dictionary_.IndexSlotOf(kKeywordIndexNo);
    // Without an open keyword index the pattern matches nothing; there is no fallback to reading
    // the records.
    if (slot < 0 || !dictionary_.IsIndexOpen(slot, false)) return 0;
    TQlbIndexFile& file = *dictionary_.GetIndexFile(slot);
    const TQlbIndexDef& definition = file.Definition();
    const bool idInKey = PartOfColumn(definition, dictionary_.GetRecordIdColumn()) != 0;
    std::vector<uint8_t> key(static_cast<size_t>(file.KeySize()));
    ClearRecord(record_);
    dictionary_.SetColumnFromWideText(record_.data(), 1, false, prefix);
    int32_t r = dictionary_.BuildKey(record_.data(), definition, key.data(), 0);
    if (r < 0) return r;
    for (r = file.FindKey(key.data()); r == 0; r = file.FindNextKey(key.data())) {
      ClearRecord(record_);
      dictionary_.KeyToRecord(slot, key.data(), record_.data());
      std::u16string keyword;
      dictionary_.GetColumnAsWideText(record_.data(), 1, keyword);
      // With a wildcard, only as much of the keyword as the prefix is long is compared. For
      // "ca*t", "cat" has the head "ca" and goes on to the full match, while "dog" has "do", which
      // is beyond the prefix and ends the walk.
      const std::u16string_view head = std::u16string_view(keyword).substr(0, wild ? prefix.size() : keyword.size());
      const int c = CompareWideFolded(head, prefix);
      if (c > 0) break;
      if (c < 0) continue;
      // The prefix alone is not enough: "car" starts like "ca*t" but fails here.
      if (wild && !WildcardMatch(keyword, pattern, false, u'*', u'?')) continue;
      int32_t id = 0;
      // If the key carries the RecordId, the keyword's record is not read; otherwise the record
      // number at the start of the key leads to it.
      if (idInKey) {
        dictionary_.GetRecordId(record_.data(), id);
      } else {
        const int32_t recordNo = static_cast<int32_t>(TvrMemory::GetUInt32(key.data(), 0));
        if (dictionary_.ReadRecord(recordNo, record_.data()) < 0) continue;
        dictionary_.GetRecordId(record_.data(), id);
      }
      // The hits of all relation tables and all matching keywords gather in the same array, so a
      // pattern acts as an OR over its words.
      for (TQlbTable* relation : relations_) {
        const int32_t linked = MarkLinks(*relation, id, out);
        if (linked < 0) return linked;
      }
    }
    // After a break r is still 0; a positive value just means the keys ran out, and only a
    // negative one is an error.
    return r < 0 ? r : 0;
  }

  int32_t MarkLinks(TQlbTable& relation, int32_t id, TQlbBitArray& out) {
    const uint16_t dictionarySlot = dictionary_.GetRelationSlot();
    // A relation table may have its two link columns in either order. The one that points to the
    // dictionary decides whether index 1 or 2 leads with the keyword and which column names the
    // main table.
    const bool firstIsKeyword = LinkTarget(session_, relation, 1) == dictionarySlot;
    const int16_t slot = relation.IndexSlotOf(firstIsKeyword ? 1 : 2);
    if (slot < 0 || relation.GetIndexFile(slot) == nullptr || !relation.IsIndexOpen(slot, false)) return 0;
    const uint16_t mainSlot = LinkTarget(session_, relation, firstIsKeyword ? 2 : 1);
    TQlbIndexFile& file = *relation.GetIndexFile(slot);
    const TQlbIndexDef& definition = file.Definition();
    // The second key part must hold the main record's number; with any other index, the value read
    // below would not be a record number.
    if (mainSlot == 0 || session_.Relation(mainSlot) == nullptr || definition.PartOption(2) != kColumnLinkPart) {
      return -kMsgInvalidIndexSpecification;
    }
    const uint32_t first = definition.PartLength(1);
    const uint32_t second = definition.PartLength(2);
    const bool masked = definition.PartColumn(3) == kMaskPartColumn;
    std::vector<uint8_t> key(static_cast<size_t>(file.KeySize()), 0);
    // The key holds the record number at 0, the keyword id at 4, then the main record's number and
    // the mask. With four-byte parts these last two lie at 8 and 12. All but the id stay zero, so
    // the search starts at the beginning of the keyword's keys.
    TvrMemory::PutInteger(key.data(), 4, id);
    for (int32_t r = file.FindKey(key.data()); r == 0; r = file.FindNextKey(key.data())) {
      // The keys of one keyword lie together, so the first different id ends the walk.
      if (TvrMemory::GetInteger(key.data(), 4) != id) break;
      // One shared bit is enough: a key mask of 6 passes a field mask of 2 but not 1. A field mask
      // of 0 switches the test off.
      if (masked && fieldMask_ != 0 && (TvrMemory::GetWord(key.data(), 4 + first + second) & fieldMask_) == 0) {
        continue;
      }
      const int32_t recordNo = TvrMemory::GetInteger(key.data(), 4 + first);
      // Record n is bit n - 1; numbers outside the array are ignored.
      if (recordNo >= 1 && recordNo <= bits_) out.SetBit(recordNo - 1);
    }
    return 0;
  }

  IQlbLocalSession& session_;
  TQlbTable& dictionary_;
  std::vector<TQlbTable*> relations_;
  // A view, like the extra characters: the caller's strings must outlive the search.
  std::u16string_view text_;
  size_t position_ = 0;
  int32_t bits_;
  int64_t fieldMask_;
  std::u16string_view extra_;
  char16_t and_ = u',';
  char16_t or_ = u'+';
  char16_t not_ = u'-';
  // Scratch image shared by all patterns; its contents do not last from one key to the next.
  std::vector<uint8_t> record_;
};

}  // namespace

namespace {

int32_t Search(TQlbEngine& engine, int32_t sessionNumber, uint16_t dictionaryTable,
               std::u16string_view searchText, TQlbBitArray& result, int64_t fieldMask,
               std::span<const uint16_t> relationTables, std::u16string_view operatorChars,
               std::u16string_view extraWordChars) {
  IQlbLocalSession* session = FindLocalSessionIntf(engine, sessionNumber);
  if (session == nullptr) return kFullTextNoDictionary;
  auto* dictionary = dynamic_cast<TQlbTable*>(session->Relation(dictionaryTable));
  if (dictionary == nullptr) return kFullTextNoDictionary;
  std::vector<TQlbTable*> relations;
  for (size_t i = 0; i < relationTables.size() && i < static_cast<size_t>(kSearchRelations); ++i) {
    // A zero entry is an unused place in the list and is skipped; a slot without an open engine
    // table ends the search with an error.
    if (relationTables[i] == 0) continue;
    auto* relation = dynamic_cast<TQlbTable*>(session->Relation(relationTables[i]));
    if (relation == nullptr || !relation->IsOpen()) return kFullTextNoRelationTable;
    relations.push_back(relation);
  }
  // Relation tables before the dictionary, in the builds' order.
  std::vector<TQlbReadLock> locks;
  // Reserved for every relation table plus the dictionary, so that adding a guard does not move
  // those already holding locks.
  locks.reserve(relations.size() + 1);
  for (TQlbTable* relation : relations) {
    locks.emplace_back(*relation);
    // The guards taken so far release their locks when the vector is destroyed on return.
    if (locks.back().Result() < 0) return locks.back().Result();
  }
  locks.emplace_back(*dictionary);
  if (locks.back().Result() < 0) return locks.back().Result();
  TSearch search(*session, *dictionary, std::move(relations), searchText, result.BitCount(), fieldMask, operatorChars,
                 extraWordChars);
  const int32_t r = search.Run(result);
  // After an error the array may already hold bits from the part that was evaluated, so it is
  // meaningful only with a result of 0 or more.
  if (r < 0) return r;
  return result.CountSet();
}

}  // namespace

int32_t FullTextSearch(TQlbEngine& engine, int32_t sessionNumber, uint16_t mainTable,
                       uint16_t dictionaryTable, std::u16string_view searchText,
                       TQlbBitArray& result, int64_t fieldMask,
                       std::span<const uint16_t> relationTables, std::u16string_view operatorChars,
                       std::u16string_view extraWordChars) {
  (void)mainTable;  // the result's bits stand for its records
  return Guarded(&engine, sessionNumber, [&] {
    return Search(engine, sessionNumber, dictionaryTable, searchText, result, fieldMask,
                  relationTables, operatorChars, extraWordChars);
  });
}

}  // namespace qlb
