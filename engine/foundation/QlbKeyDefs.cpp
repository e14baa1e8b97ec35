/*
 * Holds key definitions as a name plus lists of column entries, and finds them by name. Comma text
 * is split into entries by the constructors; the CreateFieldRefs makers then put "$" before each
 * entry. The text getters take that mark off again in their result, while the stored lists keep
 * it. Clones copy the stored form, marks included.
 */
#include "foundation/QlbKeyDefs.h"

#include "foundation/QlbCodePages.h"

namespace qlb {
namespace {

// Folds by the ASCII distance, 'A' 65 to 'a' 97; anything outside A to Z passes unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

void PrefixFieldRefs(TvrStringList& list) {
  // Does not look for an existing mark, so it must run once on a plain list: "Id" becomes "$Id",
  // but a second pass would give "$$Id", from which JoinWithoutRefs strips only one "$".
  for (int32_t i = 0; i < list.Count(); ++i) list.Set(i, "$" + list[i]);
}

std::u16string JoinWithoutRefs(const TvrStringList& list) {
  std::string joined;
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (i > 0) joined += ',';
    std::string_view entry = list[i];
    // Narrows the view only, so the list keeps its mark: "$Id" and "Name" give "Id,Name". An empty
    // entry is tested first because it has no first character, and still gets its comma.
    if (!entry.empty() && entry[0] == '$') entry.remove_prefix(1);
    joined.append(entry);
  }
  return AnsiToWide(joined);
}

}  // namespace

// ---------------------------------------------------------------------------
// TQlbNamedDef, TQlbNamedDefs

TQlbNamedDef::TQlbNamedDef(std::string_view name) { SetName(name); }

// Only the stored name is cut, not the one given to IndexOfName: a name of 300 characters is kept
// as its first 255 and is not found by its full form.
void TQlbNamedDef::SetName(std::string_view name) { name_.assign(name.substr(0, kMaxNameLength)); }

int32_t TQlbNamedDefs::IndexOfName(std::string_view name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (SameNameAscii(GetItem(i)->Name(), name)) return i;
  }
  return -1;
}

// With duplicate names only the first match goes; a second call would remove the next.
void TQlbNamedDefs::RemoveByName(std::string_view name) {
  const int32_t index = IndexOfName(name);
  if (index >= 0) Delete(index);
}

// ---------------------------------------------------------------------------
// TQlbCandidateKeyDef

TQlbCandidateKeyDef::TQlbCandidateKeyDef(std::string_view name, std::string_view columnsCommaText, bool isPrimary)
    : TQlbNamedDef(name), IsPrimary(isPrimary ? 1 : 0) {
  Columns.SetCommaText(columnsCommaText);
}

std::unique_ptr<TQlbCandidateKeyDef> TQlbCandidateKeyDef::CreateFieldRefs(std::string_view name,
                                                                          std::string_view columnsCommaText,
                                                                          bool isPrimary) {
  auto key = std::make_unique<TQlbCandidateKeyDef>(name, columnsCommaText, isPrimary);
  PrefixFieldRefs(key->Columns);
  return key;
}

std::unique_ptr<TQlbNamedDef> TQlbCandidateKeyDef::Clone() const {
  return std::make_unique<TQlbCandidateKeyDef>(*this);
}

// Stores the entry as given, so a caller extending a key made by CreateFieldRefs must supply the
// "$" itself.
void TQlbCandidateKeyDef::AddColumn(std::string_view column) { Columns.Add(std::string(column)); }

std::u16string TQlbCandidateKeyDef::GetColumnsText() const { return JoinWithoutRefs(Columns); }

// ---------------------------------------------------------------------------
// TQlbForeignKeyDef

TQlbForeignKeyDef::TQlbForeignKeyDef(std::string_view name, std::string_view columnsCommaText,
                                     std::string_view parentTable, std::string_view parentColumnsCommaText,
                                     uint8_t updateAction, uint8_t deleteAction)
    : TQlbNamedDef(name), ParentTable(parentTable), UpdateAction(updateAction), DeleteAction(deleteAction) {
  // Entries pair by position, "A,B" with "X,Y" meaning A to X and B to Y; the counts are not
  // compared here, so the caller must pass matching lists.
  Columns.SetCommaText(columnsCommaText);
  ParentColumns.SetCommaText(parentColumnsCommaText);
}

std::unique_ptr<TQlbForeignKeyDef> TQlbForeignKeyDef::CreateFieldRefs(std::string_view name,
                                                                      std::string_view columnsCommaText,
                                                                      std::string_view parentTable,
                                                                      std::string_view parentColumnsCommaText,
                                                                      uint8_t updateAction, uint8_t deleteAction) {
  auto key = std::make_unique<TQlbForeignKeyDef>(name, columnsCommaText, parentTable, parentColumnsCommaText,
                                                 updateAction, deleteAction);
  // Both lists get the mark so that their entries stay in the same form; the parent table's name
  // gets none.
  PrefixFieldRefs(key->Columns);
  PrefixFieldRefs(key->ParentColumns);
  return key;
}

std::unique_ptr<TQlbNamedDef> TQlbForeignKeyDef::Clone() const {
  return std::make_unique<TQlbForeignKeyDef>(*this);
}

void TQlbForeignKeyDef::AddColumn(std::string_view column) { Columns.Add(std::string(column)); }

// Belongs with a call of AddColumn for the same position, since each call extends just one of the
// paired lists.
void TQlbForeignKeyDef::AddParentColumn(std::string_view column) { ParentColumns.Add(std::string(column)); }

std::u16string TQlbForeignKeyDef::GetColumnsText() const { return JoinWithoutRefs(Columns); }

std::u16string TQlbForeignKeyDef::GetParentColumnsText() const { return JoinWithoutRefs(ParentColumns); }

}  // namespace qlb
