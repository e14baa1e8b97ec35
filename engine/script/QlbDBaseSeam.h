// The dBase conversions of the built-ins DatToDbf and DbfToDat. They live in
// the exchange layer, which the script layer cannot reach: the exchange
// installs them in the engine (TQlbDBaseExport, TQlbDBaseImport).
#pragma once

#include <cstdint>
#include <string>

namespace qlb {

class TQlbLocalSession;

// Run the session's engine's conversions; without one installed, 135
// recorded and 135.
int16_t RunDBaseExport(TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
                       int32_t columnCount);
int16_t RunDBaseImport(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName);

}  // namespace qlb
