// The engine's base classes: an interface base without reference counting,
// owning object lists (plain and guarded by a lock), the byte-stream base with
// a growable memory stream, a string list with comma text, the holder through
// which an engine call hands back a text in either width, and the re-entrant
// lock. Every engine layer uses them; they call only the engine's errors, the
// code pages and the standard library.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "foundation/QlbErrors.h"
#include "foundation/QlbThreadAnnotations.h"

namespace qlb {

// ---------------------------------------------------------------------------
// Interface base.

// Derived classes implement interfaces by inheriting them; their owners, not
// reference counts, decide their lifetime, so adding and releasing a reference
// do nothing and answer -1.
class TvrObjectWithInterfaces {
 public:
  // The platform's "no such interface" code.
  static constexpr uint32_t kNoInterface = 0x80004002u;
  static constexpr uint32_t kOk = 0;

  virtual ~TvrObjectWithInterfaces() = default;

  // Sets `out` to this object seen as interface I and answers kOk, or clears
  // it and answers kNoInterface when the class does not implement I.
  template <class I>
  uint32_t QueryInterface(I*& out) {
    out = dynamic_cast<I*>(this);
    return out != nullptr ? kOk : kNoInterface;
  }
  int32_t AddRef() { return -1; }
  int32_t Release() { return -1; }
};

// ---------------------------------------------------------------------------
// Object lists.

[[noreturn]] void RaiseListIndexError(int64_t index);

// A list of objects that frees an item when it is deleted, replaced, cleared
// or when the list goes, as long as the list owns its objects. A list that
// does not own them only drops its pointers.
template <class T>
class TvrObjectList {
 public:
  TvrObjectList() = default;
  explicit TvrObjectList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
  virtual ~TvrObjectList() { Clear(); }
  TvrObjectList(const TvrObjectList&) = delete;
  TvrObjectList& operator=(const TvrObjectList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void SetOwnsObjects(bool owns) { ownsObjects_ = owns; }

  T* GetItem(int32_t index) const {
    CheckIndex(index, Count());
    return items_[static_cast<size_t>(index)].get();
  }
  T* operator[](int32_t index) const { return GetItem(index); }

  // Appends an object that the list takes over.
  int32_t Add(std::unique_ptr<T> item) {
    items_.push_back(std::move(item));
    return Count() - 1;
  }
  // Appends an object owned elsewhere; meant for lists that do not own.
  int32_t Add(T* item) { return Add(std::unique_ptr<T>(item)); }

  void Insert(int32_t index, std::unique_ptr<T> item) {
    CheckIndex(index, Count() + 1);
    items_.insert(items_.begin() + index, std::move(item));
  }

  // Puts `item` at `index`; the object there before is freed when owned.
  void SetItem(int32_t index, std::unique_ptr<T> item) {
    CheckIndex(index, Count());
    Drop(items_[static_cast<size_t>(index)]);
    items_[static_cast<size_t>(index)] = std::move(item);
  }

  int32_t IndexOf(const T* item) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].get() == item) return static_cast<int32_t>(i);
    }
    return -1;
  }

  void Delete(int32_t index) {
    CheckIndex(index, Count());
    Drop(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
  }

  // Deletes the item (freeing it when owned); its former index, or -1.
  int32_t Remove(const T* item) {
    const int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }

  // Removes the item without freeing it. An owning list hands the object to
  // the caller; a list that does not own it has nothing to hand over and
  // answers an empty pointer.
  std::unique_ptr<T> Extract(const T* item) {
    const int32_t index = IndexOf(item);
    if (index < 0) return nullptr;
    std::unique_ptr<T> taken = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
    if (!ownsObjects_) {
      (void)taken.release();
      return nullptr;
    }
    return taken;
  }

  void Clear() {
    for (auto& item : items_) Drop(item);
    items_.clear();
  }

 protected:
  static void CheckIndex(int32_t index, int32_t limit) {
    if (index < 0 || index >= limit) RaiseListIndexError(index);
  }

 private:
  void Drop(std::unique_ptr<T>& item) {
    if (ownsObjects_) {
      item.reset();
    } else {
      (void)item.release();
    }
  }

  std::vector<std::unique_ptr<T>> items_;
  bool ownsObjects_ = true;
};

