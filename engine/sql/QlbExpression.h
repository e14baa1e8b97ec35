// The SQL expression tree: value expressions, search conditions and the
// small pieces they share. This part of the module holds those pieces: the
// statement's named variables (parameter values and outer references), the
// visitor through which later passes walk a syntax tree, the error routine
// of every expression node, and the conversion of literal and parameter
// texts into typed engine values by column type.
//
// Nodes are typed with the engine's column type codes in a byte, plus two
// values of their own: kSqlTypeUnknown (not yet known; an undeclared
// parameter keeps it) and kSqlTypeNull (the NULL literal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbVariant.h"

namespace qlb {

class TQlbColumnDef;
class TQlbSyntaxNode;

constexpr uint8_t kSqlTypeUnknown = 157;
constexpr uint8_t kSqlTypeNull = 255;

// "NULL" for kSqlTypeNull, else the engine's name of the column type
// ("string", "SmallInt", ...); empty for codes without one.
std::string_view SqlTypeDisplayName(uint8_t type);

// The value a statement parameter (or an outer reference) has for one run.
class TQlbSqlVariable {
 public:
  TQlbSqlVariable(std::string_view name, std::unique_ptr<TQlbColumnDef> columnDef);
  ~TQlbSqlVariable();
  TQlbSqlVariable(const TQlbSqlVariable&) = delete;
  TQlbSqlVariable& operator=(const TQlbSqlVariable&) = delete;

  const std::string& Name() const { return name_; }
  // The column type of the definition; kSqlTypeUnknown without one.
  uint8_t GetType() const;
  const TQlbColumnDef* ColumnDef() const { return columnDef_.get(); }
  void SetColumnDef(std::unique_ptr<TQlbColumnDef> columnDef);
  void GetValue(TQlbVariant& value) const { QlbVarAssign(value, Value); }

  // Empty until set; NULL is etNothing.
  TQlbVariant Value;

 private:
  std::string name_;
  std::unique_ptr<TQlbColumnDef> columnDef_;
};

class TQlbSqlVariableList {
 public:
  void Add(std::unique_ptr<TQlbSqlVariable> variable) { items_.push_back(std::move(variable)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TQlbSqlVariable& Items(int32_t n) const { return *items_[static_cast<size_t>(n)]; }
  // The first variable whose name equals the given one, letter case and
  // accents folded; none when there is none.
  TQlbSqlVariable* FindByName(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<TQlbSqlVariable>> items_;
};

// Visits every node an Accept reaches, parent before children.
class TQlbSyntaxNodeVisitor {
 public:
  virtual ~TQlbSyntaxNodeVisitor() = default;
  virtual void Visit(TQlbSyntaxNode& node) = 0;
};

// Code EQlbEngine::kAlreadyRecorded with an empty description: the value
// arithmetic or the accessor has recorded the error already.
[[noreturn]] void RaiseExpressionError(int16_t code, std::string_view description);

// The value of a literal's (or a parameter's) text for a column type. Raises
// EQlbEngine 44, 46, 50, 137, 140 or 158 for a text the type cannot take.
// With the locale fallback, a text the engine's own syntax refuses gets a
// second try in the format settings' number, date and time forms. Types
// without a literal form leave the value as it was.
void LiteralTextToValue(std::u16string_view text, uint8_t type, const TQlbColumnDef* columnDef, bool localeFallback,
                        TQlbVariant& value);

}  // namespace qlb
