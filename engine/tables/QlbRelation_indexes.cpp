// Index files of a relation: slots and index numbers, index kinds and names
// (system, temporary and user indexes), file names, limits, the text form of
// a definition, and creating, opening, rebuilding and dropping index files.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "foundation/QlbBTree.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbServices.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrUtils.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// ShortTableName cuts the table name to this length at levels where LevelCutsIndexNames holds, and
// to kNameLength at the others. The cut name is the base of the old system and temporary index
// file names.
constexpr size_t kOldNameLength = 8;
constexpr size_t kNameLength = 40;
// Old temporary names carry two digits after ".$", which GetTempIndexNumber reads back, so 99 is
// the highest number that fits.
constexpr int32_t kTempIndexTries = 99;
constexpr uint32_t kRebuildCapacityHint = 50'000;
// Sets the sort batch of a rebuild in units of full tree nodes: with MaxEntries of 50,
// RebuildIndex sorts and inserts 100 * 50 = 5000 keys at a time.
constexpr int32_t kBatchNodes = 100;

// Both sides go through UpCaseAnsiChar, so the prefix may be given in either case. A text shorter
// than the prefix fails before the loop could read past its end.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (UpCaseAnsiChar(text[i]) != UpCaseAnsiChar(prefix[i])) return false;
  }
  return true;
}

// An empty text counts as no number. GetTempIndexNumber relies on this before it calls std::stoi,
// which throws on empty input.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The extension with its dot, empty when the name has none.
std::string_view ExtensionOf(std::string_view name) {
  // A dot in front of the last path separator belongs to a folder: "a.b\c" has its dot at 1 and
  // its separator at 3 and yields no extension, while "KUNDE.in1" yields ".in1". The result is a
  // view into the caller's text.
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const size_t cut = name.find_last_of("\\/");
  if (cut != std::string_view::npos && cut > dot) return {};
  return name.substr(dot);
}

// Removes just the extension. A folder part stays in the result, which lets IsSafeIndexName pass
// it on to the identifier check.
std::string_view BaseOf(std::string_view name) {
  const std::string_view extension = ExtensionOf(name);
  return name.substr(0, name.size() - extension.size());
}

// A damaged index (open failed for good, definition unfit, rebuild failed)
// carries a tree error until it is rebuilt or dropped.
bool IsDamaged(TQlbIndexFile& file) { return file.Tree().Error != TQlbBTree::kErrNone; }
void MarkDamaged(TQlbIndexFile& file) { file.Tree().Error = TQlbBTree::kErrEntry; }

// Restores the session sorter and its capacity hint however a rebuild ends.
class SorterStateGuard {
 public:
  // The old hint goes onto the services' stack, which RebuildIndex also uses for its held-back
  // keys. That stack is last in, first out, so those keys have to be popped before this guard
  // ends, or the destructor would read key bytes as the hint.
  explicit SorterStateGuard(TQlbServices& services) : services_(services) {
    TQlbSorter& sorter = services_.Sorter();
    services_.Stack().Push(&sorter.CapacityHint, sizeof sorter.CapacityHint);
    sorter.CapacityHint = kRebuildCapacityHint;
    sorter.SaveState();
  }
  // Undoes the constructor in reverse order: first the sorter state, then the hint.
  ~SorterStateGuard() {
    TQlbSorter& sorter = services_.Sorter();
    sorter.RestoreState();
    services_.Stack().Pop(&sorter.CapacityHint, sizeof sorter.CapacityHint);
  }
  // A copy would restore the sorter and pop the stack a second time.
  SorterStateGuard(const SorterStateGuard&) = delete;
  SorterStateGuard& operator=(const SorterStateGuard&) = delete;