// ---------------------------------------------------------------------------
// Re-entrant lock.

namespace detail {

// One byte of each thread: its address names the thread while the thread
// lives, and reading it costs no call.
inline constinit thread_local char tThreadMark = 0;
inline const void* CurrentThreadMark() { return &tThreadMark; }

// ThreadSanitizer cannot see into the lock word, so the lock tells it when it
// is taken and given back (and when it goes, so that a lock made later at the
// same address starts clean); other builds compile these to nothing.
#if defined(__SANITIZE_THREAD__)
inline void SanitizerMutexDestroyed(void* m) { __tsan_mutex_destroy(m, 0); }
inline void SanitizerBeforeLock(void* m, bool tryOnly) { __tsan_mutex_pre_lock(m, tryOnly ? __tsan_mutex_try_lock : 0); }
inline void SanitizerAfterLock(void* m, bool tryOnly, bool got) {
  __tsan_mutex_post_lock(m, (tryOnly ? __tsan_mutex_try_lock : 0) | (got ? 0 : __tsan_mutex_try_lock_failed), 0);
}
inline void SanitizerBeforeUnlock(void* m) { __tsan_mutex_pre_unlock(m, 0); }
inline void SanitizerAfterUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
#else
inline void SanitizerMutexDestroyed(void*) {}
inline void SanitizerBeforeLock(void*, bool) {}
inline void SanitizerAfterLock(void*, bool, bool) {}
inline void SanitizerBeforeUnlock(void*) {}
inline void SanitizerAfterUnlock(void*) {}
#endif

}  // namespace detail

// A re-entrant mutex that knows its owning thread and depth. The owner may
// enter again and must leave as often as it entered; leaving a lock the
// calling thread does not hold is a programming error and unlocks nothing.
// Also usable with TvrLockGuard / TvrUniqueLock (and the standard guards,
// which the lock analysis cannot see).
//
// One word holds the lock: taking a free one and giving it back are one
// atomic operation each, and only a thread that finds it held sleeps, in the
// kernel, until the holder leaves. Engine locks are taken on every table read
// and page select, nearly always free.
class CAPABILITY("mutex") TvrCriticalSection {
 public:
  // Constant-initialised, as the system mutex was, so that one may be a
  // static of a function or a file.
  constexpr TvrCriticalSection() = default;
  ~TvrCriticalSection() { detail::SanitizerMutexDestroyed(this); }
  TvrCriticalSection(const TvrCriticalSection&) = delete;
  TvrCriticalSection& operator=(const TvrCriticalSection&) = delete;

  // Waits without time-out; raises EvrException "Enter mutex failed" when the
  // system refuses the wait.
  void Enter() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    const void* me = detail::CurrentThreadMark();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    detail::SanitizerBeforeLock(this, false);
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockContended();
    }
    detail::SanitizerAfterLock(this, false, true);
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  // True when acquired (or already held by this thread), false when another
  // thread holds it; never waits.
  bool TryEnter() TRY_ACQUIRE(true);
  void Leave() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    const bool owned = OwnedByCurrentThread() && depth_ > 0;
    assert(owned && "TvrCriticalSection left by a thread that does not hold it");
    if (!owned) return;
    if (--depth_ == 0) {
      owner_.store(nullptr, std::memory_order_relaxed);
      detail::SanitizerBeforeUnlock(this);
      if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) WakeOne();
      detail::SanitizerAfterUnlock(this);
    }
  }

  // Only the owner itself can find its own mark here (no other thread stores
  // it), so a relaxed load is enough to tell.
  bool OwnedByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == detail::CurrentThreadMark();
  }
  // Depth of the calling owner's entries; 0 when the caller does not hold it.
  int32_t Depth() const { return OwnedByCurrentThread() ? depth_ : 0; }

  void lock() ACQUIRE() { Enter(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryEnter(); }
  void unlock() RELEASE() { Leave(); }

 private:
  // The lock word. A thread about to sleep sets kHeldWithWaiters, so that
  // the leave that frees the word knows to wake one.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kHeldWithWaiters = 2;
  // Looks at a held word before the thread sleeps: a few microseconds at most.
  static constexpr int kSpinsBeforeSleep = 64;

  // Waits until the word is taken for the caller.
  void LockContended();
  void WakeOne();

  std::atomic<uint32_t> state_{kFree};
  int32_t depth_ = 0;  // touched only by the owner
  std::atomic<const void*> owner_{nullptr};
};

