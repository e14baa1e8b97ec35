// The record and bookmark routines of the table functions: searching through
// an index, choosing the order, column types, moving record numbers between
// bookmark lists and array variables, records as byte blocks and copying a
// record between tables. The dispatcher of category 203 reads their
// arguments and calls them.
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbFulltextScanner.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Column type letters by column type code.
constexpr std::u16string_view kTypeLetters = u"CSIFBJDMANLPRZ??GTWYHU";

// The record number an element of an Integer or Real marks array stands for.
int32_t MarkOfElement(const uint8_t* block, int64_t element, TEasyType type) {
  // Both types take eight bytes per element, so the offset is 8 times the element number: element
  // 3 starts at byte 24.
  const size_t offset = static_cast<size_t>(element) * 8;
  if (type == etInteger) return static_cast<int32_t>(TvrMemory::GetInt64(block, offset));
  TQlbVariant value;
  // The Real's eight bytes are carried over bit for bit, not converted as a number, and then
  // rounded by RoundOperandToInt64 like an operand.
  QlbVarSetRaw(value, false, etReal, static_cast<uint64_t>(TvrMemory::GetInt64(block, offset)));
  return static_cast<int32_t>(TQlbCoreSolver::RoundOperandToInt64(value));
}

// WideUpperCaseLatin1 changes its argument in place, so both views are copied first and the
// caller's text stays as it was.
bool SameNameNoCase(std::u16string_view a, std::u16string_view b) {
  std::u16string upperA(a);
  std::u16string upperB(b);
  WideUpperCaseLatin1(upperA);
  WideUpperCaseLatin1(upperB);
  return upperA == upperB;
}

// Bits are counted from the lowest bit of byte 0: bit 10 is bit 2 of byte 1. FnGetMarks sets and
// FnNotMarks clears bits by the same layout. There is no bounds check here, so the caller has to
// keep the bit below the element count.
bool BitOf(const uint8_t* block, int64_t bit) { return ((block[bit >> 3] >> (bit & 7)) & 1) != 0; }

// The marks array of the variable, or none with the error set.
TQlbArrayVariable* MarksArray(TQlbCoreSolver& solver, uint16_t variable, int16_t& error) {
  TQlbVariables& variables = solver.Variables();
  TQlbArrayVariable* array = variables.ArrayVariable(variable);
  if (array == nullptr) {
    error = kMsgArrayVariableExpected;
    return nullptr;
  }
  const TEasyType type = array->Type();
  // The marks functions rely on this check: whatever isn't a Bit array they read and write as
  // eight-byte elements.
  if (type != etInteger && type != etReal && type != etBit) {
    error = kMsgTypeMismatch;
    solver.SetErrorText(EasyTypeToStr(type) + u" -> " + EasyTypeToStr(etInteger) + u"/" + EasyTypeToStr(etReal) +
                        u"/" + EasyTypeToStr(etBit));
    return nullptr;
  }
  return array;
}

TQlbAccessor* MarksAccessor(TQlbCoreSolver& solver, uint16_t table, int16_t& error) {
  TQlbAccessor* accessor = solver.AccessorOf(table);
  if (accessor == nullptr) {
    error = kMsgTableNotFound;
    solver.SetErrorText(u"#" + AnsiToWide(std::to_string(table)));
  }
  return accessor;
}

// The marks array and the table's accessor of a marks function; false (the
// error set) when either is missing.
bool MarksTarget(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, int16_t& error,
                 TQlbArrayVariable*& array, TQlbAccessor*& accessor) {
  // The variable is checked before the table, so when both are wrong the error names the variable.
  array = MarksArray(solver, variable, error);
  if (array == nullptr) return false;
  accessor = MarksAccessor(solver, table, error);
  return accessor != nullptr;
}

}  // namespace

