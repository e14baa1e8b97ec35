// The row copy of INSERT ... SELECT. It runs through the engine API's
// cursors, which the SQL layer cannot reach: the API installs it in the
// engine (TQlbRowCopy) at start-up.
#pragma once

#include <cstdint>
#include <vector>

namespace qlb {

class TQlbLocalSession;

// Runs the session's engine's copy; without one installed, 135 recorded and
// -135.
int32_t RunRowCopy(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                   const std::vector<int32_t>& columnMap);

}  // namespace qlb
