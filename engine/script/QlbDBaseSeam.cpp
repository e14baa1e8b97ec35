// The installed dBase conversions of the built-ins.
#include "script/QlbDBaseSeam.h"

#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

// Records the error with the built-in's name in front and returns the same positive number, so the
// caller can pass it straight on.
int16_t Missing(TQlbLocalSession& session, const char* function) {
  session.Services()->SetError(kMsgFreeText, std::string(function) + " needs the engine API's dBase conversion");
  return kMsgFreeText;
}

}  // namespace

int16_t RunDBaseExport(TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
                       int32_t columnCount) {
  // Fetched once, so the pointer tested is the one called.
  const TQlbDBaseExport conversion = session.Engine().Calls().ExportDBase.Get();
  if (conversion == nullptr) return Missing(session, "DatToDbf");
  return conversion(session, tableName, dbaseFile, columnCount);
}

int16_t RunDBaseImport(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName) {
  // File first, then table, the reverse of the export; both are strings, so a swap would compile.
  const TQlbDBaseImport conversion = session.Engine().Calls().ImportDBase.Get();
  if (conversion == nullptr) return Missing(session, "DbfToDat");
  return conversion(session, dbaseFile, tableName);
}

}  // namespace qlb
