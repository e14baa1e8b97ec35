// The system tables: the rows of the tables a database lists.
#include "tables/QlbLocSess.h"

namespace qlb {

// Until the system tables are kept up to date, nothing is recorded.
void TQlbLocalSession::RecordInSystemTables(TQlbRelation&) {}

bool TQlbLocalSession::SystemTablesContain(std::string_view) { return false; }

void TQlbLocalSession::RemoveFromSystemTables(TQlbRelation&) {}

void TQlbLocalSession::RenameInSystemTables(std::string_view, std::string_view) {}

}  // namespace qlb