// Finds the searched text in the named index, or in the table's current one when no name is given,
// and returns the record number of the key found. The result is 0 when nothing fits and -1 when no
// key can be built from the text.
int32_t TQlbCoreSolver::FnFindRec(TQlbCoreSolver& solver, uint16_t table, std::u16string_view searched,
                                  std::u16string_view index, int64_t mode, int16_t& error) {
  TQlbAccessor* accessor = solver.AccessorOf(table);
  if (accessor == nullptr) return 0;
  TQlbRelation& relation = accessor->Relation();
  int16_t slot = accessor->IndexNo() == TQlbAccessor::kNoIndex ? TQlbRelation::kNoIndex
                                                                : static_cast<int16_t>(accessor->IndexNo());
  if (!index.empty()) {
    slot = relation.IndexNoByName(WideToAnsi(index));
    if (slot < 0) {
      error = kMsgIndexNotFound;
      solver.SetErrorText(index);
      return 0;
    }
  }
  // The read lock is held until the function returns, so it covers the index search as well as the
  // building of the key.
  TQlbReadLock lock(relation);
  if (lock.Result() < 0) {
    error = static_cast<int16_t>(-lock.Result());
    return 0;
  }
  TQlbIndexFile* file = relation.GetIndexFile(slot);
  if (file == nullptr || !relation.IsIndexOpen(slot, false)) return 0;
  std::vector<uint8_t> key(static_cast<size_t>(file->KeySize()));
  const TQlbResult built = relation.KeyFromText(slot, u',', searched, key.data(), 0);
  // The message is recorded here, and kAlreadyRecorded tells the caller that an error is already
  // set.
  if (built < 0) {
    solver.Services().SetError(static_cast<int16_t>(-built), "");
    error = EQlbEngine::kAlreadyRecorded;
    return -1;
  }
  // FindKey overwrites its buffer with the key it lands on. The search therefore runs on a copy,
  // and the key built from the text stays intact for the comparison below.
  uint8_t* found = file->GetKeyBuffer(1);
  std::memcpy(found, key.data(), key.size());
  const bool present = file->KeyCount() > 0 && file->FindKey(found) == 0;
  if (!present) return 0;
  // With mode 0 the key the search lands on is good enough even if it differs from the text; any
  // other mode demands an equal key.
  if (mode != 0 && !relation.KeysEqual(key.data(), found, file->Definition())) return 0;
  // An index key starts with its record number, in the first four bytes.
  return TvrMemory::GetInteger(found, 0);
}

// Sets the table's order by name and returns the number of the order then in force, also after an
// error. The two reserved names are compared first, so an index of the same name can't be chosen
// here.
int16_t TQlbCoreSolver::FnAccess(TQlbCoreSolver& solver, uint16_t table, std::u16string_view name, int16_t& error) {
  TQlbAccessor* accessor = solver.AccessorOf(table);
  if (accessor == nullptr) return -1;
  TQlbResult result = 0;
  if (SameNameNoCase(name, kRecordNumberOrderName)) {
    result = accessor->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  } else if (SameNameNoCase(name, kBookmarkOrderName)) {
    result = accessor->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
  } else {
    const int16_t slot = accessor->Relation().IndexNoByName(WideToAnsi(name));
    // A negative slot is already an error result and goes on unchanged to the common error
    // handling below.
    result = slot < 0 ? slot : accessor->SetOrder(kIndexOrder, static_cast<uint8_t>(slot));
  }
  if (result < 0) {
    error = static_cast<int16_t>(-result);
    solver.SetErrorText(name);
  }
  return IndexNumberOf(*accessor);
}

// Bookmark order is tested first and always gives -2. Otherwise the index number is read as a
// signed byte: 3 stays 3, while 255 becomes -1.
int16_t TQlbCoreSolver::IndexNumberOf(const TQlbAccessor& accessor) {
  if (accessor.Order() == kBookmarkOrder) return -2;
  return static_cast<int8_t>(accessor.IndexNo());
}

