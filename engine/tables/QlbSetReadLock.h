// One read lock on each relation of a set while it lives, for the scans that
// read a set of relations and must give the locks back on every way out.
#pragma once

#include "tables/QlbLocSess.h"

namespace qlb {

class TSetReadLock {
 public:
  TSetReadLock(TQlbLocalSession& session, const TQlbRelationSet& set)
      : session_(session), set_(set), result_(session.LockRelationSetRead(set)) {}
  ~TSetReadLock() {
    if (result_ >= 0) session_.UnlockRelationSetRead(set_);
  }
  TSetReadLock(const TSetReadLock&) = delete;
  TSetReadLock& operator=(const TSetReadLock&) = delete;

  // The locking's result: negative when nothing is held.
  TQlbResult Result() const { return result_; }

 private:
  TQlbLocalSession& session_;
  TQlbRelationSet set_;
  TQlbResult result_;
};

}  // namespace qlb