 private:
  TQlbServices& services_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Slots and numbers

int16_t TQlbRelation::IndexSlotOf(int32_t indexNo) const {
  // The system numbers are negative; their slot is -1 (kNoIndex) when absent.
  if (indexNo <= 0) return GetSystemIndexSlot(indexNo);
  // Ordinary indexes are numbered from 1, starting after the highest system slot. With system
  // slots 0, 1 and -1, number 1 is slot 1 + 1 = 2; without system indexes the maximum is -1 and
  // number 1 is slot 0.
  const int32_t slot = indexNo + std::max<int32_t>({SysInrSlot, SysIdSlot, SysPrimarySlot});
  // Only the upper bound is tested here. The slot returned may still be empty, so callers have to
  // check what GetIndexFile gives them.
  return slot < kIndexSlotCount ? static_cast<int16_t>(slot) : kNoIndex;
}

int8_t TQlbRelation::GetSystemIndexSlot(int32_t number) const {
  switch (number) {
    case kSysInrNumber:
      return SysInrSlot;
    case kSysIdNumber:
      return SysIdSlot;
    case kSysPrimaryNumber:
      return SysPrimarySlot;
    default:
      return -1;
  }
}

// The level of the table decides this limit and the three that follow. CreateIndex tests the
// number of parts and the key size before anything is written, and IsValidKeyDef tests the key
// size again for definitions read from a file.
int32_t TQlbRelation::GetMaxIndexSlots() {
  return LevelHasLargeIndexes(GetLevel()) ? kIndexSlotCount : kOldIndexSlotCount;
}
int32_t TQlbRelation::GetMaxKeyParts() { return !LevelHasLargeIndexes(GetLevel()) ? 10 : 256; }
int32_t TQlbRelation::GetMaxKeySize() { return !LevelHasLargeIndexes(GetLevel()) ? 512 : 32767; }
int32_t TQlbRelation::GetMaxIndexExpression() { return !LevelHasLargeIndexes(GetLevel()) ? 40 : 255; }

// Takes the lowest empty slot below the level's limit. RemoveIndexSlot closes the gap it makes, so
// this is normally the slot right after the last index. A full table gives kNoIndex, which is
// negative like the error codes.
int16_t TQlbRelation::GetFreeIndexSlot() {
  const int32_t count = GetMaxIndexSlots();
  for (int32_t slot = 0; slot < count; ++slot) {
    if (!IndexFiles[static_cast<size_t>(slot)]) return static_cast<int16_t>(slot);
  }
  return kNoIndex;
}

// ---------------------------------------------------------------------------
// Kinds and names

uint8_t TQlbRelation::IndexKindOfName(std::string_view name) { return IndexKindOfName(name, GetLevel()); }

// Levels with named indexes tell the kind from the start of the name, older levels from the
// extension. The same text can therefore be of different kinds at different levels, and the level
// has to be that of the table the name belongs to.
uint8_t TQlbRelation::IndexKindOfName(std::string_view name, int32_t level) {
  if (LevelHasNamedIndexes(level)) {
    // A named index has no extension of its own; GetIndexFileName adds ".ind" later. A name with a
    // dot is thus of no kind.
    if (name.find('.') != std::string_view::npos) return kNotAnIndex;
    if (StartsWithNoCase(name, "sys_")) {
      if (EqualsNoCase(name, "sys_Id") || EqualsNoCase(name, "sys_Inr")) return kLinkSystemIndex;
      if (StartsWithNoCase(name, "sys_In")) {
        // The prefix has six characters, so the rest starts at 6. "sys_In3" is a link index;
        // "sys_In0", "sys_In" and "sys_Index" fail the digit tests and end as other system
        // indexes.
        const std::string_view digits = name.substr(6);
        if (AllDigits(digits) && digits.find_first_not_of('0') != std::string_view::npos) return kLinkSystemIndex;
      }
      return kOtherSystemIndex;
    }
    // Compared in exact case, the way GetTempIndexName writes it, unlike the "sys_" prefix above.
    if (name.starts_with("tmp")) return kTempIndex;
    return kUserIndex;
  }
  const std::string_view extension = ExtensionOf(name);
  // This test has to come before the one for temporary indexes: ".$$i" also has four characters
  // with a '$' in second place and would be taken for a temporary index there.
  if (extension.empty() || EqualsNoCase(extension, ".ind") || EqualsNoCase(extension, ".$$i")) return kUserIndex;
  if (extension.size() == 4 && extension[1] == '$') return kTempIndex;
  if (EqualsNoCase(extension, ".inr") || EqualsNoCase(extension, ".id")) return kLinkSystemIndex;
  // ".in1" to ".in9" pass. ".ind" and ".inr" were settled above, and ".in0" falls through to
  // kNotAnIndex.
  if (extension.size() == 4 && StartsWithNoCase(extension, ".in") && extension[3] >= '1' && extension[3] <= '9') {
    return kLinkSystemIndex;
  }
  return kNotAnIndex;
}

bool TQlbRelation::IsSafeIndexName(std::string_view name, int32_t level) {
  if (LevelHasNamedIndexes(level)) return CheckIdentifier(name) == 0;
  // Below level 4 a table name may begin with "~" (an alteration's work
  // table), and so may the system indexes named after it.
  std::string_view base = BaseOf(name);
  // Declared outside the if because base becomes a view into it and is read after the block.
  std::string tilded;
  if (!base.empty() && base.front() == '~') {
    // The tilde is exchanged for a letter so that the rest can be checked as an ordinary
    // identifier: "~KUNDE.inr" is checked as "AKUNDE". The kind test below still sees the name as
    // it was given.
    tilded = "A" + std::string(base.substr(1));
    base = tilded;
  }
  // Both halves must pass: the base as an identifier and the extension as one of the known index
  // extensions.
  return CheckIdentifier(base) == 0 && IndexKindOfName(name, level) != kNotAnIndex;
}

namespace {

// The table's file name without extension, cut as old index file names are.
std::string ShortTableName(TQlbRelation& relation) {
  // With the limit of 8, "Customers2" becomes "Customer". A shorter name is returned as it is.
  std::string name;
  relation.GetTableName(name);
  const size_t limit = LevelCutsIndexNames(relation.GetLevel()) ? kOldNameLength : kNameLength;
  if (name.size() > limit) name.resize(limit);
  return name;
}

}  // namespace

void TQlbRelation::GetSystemIndexName(int32_t number, std::string& name) {
  // The name stays empty for a number that has no index at this level, such as kSysPrimaryNumber
  // at a level without named indexes. Callers have to test for that; GetSystemIndexNumber does.
  name.clear();
  if (LevelHasNamedIndexes(GetLevel())) {
    switch (number) {
      case kSysInrNumber:
        name = "sys_Inr";
        return;
      case kSysIdNumber:
        name = "sys_Id";
        return;
      case kSysPrimaryNumber:
        name = "sys_Primary";
        return;
      default:
        if (number >= 1 && number <= 9) name = "sys_In" + std::to_string(number);
        return;
    }
  }
  std::string extension;
  if (number == kSysInrNumber) {
    extension = ".inr";
  } else if (number == kSysIdNumber) {
    extension = ".id";
  } else if (number >= 1 && number <= 9) {
    extension = ".in" + std::to_string(number);
  } else {
    return;
  }
  name = ShortTableName(*this) + extension;
}

// Works backwards by producing the name for each known number and comparing, so the two directions
// cannot drift apart. At old levels the produced name contains the table's cut name, so a system
// index named after a different table name is not recognised. A miss is -9999 because the system
// numbers are themselves negative.
int32_t TQlbRelation::GetSystemIndexNumber(std::string_view name) {
  static constexpr int32_t kNumbers[] = {kSysInrNumber, kSysIdNumber, kSysPrimaryNumber, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::string candidate;
  for (int32_t number : kNumbers) {
    GetSystemIndexName(number, candidate);
    if (!candidate.empty() && EqualsNoCase(candidate, name)) return number;
  }
  return -9999;
}

// Number 7 gives "tmp007" at levels with named indexes and, for a table KUNDE, "KUNDE.$07" below
// them.
void TQlbRelation::GetTempIndexName(int32_t n, std::string& name) {
  if (LevelHasNamedIndexes(GetLevel())) {
    std::string digits = std::to_string(n);
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    name = "tmp" + digits;
    return;
  }
  name = ShortTableName(*this) + ".$" + TwoDigits(n);
}

// Reads the digits from their fixed places and does not test the "tmp" prefix, so the kind has to
// be known beforehand through IndexKindOfName. A name that is too short or has other characters in
// those places gives -1.
int32_t TQlbRelation::GetTempIndexNumber(std::string_view name) {
  std::string_view digits;
  if (LevelHasNamedIndexes(GetLevel())) {
    if (name.size() < 6) return -1;
    digits = name.substr(3, 3);
  } else {
    const std::string_view extension = ExtensionOf(name);
    if (extension.size() < 4 || extension[1] != '$') return -1;
    digits = extension.substr(2, 2);
  }
  if (!AllDigits(digits)) return -1;
  // At most three digits arrive here, so std::stoi cannot overflow.
  return std::stoi(std::string(digits));
}

void TQlbRelation::GetIndexFileName(std::string_view indexName, std::string& fileName) {
  // An empty result is the sign of a refused name. RemoveIndexSlot and RemoveLeftTempIndexFile
  // test for it before they delete.
  fileName.clear();
  const int32_t level = GetLevel();
  // A name that is not an index name never becomes a path: it could reach
  // outside the table's folder.
  if (!IsSafeIndexName(indexName, level)) return;
  std::string directory;
  GetPath(-1, directory);
  fileName = directory;
  if (LevelHasNamedIndexes(level)) {
    // The table name goes in front because the index name alone does not tell tables in one folder
    // apart: index sys_Id of table Customers becomes "Customers!sys_Id.ind".
    std::string table;
    GetTableName(table);
    fileName += table;
    fileName += '!';
    fileName += indexName;
    fileName += ".ind";
  } else {
    // Old names of system and temporary indexes already contain the table name and their
    // extension; ".ind" is added just for a name that has none.
    fileName += indexName;
    if (ExtensionOf(indexName).empty()) fileName += ".ind";
  }
}

// ---------------------------------------------------------------------------
// Text form of a definition

void TQlbRelation::IndexDefToText(const TQlbIndexDef& definition, const TIndexTextOptions& options,
                                  std::string& text) {
  // Builds the description from the parts in order, for example "$Name:20, -$City" for an
  // ascending Name with a length shown and a descending City. An expression index is its text in
  // parentheses, and any LengthMode but 0 shows its length.
  text.clear();
  if (definition.IsExpression()) {
    text = "(" + definition.ExpressionText() + ")";
    if (options.LengthMode != 0) text += ":" + std::to_string(definition.PartLength(1));
    return;
  }
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    if (p > 1) text += ", ";
    if ((word & TQlbIndexDef::kDescending) != 0) text += '-';
    if (!options.NoDollar) text += '$';
    // Only the direction bit is removed. Words that do not stand for a column of this table fall
    // outside the range test and are shown as '?'.
    const int32_t column = word & ~TQlbIndexDef::kDescending;
    const bool known = column >= 1 && column <= GetColumnCount();
    if (!known) {
      text += '?';
    } else if (options.ColumnNumbers) {
      text += std::to_string(column).substr(0, 4);
    } else {
      text += GetColumnDef(column).Name;
    }
    const int32_t bytes = definition.PartLength(p);
    // The order of the two tests matters: GetColumnSize is not asked for a column that failed the
    // range test.
    const bool differs = !known || bytes != GetColumnSize(column);
    if (options.LengthMode == 2 || (options.LengthMode == 1 && differs)) {
      const uint8_t type = definition.PartOption(p);
      // Lengths are shown in characters, while the definition holds bytes. A String part of 41
      // bytes shows 40 and a WideString part of 82 bytes shows 82 / 2 - 1 = 40.
      const int32_t characters =
          type == kColumnString ? bytes - 1 : type == kColumnWideString ? bytes / 2 - 1 : bytes;
      text += ':' + std::to_string(characters);
    }
  }
}

void TQlbRelation::GetIndexFieldsText(int16_t indexSlot, const TIndexTextOptions& options, std::string& text) {
  text.clear();
  // Opening comes first because the definition is taken from the opened index. When that fails the
  // text stays empty.
  if (!IsIndexOpen(indexSlot, true)) return;
  IndexDefToText(GetIndexFile(indexSlot)->Definition(), options, text);
}

// ---------------------------------------------------------------------------
// Filling, finding and opening slots

void TQlbRelation::OpenIndexFile(int16_t indexSlot, std::string_view indexName) {
  // Prepares the object for a slot but does not touch the file yet; EnsureIndexOpen does that on
  // first use. HighestIndexSlot is left to the caller, and a file object already in the slot is
  // destroyed by the assignment below.
  assert(indexSlot >= 0 && indexSlot < kIndexSlotCount);
  const uint8_t kind = IndexKindOfName(indexName);
  auto storage = std::make_unique<TQlbClientStorage>(&PageManager(), Services != nullptr ? Services->SessionNumber() : 0,
                                                     GetFileSystem(kind));
  auto file = std::make_unique<TQlbIndexFile>(std::move(storage));
  file->SetLevel(GetLevel());
  file->SetKind(kind);
  file->SetEncryption(GetEncryption());
  file->IndexName.assign(indexName);
  GetIndexFileName(indexName, file->FileName);
  // A temporary index stays writable on a read-only table.
  file->ReadOnly = IsReadOnly() && kind != kTempIndex;
  file->Exclusive = IsExclusive();
  // The file gets plain pointers to this relation, here and in the callbacks below, so the
  // relation has to outlive its index files. Through the owner the file locks the relation and
  // reports its errors.
  file->Owner = &indexOwner_;
  file->SetCompare(&TQlbRelation::IndexCompareCallback, this, &TQlbRelation::IndexShapeCallback);
  IndexFiles[static_cast<size_t>(indexSlot)] = std::move(file);
  NoteIndexSetChanged();
}

// Returns the slot or a negative message code. Success means that the slot is filled, not that the
// file exists or can be read.
int16_t TQlbRelation::OpenIndexByName(std::string_view indexName) {
  if (!IsSafeIndexName(indexName, GetLevel())) {
    SetErrorWithName(kMsgInvalidIndexName, indexName);
    return -kMsgInvalidIndexName;
  }
  const int16_t slot = GetFreeIndexSlot();
  if (slot < 0) return -kMsgTooManyIndexes;
  OpenIndexFile(slot, indexName);
  HighestIndexSlot = std::max(HighestIndexSlot, slot);
  return slot;
}

// Compares without regard to case over the filled slots. Old levels store the name with its
// extension, so a bare "ABC" is looked up as "ABC.ind". A miss is a negative code, so callers test
// for >= 0.
int16_t TQlbRelation::IndexNoByName(std::string_view name) {
  std::string wanted(name);
  if (!LevelHasNamedIndexes(GetLevel()) && ExtensionOf(wanted).empty()) wanted += ".ind";
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    const TQlbIndexFile* file = IndexFiles[static_cast<size_t>(slot)].get();
    if (file != nullptr && EqualsNoCase(file->IndexName, wanted)) return slot;
  }
  return -kMsgIndexNotFound;
}

