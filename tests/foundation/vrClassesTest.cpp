/*
 * Exercises the basic classes of the foundation header: a growable memory stream, object lists
 * with and without ownership, an interface base, a string output buffer in two widths, and the
 * locks. The list tests share no state but count live objects through an int on the test's stack,
 * so a leak or an early free shows as a wrong count. The lock tests put their questions to a
 * second thread, because owner and depth are answered per thread. Tests that enter a held lock
 * again, or leave one not held, go through small wrappers that switch the static lock analysis
 * off.
 */
#include "foundation/vrClasses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qlb {
namespace {

// ---------------------------------------------------------------------------
// TvrMemoryStream

TEST(TvrMemoryStream, StartsEmpty) {
  TvrMemoryStream s;
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  TvrMemoryStream sized(8192);
  EXPECT_EQ(sized.Capacity(), 8192);
  EXPECT_EQ(sized.Size(), 0);
}

// Capacity is rounded up to whole pages of 4096 bytes, while the size follows the furthest byte
// written: 10 bytes need one page, and an end at 5001 needs two, so 8192.
TEST(TvrMemoryStream, CapacityGrowsInPagesAndSizeFollowsWrites) {
  TvrMemoryStream s;
  const char ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(s.Write(ten, 10), 10);
  EXPECT_EQ(s.Capacity(), 4096);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 10);

  // Cutting the size below the position pulls the position back from 10 to 3; the block is kept,
  // so the capacity does not change.
  s.SetSize(3);
  EXPECT_EQ(s.Capacity(), 4096);
  EXPECT_EQ(s.Position(), 3);

  // Seeking past the end is allowed and changes no size by itself; the one-byte write at 5000
  // makes the size 5001.
  EXPECT_EQ(s.Seek(5000, TvrStream::soBeginning), 5000);
  EXPECT_EQ(s.Write("x", 1), 1);
  EXPECT_EQ(s.Size(), 5001);
  EXPECT_EQ(s.Capacity(), 8192);
}

TEST(TvrMemoryStream, GapBeforeAWriteBeyondTheEndReadsAsZero) {
  TvrMemoryStream s;
  s.Write("abcdef", 6);
  s.SetSize(2);  // "cdef" stays in the block but is no longer part of the stream
  // The seek leaves a gap at offsets 2 to 5, where the old "cdef" still lies in memory. The write
  // has to clear it, or the cut bytes would come back into the stream.
  s.Seek(6, TvrStream::soBeginning);
  s.Write("z", 1);
  std::vector<char> back(7);
  s.SetPosition(0);
  ASSERT_EQ(s.Read(back.data(), 7), 7);
  // Both strings are built with an explicit length of 7, since a plain C string would end at the
  // first zero of the gap.
  EXPECT_EQ(std::string(back.data(), 7), std::string("ab\0\0\0\0z", 7));

  s.SetSize(10);  // growing by SetSize zero-fills as well
  s.SetPosition(7);
  // Filled with ones beforehand, so that the zeros compared below can only have come from the
  // read.
  char tail[3] = {1, 1, 1};
  ASSERT_EQ(s.Read(tail, 3), 3);
  EXPECT_EQ(std::string(tail, 3), std::string(3, '\0'));
}

TEST(TvrMemoryStream, ReadsStopAtTheEnd) {
  TvrMemoryStream s;
  s.Write("hello", 5);
  char buffer[8] = {};
  s.SetPosition(3);
  EXPECT_EQ(s.Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Read(buffer, 8), 0);
  // A position past the end reads as nothing, and neither that read nor one with a negative count
  // moves it from 100.
  s.Seek(100, TvrStream::soBeginning);
  EXPECT_EQ(s.Read(buffer, 8), 0);
  EXPECT_EQ(s.Read(buffer, -4), 0);
  EXPECT_EQ(s.Position(), 100);
}

