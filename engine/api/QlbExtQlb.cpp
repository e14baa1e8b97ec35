// Engine tables as import and export partners. Not built yet: every
// operation raises ETable.
#include "api/QlbExtQlb.h"

namespace qlb {

namespace {

// Being noreturn, this call can be the whole body of a member that has a result type, with no
// return statement or dummy value after it.
[[noreturn]] void NotYet() { throw ETable("Engine tables cannot be imported or exported yet"); }

}  // namespace

TExtQlbTable::TExtQlbTable(uint16_t sessionNumber) : sessionNumber_(sessionNumber) {}
TExtQlbTable::~TExtQlbTable() = default;

int32_t TExtQlbTable::GetFieldCount() { NotYet(); }
void TExtQlbTable::GetFieldName(int32_t, std::string&) { NotYet(); }
int32_t TExtQlbTable::GetFieldType(int32_t) { NotYet(); }
int32_t TExtQlbTable::GetFieldSize(int32_t) { NotYet(); }
int32_t TExtQlbTable::GetSize() { NotYet(); }
int32_t TExtQlbTable::GetPosition() { NotYet(); }
void TExtQlbTable::GetFieldValue(int32_t, std::u16string&) { NotYet(); }
void TExtQlbTable::SetFieldValue(int32_t, std::u16string_view) { NotYet(); }
void TExtQlbTable::Open() { NotYet(); }
// Does nothing rather than raise, so a caller that closes the table after Open has raised does not
// get a second exception.
void TExtQlbTable::Close() {}
void TExtQlbTable::First() { NotYet(); }
void TExtQlbTable::Next() { NotYet(); }
void TExtQlbTable::Append() { NotYet(); }
void TExtQlbTable::Post() { NotYet(); }
void TExtQlbTable::Flush() { NotYet(); }
bool TExtQlbTable::Eof() { NotYet(); }
void TExtQlbTable::AddField(const std::string&, int32_t, int32_t) {}
// Descriptions are kept in call order and are not compared with earlier ones: describing the same
// column twice leaves two entries.
void TExtQlbTable::AddColumnDesc(const TQlbColumnInfo& info) { columns_.push_back(info); }

TQlbAccessor& TExtQlbTable::Accessor() { NotYet(); }
TQlbRelation& TExtQlbTable::Relation() { NotYet(); }
int32_t TExtQlbTable::ColumnOf(int32_t) { NotYet(); }
// Returns 0 without raising, so like Close it can be called on a table that never opened.
TQlbResult TExtQlbTable::Release() { return 0; }

}  // namespace qlb
