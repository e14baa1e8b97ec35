// The in-memory form of a table's key declarations: primary and unique keys
// (TQlbCandidateKeyDef) and referential rules (TQlbForeignKeyDef), kept in the
// owning list TQlbNamedDefs. The table files, the engine table, the SQL layer
// and the engine API pass keys around in this form; it calls only the base
// lists and the code pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/vrClasses.h"

namespace qlb {

// A definition with a name (ANSI, at most 255 characters: a longer name is
// cut).
class TQlbNamedDef {
 public:
  static constexpr size_t kMaxNameLength = 255;

  explicit TQlbNamedDef(std::string_view name);
  virtual ~TQlbNamedDef() = default;
  TQlbNamedDef& operator=(const TQlbNamedDef&) = delete;

  // A new, independent, equal definition of the same class.
  virtual std::unique_ptr<TQlbNamedDef> Clone() const = 0;

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);

 protected:
  TQlbNamedDef(const TQlbNamedDef&) = default;

 private:
  std::string name_;
};

// An owning list of named definitions (keys, foreign keys, checks).
class TQlbNamedDefs : public TvrObjectList<TQlbNamedDef> {
 public:
  // Index of the first item whose name equals `name` without regard to ASCII
  // letter case (other characters must match exactly); -1 when none.
  int32_t IndexOfName(std::string_view name) const;
  // Deletes and frees the item IndexOfName finds; nothing when none.
  void RemoveByName(std::string_view name);
};

// Referential actions on a change or deletion of the parent key.
enum : uint8_t {
  kActionNone = 0,  // the change is refused
  kActionSetNull = 1,
  kActionSetDefault = 2,
  kActionCascade = 3,
};

// A primary key (IsPrimary 1) or a unique key (IsPrimary 0). Column entries
// may carry a leading "$", the engine language's mark of a field reference.
class TQlbCandidateKeyDef : public TQlbNamedDef {
 public:
  TQlbCandidateKeyDef(std::string_view name, std::string_view columnsCommaText, bool isPrimary);
  // As the constructor, with every column entry prefixed by "$".
  static std::unique_ptr<TQlbCandidateKeyDef> CreateFieldRefs(std::string_view name,
                                                              std::string_view columnsCommaText, bool isPrimary);

  std::unique_ptr<TQlbNamedDef> Clone() const override;

  void AddColumn(std::string_view column);
  // The entries joined by "," without blanks, each without its leading "$".
  std::u16string GetColumnsText() const;
  // The entries as comma text, exactly as stored.
  std::string GetColumnsCommaText() const { return Columns.GetCommaText(); }

  uint8_t IsPrimary = 0;
  TvrStringList Columns;
};

// A referential rule of a child table: its columns refer to the parent
// table's columns (same count and order).
class TQlbForeignKeyDef : public TQlbNamedDef {
 public:
  TQlbForeignKeyDef(std::string_view name, std::string_view columnsCommaText, std::string_view parentTable,
                    std::string_view parentColumnsCommaText, uint8_t updateAction, uint8_t deleteAction);
  // As the constructor, with every entry of both column lists prefixed by "$".
  static std::unique_ptr<TQlbForeignKeyDef> CreateFieldRefs(std::string_view name,
                                                            std::string_view columnsCommaText,
                                                            std::string_view parentTable,
                                                            std::string_view parentColumnsCommaText,
                                                            uint8_t updateAction, uint8_t deleteAction);

  std::unique_ptr<TQlbNamedDef> Clone() const override;

  void AddColumn(std::string_view column);
  void AddParentColumn(std::string_view column);
  std::u16string GetColumnsText() const;
  std::u16string GetParentColumnsText() const;
  std::string GetColumnsCommaText() const { return Columns.GetCommaText(); }
  std::string GetParentColumnsCommaText() const { return ParentColumns.GetCommaText(); }
  void SetParentTable(std::string_view parentTable) { ParentTable = parentTable; }
  void SetUpdateAction(uint8_t action) { UpdateAction = action; }
  void SetDeleteAction(uint8_t action) { DeleteAction = action; }

  TvrStringList Columns;
  std::string ParentTable;
  TvrStringList ParentColumns;
  uint8_t UpdateAction = kActionNone;
  uint8_t DeleteAction = kActionNone;
};

}  // namespace qlb