TEST(TvrMemoryStream, SeekOriginsAndRefusedPositions) {
  TvrMemoryStream s;
  s.Write("0123456789", 10);
  struct Case { int64_t offset; TvrStream::TSeekOrigin origin; int64_t expected; };
  // The rows depend on each other, as each seek starts where the one before ended: 4, then 4 + 2 =
  // 6, then 6 - 1 = 5. The rows from the end count from size 10, so -3 gives 7.
  const Case cases[] = {
      {4, TvrStream::soBeginning, 4},
      {2, TvrStream::soCurrent, 6},
      {-1, TvrStream::soCurrent, 5},
      {-3, TvrStream::soEnd, 7},
      {0, TvrStream::soEnd, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected);

  // A position below 0 (or beyond 32 bits) is refused and the position stays.
  EXPECT_THROW(s.Seek(-1, TvrStream::soBeginning), EvrException);
  // From the end this is 10 - 11 = -1, one below the lowest position.
  EXPECT_THROW(s.Seek(-11, TvrStream::soEnd), EvrException);
  // 2^31 is one more than the largest signed 32-bit position.
  EXPECT_THROW(s.Seek(int64_t{1} << 31, TvrStream::soBeginning), EvrException);
  // The smallest offset added to position 10 is still far below 0; it must be refused without
  // being cut to 32 bits first, where it would look like 0.
  EXPECT_THROW(s.Seek(INT64_MIN, TvrStream::soCurrent), EvrException);
  EXPECT_EQ(s.Position(), 10);
  EXPECT_THROW(s.SetSize(-1), EvrException);
  EXPECT_EQ(s.Size(), 10);
}

// Requests are rounded up to a page (1 gives 4096, 4097 gives 8192), and one below the present
// capacity is ignored.
TEST(TvrMemoryStream, SetCapacityNeverShrinks) {
  TvrMemoryStream s;
  s.SetCapacity(1);
  EXPECT_EQ(s.Capacity(), 4096);
  s.SetCapacity(4097);
  EXPECT_EQ(s.Capacity(), 8192);
  s.SetCapacity(100);
  EXPECT_EQ(s.Capacity(), 8192);
}

// Growth at least doubles, so the number of reallocations rises with the logarithm of the size.
// Pure doubling reaches 4096 * 2^10 = 4194304 bytes, enough for the 4000000 written, in 11
// allocations, so the limit of 12 leaves room for one more.
TEST(TvrMemoryStream, AppendingGrowsGeometrically) {
  TvrMemoryStream s;
  const std::vector<uint8_t> chunk(1000, 0x5A);
  int reallocations = 0;
  int32_t lastCapacity = 0;
  for (int i = 0; i < 4000; ++i) {
    s.Write(chunk.data(), static_cast<int32_t>(chunk.size()));
    if (s.Capacity() != lastCapacity) {
      // The first allocation has no earlier capacity to be compared with.
      if (lastCapacity > 0) {
        EXPECT_GE(s.Capacity(), 2 * lastCapacity);
      }
      EXPECT_EQ(s.Capacity() % 4096, 0);
      lastCapacity = s.Capacity();
      ++reallocations;
    }
  }
  EXPECT_EQ(s.Size(), 4000000);
  EXPECT_LE(reallocations, 12);  // 4 KB doubled up to 4 MB
  EXPECT_EQ(s.Memory()[3999999], 0x5A);
}

TEST(TvrStream, ReadBufferRaisesWhenShort) {
  TvrMemoryStream s;
  s.Write("abc", 3);
  s.SetPosition(0);
  char out[4];
  EXPECT_NO_THROW(s.ReadBuffer(out, 3));
  // From position 1 just two of the three bytes wanted are left. Read would return 2 here;
  // ReadBuffer turns the short count into an exception.
  s.SetPosition(1);
  EXPECT_THROW(s.ReadBuffer(out, 3), EReadError);
}

// ---------------------------------------------------------------------------
// Object lists

struct Tracked {
  // Counts live instances in an int owned by the test, which must therefore outlive each object
  // and each list that holds one.
  explicit Tracked(int* alive) : Alive(alive) { ++*Alive; }
  virtual ~Tracked() { --*Alive; }
  int* Alive;
};

TEST(TvrObjectList, OwningListFreesOnDeleteReplaceClearAndDestruction) {
  int alive = 0;
  {
    TvrObjectList<Tracked> list;
    for (int i = 0; i < 4; ++i) list.Add(std::make_unique<Tracked>(&alive));
    EXPECT_EQ(alive, 4);
    list.Delete(0);
    EXPECT_EQ(alive, 3);
    // The new object exists before the call, so the count goes from 3 to 4 and back to 3 when the
    // replaced one is freed.
    list.SetItem(0, std::make_unique<Tracked>(&alive));
    EXPECT_EQ(alive, 3);
    // Remove returns the index at which it found the object, and -1 for one not in the list.
    EXPECT_EQ(list.Remove(list[1]), 1);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.Remove(nullptr), -1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(TvrObjectList, ExtractHandsTheObjectOver) {
  int alive = 0;
  TvrObjectList<Tracked> list;
  list.Add(std::make_unique<Tracked>(&alive));
  Tracked* first = list[0];
  // The object leaves the list alive and now belongs to the returned pointer, so the count stays 1
  // with the list empty.
  std::unique_ptr<Tracked> taken = list.Extract(first);
  EXPECT_EQ(taken.get(), first);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(alive, 1);
  // The pointer is still valid, because `taken` holds the object; the list merely no longer knows
  // it, and so gives null.
  EXPECT_EQ(list.Extract(first), nullptr);
}

TEST(TvrObjectList, ListThatDoesNotOwnLeavesObjectsAlone) {
  int alive = 0;
  auto a = std::make_unique<Tracked>(&alive);
  auto b = std::make_unique<Tracked>(&alive);
  {
    // A list made with false takes raw pointers and frees nothing; the unique pointers outside
    // stay the owners.
    TvrObjectList<Tracked> list(false);
    list.Add(a.get());
    list.Add(b.get());
    list.Delete(0);
    // A list that does not own its objects has no ownership to hand over, so it returns null.
    // Otherwise `b` would end up with two owners and be freed twice.
    EXPECT_EQ(list.Extract(b.get()), nullptr);
    // Puts an entry in the list for its destructor to meet, which must leave the object alone.
    list.Add(b.get());
  }
  EXPECT_EQ(alive, 2);
}

TEST(TvrObjectList, IndexOutOfBoundsRaises) {
  TvrObjectList<Tracked> list;
  EXPECT_THROW(list.GetItem(0), EvrException);
  EXPECT_THROW(list.Delete(-1), EvrException);
  EXPECT_THROW(list.Insert(1, nullptr), EvrException);
}

TEST(TvrSynchronizedObjectList, OperationsAndNonOwningMode) {
  int alive = 0;
  auto kept = std::make_unique<Tracked>(&alive);
  {
    TvrSynchronizedObjectList<Tracked> list;
    list.Add(std::make_unique<Tracked>(&alive));
    EXPECT_EQ(list.GetCount(), 1);
    list.Acquire();
    EXPECT_EQ(list.List().Count(), 1);  // the lock is re-entrant inside a traversal
    EXPECT_EQ(list.GetItem(0)->Alive, &alive);
    list.Release();
    // `kept` is owned by the unique pointer outside, so ownership is switched off while it passes
    // through the list; with it on, Remove would free the object and `kept` would free it again.
    list.SetOwnsObjects(false);
    list.Add(kept.get());
    EXPECT_EQ(list.Remove(kept.get()), 1);
    // Switched back on so that the destructor frees the first object, which leaves just `kept` in
    // the count.
    list.SetOwnsObjects(true);
  }
  EXPECT_EQ(alive, 1);
}

// ---------------------------------------------------------------------------
// Interface base

struct IGreeter {
  virtual ~IGreeter() = default;
  virtual int Greet() = 0;
};
struct IOther {
  virtual ~IOther() = default;
};
// The class has two bases, so a query has to return the IGreeter part of the object; the call of
// Greet through the result shows that it did.
struct Greeter : TvrObjectWithInterfaces, IGreeter {
  int Greet() override { return 42; }
};

TEST(TvrObjectWithInterfaces, AnswersImplementedInterfacesWithoutCounting) {
  Greeter g;
  IGreeter* greeter = nullptr;
  EXPECT_EQ(g.QueryInterface(greeter), TvrObjectWithInterfaces::kOk);
  ASSERT_NE(greeter, nullptr);
  EXPECT_EQ(greeter->Greet(), 42);
  IOther unrelated;
  // Starts out pointing at a real object, so that the null seen later must have been set by the
  // refused query.
  IOther* other = &unrelated;
  EXPECT_EQ(g.QueryInterface(other), 0x80004002u);
  EXPECT_EQ(other, nullptr);
  // No references are counted: the constant -1 means Release does not destroy the object, which
  // may therefore live on the stack as here.
  EXPECT_EQ(g.AddRef(), -1);
  EXPECT_EQ(g.Release(), -1);
}

// ---------------------------------------------------------------------------
// TvrOutString

TEST(TvrOutString, ReadsBackTheFilledBufferInEitherWidth) {
  {
    TvrOutString out;
    EXPECT_EQ(out.GetAnsi(), "");
    EXPECT_EQ(out.GetWide(), u"");
  }
  {
    TvrOutString out;
    char* buffer = out.AnsiBuffer(10);
    std::memcpy(buffer, "K\xF6ln", 5);  // Köln with its zero
    EXPECT_EQ(out.GetAnsi(), "K\xF6ln");
    // The ANSI byte F6 is converted to the character U+00F6; both reads stop at the zero that was
    // copied with the text.
    EXPECT_EQ(out.GetWide(), u"K\u00f6ln");
  }
  {
    TvrOutString out;
    char16_t* buffer = out.WideBuffer(4);
    const char16_t full[4] = {u'\u20ac', u'1', u'2', u'3'};  // filled to the end, no zero
    std::memcpy(buffer, full, sizeof(full));
    // With no zero in the buffer, the requested length of 4 ends the text.
    EXPECT_EQ(out.GetWide(), u"\u20ac123");
    // The euro sign becomes the single byte 80. The literal is in two pieces because a hex escape
    // would take the digits after it as part of itself.
    EXPECT_EQ(out.GetAnsi(), "\x80" "123");
  }
  {
    TvrOutString out;
    // One character is written in each buffer, so reading back a text of length 1 also relies on
    // the rest of the buffer being zero.
    out.WideBuffer(3)[0] = u'w';
    out.AnsiBuffer(3)[0] = 'a';  // both filled: each width reads its own buffer
    EXPECT_EQ(out.GetAnsi(), "a");
    EXPECT_EQ(out.GetWide(), u"w");
  }
}

// ---------------------------------------------------------------------------
// TvrCriticalSection

// Runs `f` on another thread and waits at most a few seconds for its answer.
template <class F>
auto OnOtherThread(F f) {
  // The async policy forces a real second thread; a deferred call would run on the caller, which
  // may own the lock, and give the wrong answer.
  auto result = std::async(std::launch::async, f);
  EXPECT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return result.get();
}

// Whether another thread can take the lock now; it gives it back at once.
bool FreeForOtherThreads(TvrCriticalSection& lock) {
  return OnOtherThread([&] {
    const bool got = lock.TryEnter();
    // A lock taken here must be left by this same thread, as the caller could not leave it for it.
    if (got) lock.Leave();
    return got;
  });
}

TEST(TvrCriticalSection, TryEnterFailsWhileAnotherThreadHoldsIt) {
  TvrCriticalSection lock;
  lock.Enter();
  EXPECT_TRUE(lock.OwnedByCurrentThread());
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryEnter(); }));
  EXPECT_FALSE(OnOtherThread([&] { return lock.OwnedByCurrentThread(); }));
  lock.Leave();
  EXPECT_FALSE(lock.OwnedByCurrentThread());
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

// Entering a held lock again and leaving one not held are what the next tests
// are about; the lock analysis forbids both, so they go through these.
void EnterAgain(TvrCriticalSection& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Enter(); }
bool TryEnterAgain(TvrCriticalSection& lock) NO_THREAD_SAFETY_ANALYSIS { return lock.TryEnter(); }
void LeaveUnchecked(TvrCriticalSection& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Leave(); }

TEST(TvrCriticalSection, IsReentrantAndReleasedAfterTheLastLeave) {
  TvrCriticalSection lock;
  EnterAgain(lock);
  EXPECT_TRUE(TryEnterAgain(lock));
  EnterAgain(lock);
  // Enter, try and enter make a depth of 3; two leaves bring it to 1, at which the lock is still
  // closed to others.
  EXPECT_EQ(lock.Depth(), 3);
  LeaveUnchecked(lock);
  LeaveUnchecked(lock);
  EXPECT_EQ(lock.Depth(), 1);
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryEnter(); }));
  LeaveUnchecked(lock);
  EXPECT_EQ(lock.Depth(), 0);
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

