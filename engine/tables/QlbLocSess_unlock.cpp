// The unlock thread of the local session.
#include "platform/PlatformTime.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

TQlbUnlockThread::TQlbUnlockThread(TQlbLocalSession& session)
    : session_(session), thread_([this](std::stop_token stop) { Execute(stop); }) {}

TQlbUnlockThread::~TQlbUnlockThread() { Stop(); }

void TQlbUnlockThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the wait below at once
  thread_.join();
}

uint64_t TQlbUnlockThread::ScanCount() const {
  TvrLockGuard guard(mutex_);
  return scans_;
}

void TQlbUnlockThread::Wake() {
  {
    TvrLockGuard guard(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void TQlbUnlockThread::Execute(std::stop_token stop) {
  TvrUniqueLock lock(mutex_);
  bool locksHeld = true;
  while (!stop.stop_requested()) {
    // A lock held may be waited for by another process, which only the lock
    // file tells: look again at the interval. With none held, sleep until a
    // table takes one.
    if (locksHeld) {
      if (wake_.wait_for(lock, stop, std::chrono::milliseconds(kScanIntervalMs), [] { return false; })) break;
    } else {
      wake_.wait(lock, stop, [this]() NO_THREAD_SAFETY_ANALYSIS { return woken_; });
    }
    if (stop.stop_requested()) break;
    woken_ = false;
    lock.unlock();
    locksHeld = session_.ReleaseIdleTables(platform::TickCountMs());
    lock.lock();
    ++scans_;
  }
}

bool TQlbLocalSession::ReleaseIdleTables(uint32_t now) {
  TvrLockGuard guard(lock_);
  bool held = false;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    IQlbSessionTable* table = idleTargets_[static_cast<size_t>(slot - 1)];
    if (table == nullptr) continue;
    // Nothing of this thread's work may reach the session's error state or
    // end the thread.
    try {
      table->ReleaseIfIdle(now);
      held = held || table->HoldsOsLock();
    } catch (...) {
      held = true;
    }
  }
  return held;
}

void TQlbLocalSession::OsLockTaken() {
  NeedUnlockThread();
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (unlockThread_ != nullptr) unlockThread_->Wake();
}

void TQlbLocalSession::SetIdleTarget(int32_t slot, bool scanned) {
  if (slot < kFirstSlot || slot > kLastSlot) return;
  IQlbSessionTable* target = nullptr;
  {
    TvrLockGuard guard(lock_);
    const size_t i = static_cast<size_t>(slot - 1);
    target = scanned && relations_[i] != nullptr && relations_[i]->IsOpen() ? tables_[i] : nullptr;
    idleTargets_[i] = target;
  }
  // Outside the session's lock: the watcher takes the table's mutex.
  if (target != nullptr) target->SetOsLockWatcher([this] { OsLockTaken(); });
}

}  // namespace qlb
