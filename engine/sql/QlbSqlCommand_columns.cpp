// Column definitions of the statement tree: what the column-type production
// reads, for table statements and the target of CAST.
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"

namespace qlb {

namespace {

constexpr uint8_t kSqlTypeChar = 5;
constexpr uint8_t kSqlTypeVarChar = 6;
constexpr uint8_t kSqlTypeWChar = 14;
constexpr uint8_t kSqlTypeVarWChar = 15;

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

bool TQlbSqlColumnDefinition::HasSize() const {
  return SqlType == kSqlTypeChar || SqlType == kSqlTypeVarChar || SqlType == kSqlTypeWChar ||
         SqlType == kSqlTypeVarWChar;
}

}  // namespace qlb
