// The row copy of the SQL INSERT ... SELECT, installed in the engine for the
// SQL layer.
#include <vector>

#include "api/QlbCursor.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

// Two cursors, as the dataset components copy: the source's records in its
// order appended to the target.
int32_t CopyRows(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                 const std::vector<int32_t>& columnMap) {
  TQlbCursor source(0, "InsertCommand_Source", sourceSlot, session);
  TQlbCursor target(0, "InsertCommand_Target", targetSlot, session);
  if (const int32_t opened = source.Open(); opened < 0) return opened;
  if (const int32_t opened = target.Open(); opened < 0) return opened;
  return source.CopyRecords(target.Accessor(), {}, TQlbCursor::kCopyAppend, columnMap);
}

}  // namespace

void InstallApiServices(TQlbEngine& engine) { engine.Calls().CopyRows.Install(&CopyRows); }

}  // namespace qlb
