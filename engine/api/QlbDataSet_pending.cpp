// Stand-ins for the dataset's field values, editing and filters until their
// own modules (QlbDataSet_fields.cpp, QlbDataSet_filters.cpp) replace this
// file. Each operation that is not built yet raises; the few that opening
// and navigation pass through do the least that keeps them honest: no field
// definitions are read, and a filter text makes the open fail instead of
// being ignored.
#include "api/QlbDataSet.h"

namespace qlb {

namespace {

[[noreturn]] void NotBuilt() { throw EDatabaseError("not built"); }

}  // namespace

// ----- QlbDataSet_filters.cpp

void TQlbDataSet::SetFiltered(bool value) {
  if (Active()) NotBuilt();
  TDataSet::SetFiltered(value);
}

void TQlbDataSet::SetFilterText(const std::string& value) {
  if (Active()) NotBuilt();
  TDataSet::SetFilterText(value);
}

void TQlbDataSet::SetFilterOptions(TFilterOptions value) {
  if (Active()) NotBuilt();
  TDataSet::SetFilterOptions(value);
}

void TQlbDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  if (Active()) NotBuilt();
  TDataSet::SetOnFilterRecord(std::move(value));
}

bool TQlbDataSet::Locate(const std::string&, const TQlbValue&, TLocateOptions) { NotBuilt(); }
TQlbValue TQlbDataSet::Lookup(const std::string&, const TQlbValue&, const std::string&) { NotBuilt(); }
void TQlbDataSet::ApplyFilter(const std::u16string&, const std::u16string&, TFilterOptions) { NotBuilt(); }
void TQlbDataSet::SetFilterTextW(const std::u16string&) { NotBuilt(); }
void TQlbDataSet::SetWordFilter(const std::u16string&) { NotBuilt(); }
bool TQlbDataSet::FindRecord(bool, bool) { NotBuilt(); }

void TQlbDataSet::InstallFilter() {
  if (!Filter().empty() || !filterTextW_.empty() || !wordFilter_.empty()) NotBuilt();
  filterInstalled_ = true;
}

}  // namespace qlb
