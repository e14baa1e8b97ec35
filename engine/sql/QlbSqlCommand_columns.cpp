// Column definitions of the statement tree: what the column-type production
// reads, for table statements and the target of CAST.
#include <algorithm>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"

namespace qlb {

namespace {

// ColumnType passes the same SqlType on to TSqlParser::SqlTypeToColumnType, so these numbers have
// to stay in step with the type codes the parser uses.
constexpr uint8_t kSqlTypeFloat = 4;
constexpr uint8_t kSqlTypeChar = 5;
constexpr uint8_t kSqlTypeVarChar = 6;
constexpr uint8_t kSqlTypeWChar = 14;
constexpr uint8_t kSqlTypeTime = 7;
constexpr uint8_t kSqlTypeAutoInc = 11;
constexpr uint8_t kSqlTypeVarWChar = 15;
constexpr uint8_t kSqlTypeLink = 18;
constexpr uint8_t kSqlTypeRelation = 19;
constexpr uint8_t kSqlTypeEnum = 20;

// Copies at most size - 1 characters and ends the field with a zero.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  // The whole rest of the field is cleared, not one byte, so nothing of an earlier column stays
  // behind when a record is filled again. A text of 3 characters in a field of 8 copies 3 bytes
  // and clears 5.
  std::memset(field + length, 0, N - length);
}

}  // namespace

TQlbSqlColumnDefinition::TQlbSqlColumnDefinition(std::string_view name, uint8_t sqlType)
    : Name(name), SqlType(sqlType) {}

TQlbSqlColumnDefinition::~TQlbSqlColumnDefinition() = default;

std::unique_ptr<TQlbSqlColumnDefinition> TQlbSqlColumnDefinition::CreateCopy() const {
  auto copy = std::make_unique<TQlbSqlColumnDefinition>(Name, SqlType);
  copy->Size = Size;
  copy->Precision = Precision;
  copy->Text = Text;
  copy->Nullable = Nullable;
  return copy;
}

void TQlbSqlColumnDefinition::SetDefault(std::unique_ptr<TQlbExpression> expression) {
  default_ = std::move(expression);
}

uint8_t TQlbSqlColumnDefinition::ColumnType() const { return TSqlParser::SqlTypeToColumnType(SqlType); }

// Decides for which types Size counts: FillColumnInfo takes it as the length, and CAST writes it
// in brackets behind the type name.
bool TQlbSqlColumnDefinition::HasSize() const {
  return SqlType == kSqlTypeChar || SqlType == kSqlTypeVarChar || SqlType == kSqlTypeWChar ||
         SqlType == kSqlTypeVarWChar;
}

void TQlbSqlColumnDefinition::FillColumnInfo(TQlbColumnInfo& info) const {
  CopyField(info.Name, std::string_view(Name).substr(0, 40));
  info.Type = ColumnType();
  // These three types carry their number in Precision, not Size. A type in neither group gets 0,
  // so no branch leaves an old length standing.
  if (SqlType == kSqlTypeFloat || SqlType == kSqlTypeTime || SqlType == kSqlTypeAutoInc) {
    info.Length = Precision;
  } else if (HasSize()) {
    info.Length = Size;
  } else {
    info.Length = 0;
  }
  if (SqlType == kSqlTypeAutoInc) {
    CopyField(info.ExtraText, Text.empty() ? std::string_view("$1") : std::string_view(Text));
  } else if (SqlType == kSqlTypeLink || SqlType == kSqlTypeRelation || SqlType == kSqlTypeEnum) {
    CopyField(info.ExtraText, Text);
  } else {
    CopyField(info.ExtraText, "");
  }
  info.Flags = Nullable ? static_cast<uint8_t>(kColumnFlagNullable) : 0;
  // The default is kept as engine-language text, not as SQL, with "@" in front: a default whose
  // script text is 5 is stored as "@5".
  if (default_) {
    CopyField(info.CalculationText, "@" + WideToAnsi(default_->ScriptText()));
  } else {
    CopyField(info.CalculationText, "");
  }
}

}  // namespace qlb
