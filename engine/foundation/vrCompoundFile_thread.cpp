// The process's container thread: a round an interval after a container took
// a lock, which writes a unit nobody ends and lets go of the locks no client
// needs; and the container's side of its rounds.
#include "foundation/vrCompoundFile.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "foundation/vrCompoundFile_internal.h"
#include "platform/PlatformProcess.h"

namespace qlb {

using namespace compound_file;

// ---------------------------------------------------------------------------
// TvrCompoundFileThread

namespace {

TvrCompoundFileThread* gCompoundFileThread = nullptr;
// What forked children left behind of their parents' threads: never used
// again, kept reachable.
std::vector<TvrCompoundFileThread*>* gForkedAway = nullptr;

// Ends the thread before the process's static objects go.
struct TStopAtExit {
  ~TStopAtExit() { gCompoundFileThread->Stop(); }
};

}  // namespace

TvrCompoundFileThread& TvrCompoundFileThread::Instance() {
  // Never destroyed: containers still close while the static objects end.
  static TvrCompoundFileThread* const first = [] {
    gCompoundFileThread = new TvrCompoundFileThread();
    platform::AtFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    static TStopAtExit stopAtExit;
    return gCompoundFileThread;
  }();
  (void)first;
  return *gCompoundFileThread;
}

// The thread is ended before a fork and started again after it where rounds
// are due: a process that forks while it runs another thread cannot start
// threads of its own in the child under every tool (ThreadSanitizer).
void TvrCompoundFileThread::BeforeFork() {
  TvrCompoundFileThread& self = *gCompoundFileThread;
  std::unique_ptr<std::jthread> thread;
  {
    const std::lock_guard<std::mutex> lock(self.mutex_);
    thread = std::move(self.thread_);
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
  self.mutex_.lock();
}

void TvrCompoundFileThread::AfterForkInParent() {
  TvrCompoundFileThread& self = *gCompoundFileThread;
  if (!self.due_.empty() && !self.stopped_ && !self.thread_) {
    try {
      self.thread_ = std::make_unique<std::jthread>([&self](std::stop_token stop) { self.Execute(stop); });
    } catch (const std::system_error&) {
      // The next lock taken tries again.
    }
  }
  self.mutex_.unlock();
}

void TvrCompoundFileThread::AfterForkInChild() {
  // The child has none of the parent's threads, and the containers it
  // inherited are the parent's: it starts over. The mutex was taken by this
  // thread before the fork and is left free.
  gCompoundFileThread->mutex_.unlock();
  if (gForkedAway == nullptr) gForkedAway = new std::vector<TvrCompoundFileThread*>();
  gForkedAway->push_back(gCompoundFileThread);
  gCompoundFileThread = new TvrCompoundFileThread();
}

bool TvrCompoundFileThread::Schedule(TvrCompoundFileImpl& container) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  if (!thread_) {
    thread_ = std::make_unique<std::jthread>([this](std::stop_token stop) { Execute(stop); });
    starts_.fetch_add(1, std::memory_order_relaxed);
  }
  due_.push_back(TDue{&container, TClock::now() + std::chrono::milliseconds(kIntervalMs)});
  wake_.notify_one();
  return true;
}

void TvrCompoundFileThread::Forget(TvrCompoundFileImpl& container) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::erase_if(due_, [&](const TDue& d) { return d.Container == &container; });
  roundEnd_.wait(lock, [&] { return current_ != &container; });
}

void TvrCompoundFileThread::Stop() {
  std::unique_ptr<std::jthread> thread;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  if (!thread) return;
  thread->request_stop();  // wakes the waits below at once
  thread->join();
}

size_t TvrCompoundFileThread::DueCount() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return due_.size();
}

void TvrCompoundFileThread::Execute(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      // No lock held anywhere: sleep until one is taken.
      wake_.wait(lock, stop, [this] { return !due_.empty(); });
    } else {
      // A round is never due earlier than the ones waiting: each comes an
      // interval after its lock was taken or its last round.
      const TClock::time_point next =
          std::min_element(due_.begin(), due_.end(), [](const TDue& a, const TDue& b) { return a.At < b.At; })->At;
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    const TClock::time_point now = TClock::now();
    for (;;) {
      const auto it = std::find_if(due_.begin(), due_.end(), [&](const TDue& d) { return d.At <= now; });
      if (it == due_.end()) break;
      TvrCompoundFileImpl& container = *it->Container;
      // A skipped round, or one that leaves a lock, is followed by another.
      it->At = now + std::chrono::milliseconds(kIntervalMs);
      current_ = &container;
      lock.unlock();
      // A round in which a client holds the container's mutex is skipped.
      if (container.TryEnter()) {
        TvrCompoundFileHold hold(container, std::adopt_lock);
        try {
          container.ReleaseInRound();
        } catch (const std::exception& e) {
          // The container has rolled back what failed; the first failure is
          // kept for Close to report and the rounds go on dropping locks.
          container.NoteRoundFailure(e);
        }
        const bool done = container.RoundsDone();
        // Still under the container's mutex: a lock taken meanwhile is
        // scheduled after this.
        lock.lock();
        if (done) std::erase_if(due_, [&](const TDue& d) { return d.Container == &container; });
      } else {
        lock.lock();
      }
      current_ = nullptr;
      roundEnd_.notify_all();
    }
  }
}

void TvrCompoundFileImpl::SetLockState(TLockState state) {
  lockState_ = state;
  if (state == kUnlocked || roundDue_ || closing_) return;
  try {
    roundDue_ = TvrCompoundFileThread::Instance().Schedule(*this);
  } catch (const std::system_error&) {
    // No thread to be had: the locks wait for a client's release or the close.
  }
}

bool TvrCompoundFileImpl::RoundsDone() {
  if (lockState_ != kUnlocked) return false;
  roundDue_ = false;
  return true;
}

void TvrCompoundFileImpl::NoteRoundFailure(const std::exception& failure) {
  if (!roundError_.empty()) return;
  roundError_ = failure.what();
  if (const auto* refusal = dynamic_cast<const EvrJournalRefused*>(&failure)) roundRefusedJournal_ = refusal->Journal;
}

void TvrCompoundFileImpl::ReleaseInRound() {
  // A held unit whose writer pauses (no bracket open: the round has the
  // mutex) ends at once when another process waits for the container: the
  // writer may itself wait for a table that process holds.
  const bool waited = lockState_ == kWriterLock && unitHeld_ && AnotherProcessWaits();
  if (std::exchange(heldUnitWritten_, false) && unitHeld_ && lockState_ == kWriterLock && !waited) return;
  ReleaseUnneededLocks(waited);
}

}  // namespace qlb