// Two threads count under the guard at once; no step of either is lost.
template <template <class> class Guard, class Lock>
void ExpectExcludesOtherThreads(Lock& lock) {
  // Deliberately a plain integer: without mutual exclusion the increments of the two threads would
  // overwrite one another.
  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      Guard<Lock> guard(lock);
      ++counter;
    }
    return true;
  };
  // The futures are declared after the counter and the lambda. Should an assertion below return
  // early, their destructors wait for the threads before what those use goes out of scope.
  auto a = std::async(std::launch::async, work);
  auto b = std::async(std::launch::async, work);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(counter, 40000);
}

TEST(TvrCriticalSection, ExcludesOtherThreads) {
  TvrCriticalSection lock;
  // The standard guard works here because the class also offers the lock and unlock names that it
  // calls.
  ExpectExcludesOtherThreads<std::lock_guard>(lock);
}

// Threads count under the lock at once, each entering it again inside and
// some only trying it: no step is lost, the depth is the owner's own, and a
// try that finds the lock held gives up.
TEST(TvrCriticalSection, CountsExactlyUnderContentionWithReentryAndTries) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  TvrCriticalSection lock;
  int64_t counter = 0;  // guarded by lock
  auto work = [&](int thread) {
    int64_t added = 0;
    int64_t wrongDepths = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Threads 1, 3 and 5 only try in every fourth round, that is in 5000 of their 20000.
      if (thread % 2 == 1 && i % 4 == 0) {
        if (!TryEnterAgain(lock)) continue;
        ++counter;
        ++added;
        // Adds 1 when the depth is wrong; the sum is returned and checked once per thread.
        wrongDepths += lock.Depth() != 1;
        LeaveUnchecked(lock);
        continue;
      }
      EnterAgain(lock);
      ++counter;
      EnterAgain(lock);
      // A try by the owner cannot fail, and it counts as an entry: the depth is now 3 and takes
      // three leaves.
      EXPECT_TRUE(TryEnterAgain(lock));
      ++counter;
      wrongDepths += lock.Depth() != 3;
      LeaveUnchecked(lock);
      LeaveUnchecked(lock);
      wrongDepths += lock.Depth() != 1;
      LeaveUnchecked(lock);
      added += 2;
    }
    wrongDepths += lock.Depth() != 0;
    return std::pair{added, wrongDepths};
  };
  std::vector<std::future<std::pair<int64_t, int64_t>>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::async(std::launch::async, work, t));
  int64_t added = 0;
  for (auto& t : threads) {
    ASSERT_EQ(t.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [mine, wrongDepths] = t.get();
    added += mine;
    EXPECT_EQ(wrongDepths, 0);
  }
  // Read without the lock, which is fine as get() has returned for each thread by now.
  EXPECT_EQ(counter, added);
  // Holds even if every try fails: three even threads add 40000 each and three odd ones 30000
  // each, 210000 in all, against a bound of 120000.
  EXPECT_GE(counter, int64_t{kThreads} * kRounds);
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

// Threads that find the lock held sleep until it is left; each is woken in
// turn and none is forgotten.
TEST(TvrCriticalSection, WakesEveryThreadThatWaited) {
  constexpr int kThreads = 4;
  TvrCriticalSection lock;
  int64_t counter = 0;  // guarded by lock
  std::atomic<int> started{0};
  lock.Enter();
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&] {
      // Counted before the lock is asked for, since a thread blocked on it could not report that
      // it had started.
      started.fetch_add(1);
      std::lock_guard guard(lock);
      ++counter;
    }));
  }
  while (started.load() < kThreads) std::this_thread::yield();
  // Long enough for the others to be asleep on the lock, most likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The test still holds the lock, so no waiter can have counted yet.
  EXPECT_EQ(counter, 0);
  lock.Leave();
  // A waiter that was never woken shows up here as a timeout.
  for (auto& t : threads) ASSERT_EQ(t.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  lock.Enter();
  EXPECT_EQ(counter, kThreads);
  lock.Leave();
}