// A plain (not re-entrant) mutex that the lock analysis can see.
class CAPABILITY("mutex") TvrMutex {
 public:
  TvrMutex() = default;
  TvrMutex(const TvrMutex&) = delete;
  TvrMutex& operator=(const TvrMutex&) = delete;

  // The standard mutex underneath carries no annotations.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a mutex for the scope: std::lock_guard in a form the lock analysis
// can follow.
template <class TMutex>
class SCOPED_CAPABILITY TvrLockGuard {
 public:
  explicit TvrLockGuard(TMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~TvrLockGuard() RELEASE() { mutex_.unlock(); }
  TvrLockGuard(const TvrLockGuard&) = delete;
  TvrLockGuard& operator=(const TvrLockGuard&) = delete;

 private:
  TMutex& mutex_;
};

// Holds a mutex for the scope but may leave and take it again in between,
// as condition waits do: std::unique_lock in a form the lock analysis can
// follow.
template <class TMutex>
class SCOPED_CAPABILITY TvrUniqueLock {
 public:
  explicit TvrUniqueLock(TMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { lock(); }
  // The analysis cannot follow the held flag.
  ~TvrUniqueLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mutex_.unlock();
  }
  TvrUniqueLock(const TvrUniqueLock&) = delete;
  TvrUniqueLock& operator=(const TvrUniqueLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  TMutex& mutex_;
  bool held_ = false;
};

// An object list guarded by its own lock; each operation takes the lock for
// itself, and Acquire/Release bracket whole traversals.
template <class T>
class TvrSynchronizedObjectList {
 public:
  TvrSynchronizedObjectList() = default;

  void Acquire() ACQUIRE(lock_) { lock_.Enter(); }
  void Release() RELEASE(lock_) { lock_.Leave(); }

  int32_t Add(std::unique_ptr<T> item) {
    std::lock_guard guard(lock_);
    return list_.Add(std::move(item));
  }
  int32_t Add(T* item) {
    std::lock_guard guard(lock_);
    return list_.Add(item);
  }
  int32_t Remove(const T* item) {
    std::lock_guard guard(lock_);
    return list_.Remove(item);
  }
  std::unique_ptr<T> Extract(const T* item) {
    std::lock_guard guard(lock_);
    return list_.Extract(item);
  }
  int32_t GetCount() {
    std::lock_guard guard(lock_);
    return list_.Count();
  }
  T* GetItem(int32_t index) {
    std::lock_guard guard(lock_);
    return list_.GetItem(index);
  }
  void SetOwnsObjects(bool owns) {
    std::lock_guard guard(lock_);
    list_.SetOwnsObjects(owns);
  }
  // The list itself, for traversals between Acquire and Release.
  TvrObjectList<T>& List() { return list_; }

 private:
  // Declared first so that it goes last: the list (and what it owns) is freed
  // before the lock.
  TvrCriticalSection lock_;
  TvrObjectList<T> list_;
};

// ---------------------------------------------------------------------------
// Streams.

// The byte-stream base: sequential reads and writes at a position that Seek
// moves. ReadBuffer and WriteBuffer move exactly the count or raise.
class TvrStream {
 public:
  enum TSeekOrigin : int32_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