// This is more than a question: a closed index is opened here, which can also rebuild it. After
// false, EnsureIndexOpen has usually recorded why.
bool TQlbRelation::IsIndexOpen(int16_t indexSlot, bool withLock) {
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) return false;
  if (!file->IsOpen()) EnsureIndexOpen(indexSlot, withLock);
  return file->IsOpen();
}

// Goes through these steps: turn away a damaged index, lock, open, check the definition against
// the columns, compare the key and record counts, unlock, and rebuild if needed. The count check
// takes place only with withLock, which keeps the call coming back from RebuildIndex from starting
// another rebuild.
TQlbResult TQlbRelation::EnsureIndexOpen(int16_t indexSlot, bool withLock) {
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) return -kMsgIndexNotFound;
  // A file refused at its opening (a link that leads out, a file not to be
  // read) is no damage of the index: it is tried again, and nothing is made
  // in its place.
  const auto refused = [&] {
    if (!file->Tree().Storage().OpenRefused()) return false;
    SetErrorWithName(kMsgFileNotFoundOrDenied, file->FileName);
    return true;
  };
  if (IsDamaged(*file) && !file->Tree().Storage().OpenRefused()) {
    SetErrorWithName(kMsgIndexDamaged, file->IndexName);
    return -kMsgIndexDamaged;
  }
  // Optional so that it can be given back before the end of the method.
  std::optional<TQlbReadLock> lock;
  if (withLock) {
    lock.emplace(*this);
    if (lock->Result() < 0) return lock->Result();
  }
  TQlbResult result = file->OpenIndexFile();
  bool countsDiffer = false;
  if (result < 0 && refused()) {
    return -kMsgFileNotFoundOrDenied;
  } else if (result == -kMsgIndexDamaged) {
    MarkDamaged(*file);
    SetErrorWithName(kMsgIndexDamaged, file->IndexName);
  } else if (result == 0 && !IsValidKeyDef(file->Definition())) {
    // The file could be read, but its definition does not fit the table's columns. Keys built with
    // it would be wrong, so it is closed and marked instead of used.
    file->CloseIndexFile();
    MarkDamaged(*file);
    SetErrorWithName(kMsgInconsistentIndexDefinition, file->IndexName);
    result = -kMsgInconsistentIndexDefinition;
  } else if (result == 0 && withLock) {
    // A full-text link index of a table without records holds its links as
    // keys only (index-only build): a rebuild would lose them.
    const bool linksOnly = GetRecordCount() == 0 && file->Definition().PartOption(2) == kColumnLinkPart;
    // An index holds one key per record. With 1000 records and 998 keys the index has missed
    // changes and is rebuilt in place.
    countsDiffer = !linksOnly && static_cast<int64_t>(file->KeyCount()) != GetRecordCount();
  }
  // Given back before the rebuild, which takes its own lock and may need it at write level. The
  // counts above were still read under this one.
  lock.reset();
  const bool missing = result == -kMsgCannotOpenFile || result == -kMsgFileReadError;
  // A missing file is made again only for the kinds IsKind3Or4 names; for others the open error
  // goes back to the caller. A wrong key count leads to a rebuild whatever the kind.
  if ((missing && file->IsKind3Or4()) || countsDiffer) {
    const bool wasReadOnly = file->ReadOnly;
    // The rebuild has to write the file even where the table is read-only. The flag is put back
    // whether it succeeds or not.
    file->ReadOnly = false;
    // The last argument chooses the way: with countsDiffer the existing file is emptied and
    // refilled, otherwise a new file is created.
    result = RebuildIndex(indexSlot, GetCapacity(), nullptr, countsDiffer);
    file->ReadOnly = wasReadOnly;
    if (result < 0) {
      file->CloseIndexFile();
      // With the mark set, the next attempt ends at the damage test above instead of repeating a
      // failing rebuild.
      MarkDamaged(*file);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Creating

int16_t TQlbRelation::CreateIndex(std::string_view indexName, std::string_view description,
                                  const TQlbProgressCallback& progress, int32_t expectedCount, bool unique) {
  // Turns the text into a definition and checks it against the limits of the level, so that a
  // description that is too large is refused before a slot or a file is used.
  TQlbIndexDef definition;
  const TQlbResult compiled = RequireCoder().CompileIndexDescription(description, RelationSlot, definition.Span());
  if (compiled < 0) return compiled;
  if (definition.PartCount() > GetMaxKeyParts()) {
    SetErrorWithName(kMsgTooManyIndexLevels, description);
    return -kMsgTooManyIndexLevels;
  }
  if (definition.KeyLength() > GetMaxKeySize()) {
    SetErrorWithName(kMsgIndexDataTooLarge, description);
    return -kMsgIndexDataTooLarge;
  }
  return CreateIndexFile(indexName, definition, progress, expectedCount, unique);
}

int16_t TQlbRelation::CreateIndexFile(std::string_view indexName, const TQlbIndexDef& definition,
                                      const TQlbProgressCallback& progress, int32_t expectedCount, bool unique) {
  // Everything that can be refused is tested before the write lock is taken. The result is the new
  // slot, or a negative message code.
  const int32_t level = GetLevel();
  const uint8_t kind = IndexKindOfName(indexName);
  // Temporary indexes need no index right.
  if (kind != kTempIndex && (OpenMode & kIndexRight) == 0) {
    SetErrorWithName(kMsgIndexCreationDenied, indexName);
    return -kMsgIndexCreationDenied;
  }
  // With all slots taken, CloseMarkedIndexes may drop temporary indexes no observer holds and
  // damaged ones of kind 3 or 4. It is not called while a slot is free.
  if (GetFreeIndexSlot() < 0 && !CloseMarkedIndexes()) {
    SetErrorWithName(kMsgTooManyIndexes, indexName);
    return -kMsgTooManyIndexes;
  }
  if (!IsValidKeyDef(definition)) {
    SetErrorWithName(kMsgInvalidIndexSpecification, indexName);
    return -kMsgInvalidIndexSpecification;
  }
  std::string name(indexName);
  if (!LevelHasNamedIndexes(level) && ExtensionOf(name).empty()) name += ".ind";
  // A name the table's index-name list would cut is lost at the next open.
  if (!IsSafeIndexName(name, level) || std::cmp_greater(name.size(), MaxIndexNameLength(level))) {
    SetErrorWithName(kMsgInvalidIndexName, name);
    return -kMsgInvalidIndexName;
  }
  std::string fileName;
  GetIndexFileName(name, fileName);
  // A name may be held by an open index or by a full-text index, and both are asked.
  if (IndexNoByName(name) >= 0 || FindFulltextIndex(name) > 0) {
    SetErrorWithName(kMsgIndexAlreadyOpen, name);
    return -kMsgIndexAlreadyOpen;
  }
  TvrFileSystem* fileSystem = GetFileSystem(IndexKindOfName(name));
  if (fileSystem != nullptr && fileSystem->FileExists(fileName)) {
    SetErrorWithName(kMsgIndexFileExists, fileName);
    return -kMsgIndexFileExists;
  }

  TQlbWriteLock lock(*this);
  TQlbResult result = lock.Result();
  if (result < 0) return result;
  int16_t slot = OpenIndexByName(name);
  if (slot < 0) {
    result = slot;
  } else {
    TQlbIndexFile* file = GetIndexFile(slot);
    // The definition has to be in place before RebuildIndex, which reads the key size and the
    // parts from the file object.
    result = file->SetDefinition(definition);
    if (result < 0) {
      SetErrorWithName(static_cast<int16_t>(-result), name);
    } else {
      if (unique) file->SetUnique();
      result = RebuildIndex(slot, expectedCount, progress, false);
    }
    if (result < 0) {
      // A failed creation leaves no half-made index behind.
      file->CloseIndexFile();
      RemoveIndexSlot(slot);
    }
  }
  // Announced while the write lock is still held, and not at all for a failed creation.
  if (result >= 0) PublishChange();
  result = lock.UnlockWith(result);
  return result < 0 ? result : slot;
}

// Tries the numbers 1 to 99 until a name is free. Only a name already in use leads to the next
// number; any other outcome, good or bad, ends the search and is returned.
int16_t TQlbRelation::CreateTempIndex(const TQlbIndexDef& definition, bool unique) {
  int16_t result = -kMsgTooManyIndexes;
  std::string name;
  for (int32_t n = 1; n <= kTempIndexTries; ++n) {
    GetTempIndexName(n, name);
    result = CreateIndexFile(name, definition, nullptr, 0, unique);
    // A file no one holds open is one a process killed while it used it
    // left: taken over, it does not keep its room for good.
    if (result == -kMsgIndexFileExists && RemoveLeftTempIndexFile(name)) {
      result = CreateIndexFile(name, definition, nullptr, 0, unique);
    }
    if (result != -kMsgIndexFileExists && result != -kMsgIndexAlreadyOpen) break;
  }
  return result;
}

bool TQlbRelation::RemoveLeftTempIndexFile(std::string_view name) {
  std::string fileName;
  // Uses the same name-to-path rule as the creation, so the file deleted is the one that stood in
  // the way.
  GetIndexFileName(name, fileName);
  TvrFileSystem* fileSystem = GetFileSystem(kTempIndex);
  // Refused while any session or process has the file open.
  return !fileName.empty() && fileSystem != nullptr && fileSystem->DeleteFile(fileName);
}

// ---------------------------------------------------------------------------
// Dropping

TQlbResult TQlbRelation::CanDropIndex(int16_t indexSlot) {
  // Gives 0 when the index may be dropped. The kinds IsKind3Or4 names are refused even to a caller
  // with the index right, and others need that right unless they are temporary. Observers are
  // asked last, and the first objection decides.
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) return -kMsgIndexNotFound;
  if (file->IsKind3Or4()) return -kMsgOperationNotPermitted;
  if ((OpenMode & kIndexRight) == 0 && file->Kind() != kTempIndex) return -kMsgOperationNotPermitted;
  if (IsOpen()) {
    for (int32_t i = 0; i < GetObserverCount(); ++i) {
      bool allowed = true;
      GetObserver(i)->CanReleaseIndex(indexSlot, allowed);
      if (!allowed) return -kMsgIndexInUse;
    }
  }
  return 0;
}

// Deletes the file and closes the gap in the slot table. The caller has to close the index first,
// as CreateIndexFile and CloseMarkedIndexes do. Slot numbers above the removed one are no longer
// valid afterwards.
void TQlbRelation::RemoveIndexSlot(int16_t indexSlot) {
  if (indexSlot < 0 || indexSlot > HighestIndexSlot) return;
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file != nullptr && !file->FileName.empty()) {
    TvrFileSystem* fileSystem = GetFileSystem(file->Kind());
    if (fileSystem != nullptr) fileSystem->DeleteFile(file->FileName);
  }
  // Removing slot 2 of 0 to 4 moves 3 to 2 and 4 to 3. The first move destroys the removed file
  // object, so the pointer taken above must not be used from here on.
  for (int32_t slot = indexSlot; slot < HighestIndexSlot; ++slot) {
    IndexFiles[static_cast<size_t>(slot)] = std::move(IndexFiles[static_cast<size_t>(slot + 1)]);
  }
  IndexFiles[static_cast<size_t>(HighestIndexSlot)].reset();
  --HighestIndexSlot;
  NoteIndexSetChanged();
  // The system slots follow their indexes; a removed one is gone.
  for (int8_t* systemSlot : {&SysInrSlot, &SysIdSlot, &SysPrimarySlot}) {
    if (*systemSlot == indexSlot) {
      *systemSlot = -1;
    } else if (*systemSlot > indexSlot) {
      // With system slots 0, 1 and 4, removing slot 1 leaves 0, -1 and 3.
      --*systemSlot;
    }
  }
  // Observers (accessors) renumber the slots they hold from the event.
  BroadcastEvent(indexSlot);
}

