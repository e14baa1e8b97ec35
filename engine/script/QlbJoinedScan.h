// The seam between the engine language's scans over joined relations and the
// query execution plans of the SQL library, which the script library cannot
// link: the SQL library installs a maker (TQlbJoinedRowsMaker) in the engine
// at start-up; without one a joined scan fails with engine error 135.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/QlbEngine.h"
#include "foundation/QlbRelSets.h"

namespace qlb {

class TQlbAdlModel;
class TQlbDbContext;
class TQlbLocalSession;

// The rows of a join as a joined scan walks them.
class IQlbJoinedRows {
 public:
  virtual ~IQlbJoinedRows() = default;
  // Masters outer, details inner, unlinked relations cross joined; the
  // context's relation order becomes the plan's.
  virtual void Build(TQlbAdlModel& model, TQlbDbContext& context, const TQlbRelationSet& relations) = 0;
  virtual void SetRecordNo(uint16_t slot, int32_t recordNo) = 0;
  // Compiled condition code; rows that fail it are passed over.
  virtual void SetConditionCode(std::string code) = 0;
  virtual void First() = 0;
  // False at the end or after a failure recorded in the session.
  virtual bool Next() = 0;
};

}  // namespace qlb
