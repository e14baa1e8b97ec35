// The row copy of INSERT ... SELECT. It runs through the engine API's
// cursors, which the SQL layer cannot reach: the API registers it at
// start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qlb {

class TQlbLocalSession;

// Appends every row of the source relation to the target: target column i
// (1-based) takes the value of source column columnMap[i - 1], none when that
// is 0. The rows appended, or a negative result with the error recorded.
using TQlbRowCopy = std::function<int32_t(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                                          const std::vector<int32_t>& columnMap)>;

// Installs the copy (an empty one removes it).
void RegisterRowCopy(TQlbRowCopy copy);
// Runs it; without one installed, 135 recorded and -135.
int32_t RunRowCopy(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                   const std::vector<int32_t>& columnMap);

}  // namespace qlb