// Describes a column as its type letter, followed by the size from detail 2 on and by ",N" for a
// nullable column from detail 5 on. Columns count from 1.
TQlbResult TQlbCoreSolver::FnGetType(TQlbCoreSolver& solver, uint16_t table, int32_t column, int64_t detail,
                                     std::u16string& text) {
  text.clear();
  TQlbAccessor* accessor = solver.AccessorOf(table);
  if (accessor == nullptr) return -kMsgInvalidTableName;
  TQlbRelation& relation = accessor->Relation();
  if (column < 1 || column > relation.GetColumnCount()) return -kMsgNotADataField;
  const TQlbColumnDef& definition = relation.GetColumnDef(column);
  const size_t code = static_cast<size_t>(definition.Type);
  text.push_back(code < kTypeLetters.size() ? kTypeLetters[code] : u'?');
  if (detail >= 2) {
    // -1 means the column has no size to show, which keeps it apart from a real size of 0, such as
    // a number without decimals.
    int32_t size = -1;
    if (const auto* string = dynamic_cast<const TQlbStringColumnDef*>(&definition)) {
      size = string->GetMaxLength();
    } else if (const auto* number = dynamic_cast<const TQlbNumberColumnDef*>(&definition);
               number != nullptr && definition.Type == kColumnFloat) {
      size = number->Decimals;
    } else if (const auto* time = dynamic_cast<const TQlbTimeColumnDef*>(&definition);
               time != nullptr && definition.Type == kColumnTime) {
      size = time->Precision;
    }
    if (size >= 0) {
      const std::u16string digits = AnsiToWide(std::to_string(size));
      // The size is right-aligned in three places: 20 gives one space and "20", while 1000 is
      // appended in full.
      if (digits.size() < 3) text.append(3 - digits.size(), u' ');
      text += digits;
    }
  }
  if (detail >= 5 && definition.GetNullable()) text += u",N";
  return 0;
}

// Turns the array's marks into bookmarks. A Bit array replaces the list, while the elements of an
// Integer or Real array are added to the bookmarks already there. Without executing, neither
// argument is looked up.
int16_t TQlbCoreSolver::FnPutMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                                   int16_t& error) {
  TQlbArrayVariable* array = nullptr;
  TQlbAccessor* accessor = nullptr;
  if (!executing || !MarksTarget(solver, table, variable, error, array, accessor)) return 0;
  TQlbBookmarkList& marks = accessor->Bookmarks();
  const uint8_t* block = array->Store().Block.get();
  const int64_t count = array->ElementCount();
  auto add = [&marks](int32_t id) {
    // Zero and negative elements count as empty, and a record already in the list isn't added
    // twice. FnNotMarks relies on this when it strikes out elements with -1.
    if (id > 0 && marks.IndexOf(id) < 0) marks.Add(id);
  };
  if (array->Type() == etBit) {
    marks.Clear();
    // Bit n stands for record n. Records count from 1, so bit 0 is passed over.
    for (int64_t i = 1; i < count; ++i) {
      if (BitOf(block, i)) add(static_cast<int32_t>(i));
    }
    return 0;
  }
  for (int64_t i = 0; i < count; ++i) add(MarkOfElement(block, i, array->Type()));
  return 0;
}

// Writes the bookmarks into the array. In a Bit array bits are only set, so those set earlier
// remain and the result is a union; Integer and Real arrays are filled from element 0 on.
int16_t TQlbCoreSolver::FnGetMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                                   int16_t& error) {
  TQlbArrayVariable* array = nullptr;
  TQlbAccessor* accessor = nullptr;
  if (!executing || !MarksTarget(solver, table, variable, error, array, accessor)) return 0;
  const TQlbBookmarkList& marks = accessor->Bookmarks();
  if (array->Type() == etBit) {
    uint8_t* block = array->Store().Block.get();
    const int64_t count = array->ElementCount();
    for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) {
      const int64_t id = marks.GetItem(i);
      // A Bit array isn't enlarged: bookmarks at or beyond its element count are left out.
      if (id < count) block[id >> 3] = static_cast<uint8_t>(block[id >> 3] | (1u << (id & 7)));
    }
    return 0;
  }
  // The array grows when it is too small but never shrinks. Five bookmarks need the highest index
  // 4, hence the count less one. In an array with room to spare, the elements behind the last
  // bookmark keep their old values.
  if (array->ElementCount() < marks.LiveCount()) {
    const TQlbResult grown = array->Redim(ArrayDimsOf(marks.LiveCount() - 1));
    if (grown < 0) {
      error = static_cast<int16_t>(-grown);
      return 0;
    }
  }
  // Block and count are fetched only now, because Redim may have changed both.
  uint8_t* block = array->Store().Block.get();
  const int64_t count = array->ElementCount();
  int64_t element = 0;
  for (int32_t i = marks.FirstIndex(); i >= 0 && element < count; i = marks.NextIndex(i), ++element) {
    const int32_t id = marks.GetItem(i);
    const size_t offset = static_cast<size_t>(element) * 8;
    if (array->Type() == etInteger) {
      TvrMemory::PutInt64(block, offset, id);
    } else {
      TvrMemory::PutDouble(block, offset, id);
    }
  }
  return 0;
}

