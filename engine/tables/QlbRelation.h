// The relation: everything in the engine that has typed columns and
// fixed-length records (the engine table, a query result, an alias). The
// process-wide relation list holds relations by handle; sessions own them.
//
// Only the part of the class that the relation list needs is declared here
// for now; the full class with its operations arrives with the relation
// object itself and replaces this declaration.
#pragma once

namespace qlb {

class TQlbRelation {
 public:
  TQlbRelation() = default;
  virtual ~TQlbRelation() = default;
  TQlbRelation(const TQlbRelation&) = delete;
  TQlbRelation& operator=(const TQlbRelation&) = delete;

  virtual bool IsOpen() = 0;
};

}  // namespace qlb
