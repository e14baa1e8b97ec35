// The registered dBase conversions of the built-ins.
#include "script/QlbDBaseSeam.h"

#include <utility>

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

TQlbDBaseExport& ExportSlot() {
  static TQlbDBaseExport conversion;
  return conversion;
}

TQlbDBaseImport& ImportSlot() {
  static TQlbDBaseImport conversion;
  return conversion;
}

int16_t Missing(TQlbLocalSession& session, const char* function) {
  session.Services()->SetError(kMsgFreeText, std::string(function) + " needs the engine API's dBase conversion");
  return kMsgFreeText;
}

}  // namespace

void RegisterDBaseConversions(TQlbDBaseExport exportTable, TQlbDBaseImport importTable) {
  ExportSlot() = std::move(exportTable);
  ImportSlot() = std::move(importTable);
}

int16_t RunDBaseExport(TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
                       int32_t columnCount) {
  if (!ExportSlot()) return Missing(session, "DatToDbf");
  return ExportSlot()(session, tableName, dbaseFile, columnCount);
}

int16_t RunDBaseImport(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName) {
  if (!ImportSlot()) return Missing(session, "DbfToDat");
  return ImportSlot()(session, dbaseFile, tableName);
}

}  // namespace qlb