// Keeps only those bookmarks that the array contains too; the array itself isn't changed. With
// bookmarks 2, 5 and 9 and an array of 5, 9 and 12, bookmarks 5 and 9 remain.
int16_t TQlbCoreSolver::FnAndMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                                   int16_t& error) {
  TQlbArrayVariable* array = nullptr;
  TQlbAccessor* accessor = nullptr;
  if (!executing || !MarksTarget(solver, table, variable, error, array, accessor)) return 0;
  const uint8_t* block = array->Store().Block.get();
  const int64_t count = array->ElementCount();
  std::unordered_set<int32_t> kept;
  if (array->Type() != etBit) {
    // The elements are gathered in a set once, so that the array needn't be searched again for
    // each bookmark.
    for (int64_t i = 0; i < count; ++i) kept.insert(MarkOfElement(block, i, array->Type()));
  }
  auto contained = [&](int32_t id) {
    // The range check has to come before BitOf, which would otherwise read outside the block.
    if (array->Type() == etBit) return id >= 0 && id < count && BitOf(block, id);
    return kept.contains(id);
  };
  TQlbBookmarkList& marks = accessor->Bookmarks();
  for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) {
    // The walk goes on from the index just deleted, so NextIndex must also work from a deleted
    // entry.
    if (!contained(marks.GetItem(i))) marks.Delete(i);
  }
  return 0;
}

// Makes bookmarks of the array's records that weren't bookmarked before. The array is changed on
// the way: with bookmarks 7 and 8, the elements 3, 7, 9 become 3, -1, 9, and the new bookmarks are
// 3 and 9.
int16_t TQlbCoreSolver::FnNotMarks(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool executing,
                                   int16_t& error) {
  TQlbArrayVariable* array = nullptr;
  TQlbAccessor* accessor = nullptr;
  if (!executing || !MarksTarget(solver, table, variable, error, array, accessor)) return 0;
  TQlbBookmarkList& marks = accessor->Bookmarks();
  uint8_t* block = array->Store().Block.get();
  const int64_t count = array->ElementCount();
  if (array->Type() == etBit) {
    for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) {
      const int64_t id = marks.GetItem(i);
      if (id < count) block[id >> 3] = static_cast<uint8_t>(block[id >> 3] & ~(1u << (id & 7)));
    }
  } else {
    for (int64_t i = 0; i < count; ++i) {
      const int32_t id = MarkOfElement(block, i, array->Type());
      if (id == 0) break;
      if (marks.IndexOf(id) < 0) continue;
      const size_t offset = static_cast<size_t>(i) * 8;
      if (array->Type() == etInteger) {
        TvrMemory::PutInt64(block, offset, -1);
      } else {
        TvrMemory::PutDouble(block, offset, -1.0);
      }
    }
  }
  // The old bookmarks are needed until the loops above are done, and must be gone before
  // FnPutMarks, which only adds to them for Integer and Real arrays.
  marks.Clear();
  return FnPutMarks(solver, table, variable, executing, error);
}