TEST(TvrCriticalSection, DepthIsZeroForEveryThreadButTheOwner) {
  TvrCriticalSection lock;
  EnterAgain(lock);
  EnterAgain(lock);
  EXPECT_EQ(lock.Depth(), 2);
  // The depth is the caller's own: another thread sees 0 although the lock is held twice.
  EXPECT_EQ(OnOtherThread([&] { return lock.Depth(); }), 0);
  LeaveUnchecked(lock);
  LeaveUnchecked(lock);
  // Free again, so the next owner counts from one.
  EXPECT_EQ(OnOtherThread([&] {
              TvrLockGuard guard(lock);
              return lock.Depth();
            }),
            1);
}

TEST(TvrLockGuard, HoldsTheLockForItsScope) {
  TvrCriticalSection lock;
  {
    TvrLockGuard guard(lock);
    EXPECT_EQ(lock.Depth(), 1);
    EXPECT_FALSE(OnOtherThread([&] { return lock.TryEnter(); }));
  }
  EXPECT_EQ(lock.Depth(), 0);
}

TEST(TvrUniqueLock, LeftInsideItsScopeIsNotLeftAgainAtTheEnd) {
  TvrCriticalSection lock;
  {
    TvrUniqueLock held(lock);
    EXPECT_EQ(lock.Depth(), 1);
    held.unlock();
    EXPECT_EQ(lock.Depth(), 0);
    held.lock();
    EXPECT_EQ(lock.Depth(), 1);
    // Left by hand a second time, so the destructor has to notice that it no longer holds the
    // lock.
    held.unlock();
  }
  // A second leave would have been a programming error (a death in debug).
  EXPECT_EQ(lock.Depth(), 0);
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

TEST(TvrMutex, ExcludesOtherThreadsUnderAGuard) {
  TvrMutex mutex;
  ExpectExcludesOtherThreads<TvrLockGuard>(mutex);
}

#ifndef NDEBUG
TEST(TvrCriticalSectionDeathTest, LeavingALockNotHeldIsAProgrammingError) {
  // This style runs the test program afresh for the dying child instead of merely forking, which
  // is the sounder way when threads are about.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TvrCriticalSection lock;
  EXPECT_DEATH(LeaveUnchecked(lock), "does not hold");
}
#endif

// A leave by a thread that does not hold the lock (a programming error,
// asserted in debug builds) must not free it for the holder's rivals.
TEST(TvrCriticalSection, LeaveByAnotherThreadUnlocksNothing) {
  TvrCriticalSection lock;
  lock.Enter();
#ifdef NDEBUG
  // Without the assertion the stray leave returns, and it must have changed nothing.
  OnOtherThread([&] {
    LeaveUnchecked(lock);
    return true;
  });
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the assertion the leave kills a child process, so the lock held in this process is not
  // touched by it.
  EXPECT_DEATH(OnOtherThread([&] {
                 LeaveUnchecked(lock);
                 return true;
               }),
               "does not hold");
#endif
  // In both builds the holder still owns the lock at depth 1, and its own single leave is what
  // frees it.
  EXPECT_TRUE(lock.OwnedByCurrentThread());
  EXPECT_EQ(lock.Depth(), 1);
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryEnter(); }));
  lock.Leave();
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

}  // namespace
}  // namespace qlb