  virtual ~TvrStream() = default;

  // Copies up to `count` bytes; the number moved (0 at the end).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t GetSize() = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }

  // Raises EReadError when fewer than `count` bytes are there.
  void ReadBuffer(void* buffer, int32_t count);
  // Raises EvrException "Stream write error" when fewer bytes were taken.
  void WriteBuffer(const void* buffer, int32_t count);
};

// A stream over one heap block. Position, size and capacity are signed 32-bit;
// the capacity is a multiple of 4,096, never shrinks, and at least doubles when
// a write or a size change must grow it, so appending is amortised constant
// time. Bytes between the old end and a position written beyond it read as 0.
class TvrMemoryStream : public TvrStream {
 public:
  static constexpr int32_t kCapacityStep = 4096;

  TvrMemoryStream() = default;
  explicit TvrMemoryStream(int32_t capacity) { SetCapacity(capacity); }
  TvrMemoryStream(const TvrMemoryStream&) = delete;
  TvrMemoryStream& operator=(const TvrMemoryStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // A target outside 0..2^31-1 raises EvrException and leaves the position.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // A negative size or one above 2^31-1 raises EvrException.
  void SetSize(int64_t size) override;

  // Grows the block to `capacity` rounded up to 4,096; never shrinks.
  void SetCapacity(int32_t capacity);
  int32_t Capacity() const { return capacity_; }
  int32_t Position() const { return position_; }
  int32_t Size() const { return size_; }
  // The block itself; its `Capacity()` bytes may be read and written directly.
  uint8_t* Memory() { return memory_.get(); }
  const uint8_t* Memory() const { return memory_.get(); }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* block) const { std::free(block); }
  };
  // Makes room for `needed` bytes, at least doubling the capacity.
  void Grow(int64_t needed);
  void Reallocate(int64_t capacity);

  std::unique_ptr<uint8_t, FreeDeleter> memory_;
  int32_t position_ = 0;
  int32_t size_ = 0;
  int32_t capacity_ = 0;
};

// ---------------------------------------------------------------------------
// String list with comma text.

// A list of 8-bit strings that reads and writes comma text: items separated by
// ",", an item in double quotation marks may hold commas and blanks, and a
// quotation mark inside it is doubled. Blanks around an unquoted item are not
// part of it. Written comma text quotes an item that is empty or holds a
// comma, a quotation mark or a character at or below the blank, so that
// reading it back gives the same items.
class TvrStringList {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  const std::string& operator[](int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  void Set(int32_t index, std::string value) { items_.at(static_cast<size_t>(index)) = std::move(value); }
  void Add(std::string item) { items_.push_back(std::move(item)); }
  void Clear() { items_.clear(); }
  const std::vector<std::string>& Items() const { return items_; }

  std::string GetCommaText() const;
  // Replaces the items; the empty text gives no items.
  void SetCommaText(std::string_view text);

  bool operator==(const TvrStringList& other) const = default;

 private:
  std::vector<std::string> items_;
};

// ---------------------------------------------------------------------------
// Out-string.

// The holder through which an engine call returns a text: the caller makes
// one, the callee fills the 8-bit or the UTF-16 buffer, and the caller reads
// the text back in the width it needs.
class TvrOutString {
 public:
  // Sets the buffer to `n` zero characters and returns it for the callee
  // (zero-terminated or filled to the end). A negative `n` counts as 0.
  char* AnsiBuffer(int32_t n);
  char16_t* WideBuffer(int32_t n);

  // The 8-bit buffer cut at its first zero when it is not empty; else the
  // UTF-16 buffer converted to ANSI; else the empty text.
  std::string GetAnsi() const;
  // The mirror image of GetAnsi.
  std::u16string GetWide() const;

 private:
  std::string ansi_;
  std::u16string wide_;
};

}  // namespace qlb