// Copies the table's record buffer as raw bytes into a Real array, or back from it when get is
// false. The array only serves as a byte block; its elements aren't converted.
int16_t TQlbCoreSolver::FnGetPutRec(TQlbCoreSolver& solver, uint16_t table, uint16_t variable, bool get,
                                    bool executing, int16_t& error) {
  if (!executing) return 0;
  TQlbVariables& variables = solver.Variables();
  const TQlbArrayVariable* array = variables.ArrayVariable(variable);
  if (array == nullptr || array->Type() != etReal) {
    error = kMsgTypeMismatch;
    // The variable may be missing or no array at all, so the type for the message is taken from
    // the plain variable, or etNothing if there is none.
    const TQlbVariable* given = variables.GetVariable(variable);
    const std::u16string type = given != nullptr ? EasyTypeToStr(given->Type()) : EasyTypeToStr(etNothing);
    solver.SetErrorText(type + u" -> " + EasyTypeToStr(etReal));
    return 0;
  }
  TQlbAccessor* accessor = solver.AccessorOf(table);
  if (accessor == nullptr) {
    error = kMsgSyntaxError;
    return 0;
  }
  const std::span<uint8_t> record(accessor->RecordBuffer(), static_cast<size_t>(accessor->RecordSize()));
  if (!get) {
    variables.CopyFromArray(variable, record);
    return 0;
  }
  variables.CopyIntoArray(variable, record);
  // The result of a get tells by how much the array is too small: a size of 80 for a record of 100
  // gives -20. An array that is large enough gives 0.
  const int32_t spare = variables.ArraySize(variable) - accessor->RecordSize();
  return static_cast<int16_t>(spare <= 0 ? spare : 0);
}

// Copies the matching columns of the source's current record into the target's buffer.
TQlbResult TQlbCoreSolver::FnSetRecord(TQlbCoreSolver& solver, uint16_t source, uint16_t target) {
  TQlbAccessor* from = solver.AccessorOf(source);
  TQlbAccessor* to = solver.AccessorOf(target);
  if (from == nullptr || to == nullptr) return -kMsgInvalidTableName;
  TQlbColumnPairs pairs{};
  solver.Session().MatchColumns(source, target, false, pairs);
  // Initialising first keeps values of the target's previous record out of the columns that have
  // no partner in the source.
  const TQlbResult cleared = to->InitRecord(false);
  if (cleared < 0) return cleared;
  // The record stays in the target's buffer: WriteRec stores it.
  return to->AssignColumns(*from, pairs);
}

// Runs a full-text search and makes its hits the table's bookmarks. A search without hits also
// replaces the list, so it leaves no bookmarks.
int32_t TQlbCoreSolver::FnMarkTable(TQlbCoreSolver& solver, uint16_t table, uint16_t indexTable,
                                    std::u16string_view searchExpression, std::u16string_view extraCharacters,
                                    std::string_view operators, std::span<const uint16_t> relationTables,
                                    int64_t mask, int16_t& error) {
  TQlbAccessor* accessor = MarksAccessor(solver, table, error);
  if (accessor == nullptr) return 0;
  std::vector<uint16_t> slots;
  for (const uint16_t handle : relationTables) {
    // The search expects slots, while the caller passes relation handles.
    slots.push_back(static_cast<uint16_t>(TQlbLocalSession::SlotOfHandle(static_cast<TQlbRelationHandle>(handle))));
  }
  const int32_t count = accessor->Relation().GetRecordCount();
  TQlbBitArray bits(count);
  const int32_t found =
      FullTextSearch(solver.Session().Engine(), solver.Session().SessionNumber(), table, indexTable,
                     searchExpression, bits, mask, slots, AnsiToWide(operators), extraCharacters);
  // A failed search is its negative result; the bookmarks stay as they were.
  if (found < 0) return found;
  TQlbFulltextResult hits("", searchExpression, count);
  hits.CopyFromBits(bits);
  hits.ApplyToBookmarks(accessor->Bookmarks(), TQlbFulltextResult::kReplaceBookmarks);
  return found;
}

int64_t TQlbCoreSolver::FnCurrentRecordId(TQlbCoreSolver& solver, uint16_t table) {
  TQlbAccessor* accessor = solver.AccessorOf(table);
  if (accessor == nullptr) return 0;
  const int64_t next = accessor->Relation().GetNextRecordId();
  // The relation keeps the next id to be given out, so the last one given is one less: 8 gives 7.
  // The result is 0 while no id has been used, and it doesn't depend on the record the accessor
  // stands on.
  return next > 1 ? next - 1 : 0;
}

}  // namespace qlb
