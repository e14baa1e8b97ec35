// The dBase conversions of the built-ins DatToDbf and DbfToDat. They live in
// the engine API, which the script layer cannot reach: the API registers
// them at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qlb {

class TQlbLocalSession;

// Writes the table of the session to the dBase file (columnCount 0: every
// column): 0, or a positive engine message number recorded in the session.
using TQlbDBaseExport = std::function<int16_t(TQlbLocalSession& session, const std::string& tableName,
                                              const std::string& dbaseFile, int32_t columnCount)>;
// Creates the table from the dBase file: 0 or a recorded positive number.
using TQlbDBaseImport =
    std::function<int16_t(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName)>;

// Installs the conversions (empty ones remove them).
void RegisterDBaseConversions(TQlbDBaseExport exportTable, TQlbDBaseImport importTable);
// Run them; without one installed, 135 recorded and 135.
int16_t RunDBaseExport(TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
                       int32_t columnCount);
int16_t RunDBaseImport(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName);

}  // namespace qlb
