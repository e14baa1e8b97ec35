// A rendezvous for tests with a lock-file client that must be waiting: the
// client's wait hook reports each pause, and the test goes on once the
// client really waits, never after a guessed sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tables/QlbLocks.h"

namespace qlb::testing {

// Set by a client's wait hook when the client pauses for the reason given:
// the test goes on once the client really waits, not after a guessed pause.
class WaitSeen {
 public:
  explicit WaitSeen(TQlbLockWait reason) : reason_(reason) {}
  // The hook for the waiting client; this object must outlive the client.
  TQlbLockFile::TWaitHook Hook() {
    return [this](TQlbLockWait reason) {
      if (reason != reason_) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = true;
      }
      seenChanged_.notify_all();
    };
  }
  // False only when the client never waited (the bound keeps a broken run
  // from hanging).
  bool Await() {
    std::unique_lock<std::mutex> lock(mutex_);
    return seenChanged_.wait_for(lock, std::chrono::seconds(30), [this] { return seen_; });
  }

 private:
  TQlbLockWait reason_;
  std::mutex mutex_;
  std::condition_variable seenChanged_;
  bool seen_ = false;
};

}  // namespace qlb::testing