bool TQlbRelation::CloseMarkedIndexes() {
  // A temporary index goes when CanDropIndex agrees, an index of kind 3 or 4 only when it is
  // damaged. User indexes are kept.
  auto releasable = [this](int16_t slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr) return false;
    if (file->Kind() == kTempIndex) return CanDropIndex(slot) == 0;
    return file->IsKind3Or4() && IsDamaged(*file);
  };
  bool any = false;
  // A first look without a lock, so that the table is locked only when there is something to
  // release.
  for (int16_t slot = GetFirstIndexNo(); slot <= GetLastIndexNo() && !any; ++slot) any = releasable(slot);
  if (!any) return false;
  TQlbTableLock lock(*this);
  if (lock.Result() < 0) return false;
  // Runs downwards because RemoveIndexSlot shifts the higher slots down by one; running upwards
  // would skip the index that moves into the freed slot. Each slot is tested again, now under the
  // lock.
  for (int16_t slot = kIndexSlotCount - 1; slot >= 0; --slot) {
    if (!releasable(slot)) continue;
    GetIndexFile(slot)->CloseIndexFile();
    RemoveIndexSlot(slot);
  }
  lock.Unlock();
  return true;
}

// ---------------------------------------------------------------------------
// Rebuilding

TQlbResult TQlbRelation::RebuildIndex(int16_t indexSlot, int32_t expectedCount, const TQlbProgressCallback& progress,
                                      bool repair) {
  // Fills the index in batches: build a key per record, sort the batch, insert it in a special
  // order and flush. With repair the existing file is emptied and kept; otherwise a new file is
  // created from the definition the object already holds.
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) return -kMsgIndexNotFound;
  TQlbBTree& tree = file->Tree();
  // Cleared first, because EnsureIndexOpen, reached through IsIndexOpen below, turns away an index
  // that still carries the error. The failure paths below that find the index unusable set it
  // again.
  tree.Error = TQlbBTree::kErrNone;
  if (repair && !IsIndexOpen(indexSlot, false)) {
    tree.Error = TQlbBTree::kErrEntry;
    const int16_t last = Services != nullptr ? Services->ErrorCode() : 0;
    return last < 0 ? last : -kMsgIndexDamaged;
  }
  const TQlbIndexDef& definition = file->Definition();
  if (!IsValidKeyDef(definition)) {
    SetErrorWithName(kMsgInconsistentIndexDefinition, file->IndexName);
    tree.Error = TQlbBTree::kErrEntry;
    return -kMsgInconsistentIndexDefinition;
  }
  TQlbResult result;
  if (repair) {
    file->MakeEmpty();
  } else {
    // The expected count goes into the choice of the node size. Without one, the table's capacity
    // stands in.
    const int32_t expected = expectedCount > 0 ? expectedCount : GetCapacity();
    result = file->CreateIndexFile(tree.ChooseNodeSize(file->KeySize(), expected));
    if (result < 0 || tree.Error != TQlbBTree::kErrNone) {
      // An error of the tree goes before the result code, and both are reported as a positive
      // message number.
      const int16_t error = tree.Error != TQlbBTree::kErrNone ? static_cast<int16_t>(tree.Error)
                                                               : static_cast<int16_t>(-result);
      tree.Discard();
      // The file could not be made: the refusal names it, not the index.
      SetErrorWithName(error, file->FileName);
      return static_cast<TQlbResult>(-error);
    }
  }

  TQlbServices& services = *Services;
  // Created before the relation lock, so it ends after it. By then the held-back keys must be off
  // the stack; the failure branch below sees to that.
  SorterStateGuard sorterGuard(services);
  TQlbSorter& sorter = services.Sorter();
  TQlbStack& stack = services.Stack();
  TQlbKeyCompareContext context{this, &definition};
  sorter.SetCompareData(0);

  const int32_t recordCount = GetRecordCount();
  // Each record counts twice, once when its key is built and once when it is inserted: 1000
  // records make 2000 steps.
  const int32_t total = 2 * recordCount;
  const int32_t step = PercentStep(total);
  int32_t done = 0;
  auto advance = [&]() {
    ++done;
    if (progress && done % step == 0) progress(done, total);
  };

  const int32_t keySize = file->KeySize();
  int32_t heldBack = 0;
  // A temporary index is this session's own file: made again it shares
  // nothing, and a write level here would make two sessions that resync at
  // once each wait for the other's read.
  const bool shared = repair && file->Kind() != kTempIndex;
  TQlbRelationLock lock(*this, shared ? TQlbLockKind::kWrite : TQlbLockKind::kRead);
  result = lock.Result();
  if (result < 0) {
    std::string table;
    GetTableName(table);
    SetErrorWithName(static_cast<int16_t>(-result), table);
  } else {
    // Stays 0 for the length of the build and is set back to 1 after the closing flush, on failure
    // too.
    tree.HeaderWriteFlag = 0;
    if (progress) progress(0, total);
    const int32_t batchSize = kBatchNodes * std::max<int32_t>(tree.MaxEntries, 1);
    // This is m in the insertion order below. At least 1, so that the remainder there has a
    // divisor of at least 3.
    const int32_t minimum = std::max<int32_t>(tree.MinEntries, 1);
    // One buffer serves BuildKey, sorter.Next and stack.Pop in turn. Each key is added, pushed or
    // inserted before the next one overwrites it.
    uint8_t* key = file->GetKeyBuffer(0);
    auto insert = [&](const uint8_t* k) -> TQlbResult {
      // The locked form goes with the write lock a shared repair took above.
      const TQlbResult r = shared ? file->InsertKeyLocked(k) : file->InsertKey(k);
      if (r != 0) {
        // A damaged index has said so (95).
        if (r != -kMsgIndexDamaged) SetErrorWithName(kMsgCannotInsertIntoIndex, file->IndexName);
        // A positive result is a failure too and is turned into a negative code, because the
        // callers test for < 0.
        return r < 0 ? r : static_cast<TQlbResult>(-kMsgCannotInsertIntoIndex);
      }
      advance();
      return 0;
    };
    // Inserts a sorted batch: the first m keys, then repeatedly m held back,
    // m + 1 inserted, the held-back ones largest first.
    auto insertBatch = [&]() -> TQlbResult {
      sorter.Sort(&TQlbRelation::CompareKeysCallback, &context);
      int32_t position = 0;
      while (!sorter.Eof()) {
        sorter.Next(key);
        if (position < minimum) {
          const TQlbResult r = insert(key);
          if (r < 0) return r;
        } else {
          // With minimum 2 the cycle has 5 places. Sorted keys 1 to 12 go in as 1, 2, then 5, 6,
          // 7, 4, 3, then 10, 11, 12, 9, 8: keys 3 and 4 wait on the stack while 5 to 7 are
          // inserted.
          const int32_t phase = (position - minimum) % (2 * minimum + 1);
          if (phase < minimum) {
            stack.Push(key, keySize);
            ++heldBack;
          } else {
            TQlbResult r = insert(key);
            if (r < 0) return r;
            if (phase == 2 * minimum) {
              for (; heldBack > 0; --heldBack) {
                stack.Pop(key, keySize);
                r = insert(key);
                if (r < 0) {
                  // The key that failed is already off the stack. Counting it out here lets the
                  // cleanup pop exactly the keys that remain.
                  --heldBack;
                  return r;
                }
              }
            }
          }
        }
        ++position;
      }
      // A batch can end inside a cycle. With minimum 2 and four keys, 3 and 4 are still held here
      // and go in as 4, 3.
      for (; heldBack > 0; --heldBack) {
        stack.Pop(key, keySize);
        const TQlbResult r = insert(key);
        if (r < 0) {
          --heldBack;
          return r;
        }
      }
      const TQlbResult flushed = file->Flush(false);
      // Emptied so that the next batch starts without the keys just inserted.
      sorter.Clear();
      return flushed < 0 ? flushed : 0;
    };

    int32_t inBatch = 0;
    for (int32_t n = 1; n <= recordCount && result >= 0; ++n) {
      if (ReadRecord(n, RecordBuffer.get()) < 0) {
        SetErrorWithName(kMsgFileReadError, "");
        result = -kMsgFileReadError;
        break;
      }
      result = BuildKey(RecordBuffer.get(), definition, key, n);
      if (result < 0) break;
      sorter.Add(key, keySize);
      ++inBatch;
      advance();
      // The last record closes a batch that is not full. A table without records never gets here
      // and ends with an empty index.
      if (n == recordCount || inBatch >= batchSize) {
        result = insertBatch();
        inBatch = 0;
      }
    }
    if (result >= 0) {
      result = file->Flush(true);
      if (result >= 0) result = file->CloseIndexFile();
    }
    tree.HeaderWriteFlag = 1;
    if (progress && result >= 0) progress(total, total);
  }
  result = lock.UnlockWith(result);

  if (result < 0) {
    for (; heldBack > 0; --heldBack) {
      std::vector<uint8_t> dropped(static_cast<size_t>(keySize));
      // Popped without use, so that the sorter guard finds its capacity hint on top of the stack
      // again.
      stack.Pop(dropped.data(), keySize);
    }
    sorter.Clear();
    // A half-built index is closed and counts as damaged until it is
    // rebuilt or dropped.
    file->CloseIndexFile();
    tree.Error = TQlbBTree::kErrEntry;
    return result;
  }
  // The build closed the file, so it is opened afresh and the result of that is the result of the
  // rebuild.
  return file->OpenIndexFile();
}

// ---------------------------------------------------------------------------
// The index files' owner

int32_t TQlbRelation::TIndexFileOwner::BeginIndexAccess(int32_t flag) {
  // The index file comes here through its Owner pointer: to lock an index means to lock the whole
  // relation, at write level for kWriteAccess and at read level otherwise. EndIndexAccess needs
  // the same flag to release the same level.
  return LockRelation(relation_, flag == kWriteAccess);
}

void TQlbRelation::TIndexFileOwner::EndIndexAccess(int32_t flag) { UnlockRelation(relation_, flag == kWriteAccess); }

void TQlbRelation::TIndexFileOwner::ReportIndexError(int16_t code, const std::string& indexName) {
  relation_.SetErrorWithName(code, indexName);
}

}  // namespace qlb
