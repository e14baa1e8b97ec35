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

void TQlbUnlockThread::Execute(std::stop_token stop) {
  TvrUniqueLock lock(mutex_);
  while (!stop.stop_requested()) {
    if (wake_.wait_for(lock, stop, std::chrono::milliseconds(kScanIntervalMs), [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    session_.ReleaseIdleTables(platform::TickCountMs());
    lock.lock();
    ++scans_;
  }
}

void TQlbLocalSession::ReleaseIdleTables(uint32_t now) {
  TvrLockGuard guard(lock_);
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    IQlbSessionTable* table = idleTargets_[static_cast<size_t>(slot - 1)];
    if (table == nullptr) continue;
    // Nothing of this thread's work may reach the session's error state or
    // end the thread.
    try {
      table->ReleaseIfIdle(now);
    } catch (...) {
    }
  }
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
  if (target != nullptr) target->SetOsLockWatcher([this] { NeedUnlockThread(); });
}

}  // namespace qlb
