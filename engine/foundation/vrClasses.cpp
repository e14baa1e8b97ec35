/*
 * Implements a re-entrant lock, a growable memory stream, a string list with a comma-separated
 * text form, and a result string that is filled in one character width and read in either. The
 * lock spins on one state word and then sleeps on it, with a separate state telling the leaving
 * thread that someone may be asleep. The stream keeps size, capacity and position within 32 bits:
 * its block grows through Reallocate, and sums that could pass the limit are done in 64 bits
 * first.
 */
#include "foundation/vrClasses.h"

#include <cassert>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/QlbCodePages.h"
#include "platform/PlatformFutex.h"

namespace qlb {
namespace {

constexpr int64_t kMaxStreamSize = std::numeric_limits<int32_t>::max();

}  // namespace

void RaiseListIndexError(int64_t index) {
  throw EvrException("List index out of bounds (" + std::to_string(index) + ")");
}

// ---------------------------------------------------------------------------
// TvrCriticalSection

void TvrCriticalSection::LockContended() {
  // A holder about to leave is cheaper to wait for than a sleep in the
  // kernel and the wake-up after it.
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    platform::CpuRelax();
    uint32_t free = kFree;
    // The plain load keeps waiting threads from fighting over the word while it is held. A
    // spurious failure of the weak exchange only costs another spin.
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // From here the word says that someone sleeps, so that the leave wakes
  // one; a thread woken takes the word in the same state, since others may
  // still sleep behind it.
  while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
    // The sleep starts only if the word still holds this value, so a leave between the exchange
    // and the wait is not missed.
    if (!platform::FutexWait(state_, kHeldWithWaiters)) {
      detail::SanitizerAfterLock(this, true, false);
      throw EvrException("Enter mutex failed");
    }
  }
}

void TvrCriticalSection::WakeOne() { platform::FutexWakeOne(state_); }

bool TvrCriticalSection::TryEnter() NO_THREAD_SAFETY_ANALYSIS {
  const void* me = detail::CurrentThreadMark();
  // No other thread stores this thread's mark, so a relaxed read is enough to recognise a nested
  // entry, which just raises depth_.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  detail::SanitizerBeforeLock(this, true);
  uint32_t free = kFree;
  const bool got = state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  detail::SanitizerAfterLock(this, true, got);
  if (!got) return false;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

// ---------------------------------------------------------------------------
// TvrStream

void TvrStream::ReadBuffer(void* buffer, int32_t count) {
  // A short read counts as a failure: asking a memory stream for 8 bytes with 5 left raises,
  // although Read has already consumed the 5.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TvrStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EvrException("Stream write error");
}

// ---------------------------------------------------------------------------
// TvrMemoryStream

void TvrMemoryStream::Reallocate(int64_t capacity) {
  // Round up to the step; the result still fits 32 bits because the step
  // divides 2^31.
  int64_t rounded = (capacity + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  // Sizes near the limit round up to 2^31, one more than an int32_t can hold.
  if (rounded > kMaxStreamSize) rounded = kMaxStreamSize;
  // When realloc fails the old block stays valid and memory_ still owns it, so the stream survives
  // the exception.
  void* block = std::realloc(memory_.get(), static_cast<size_t>(rounded));
  if (block == nullptr) throw EvrException("Out of memory while expanding memory stream");
  (void)memory_.release();
  // realloc has already disposed of the old pointer, so it had to be released above, or this reset
  // would free it a second time.
  memory_.reset(static_cast<uint8_t*>(block));
  capacity_ = static_cast<int32_t>(rounded);
}

void TvrMemoryStream::SetCapacity(int32_t capacity) {
  if (capacity > capacity_) Reallocate(capacity);
}

void TvrMemoryStream::Grow(int64_t needed) {
  if (needed <= capacity_) return;
  if (needed > kMaxStreamSize) throw EvrException("Out of memory while expanding memory stream");
  const int64_t doubled = static_cast<int64_t>(capacity_) * 2;
  // Doubling keeps reallocations few over many small writes; Reallocate cuts a doubled size that
  // passes the limit.
  Reallocate(needed > doubled ? needed : doubled);
}

void TvrMemoryStream::SetSize(int64_t size) {
  if (size < 0 || size > kMaxStreamSize) throw EvrException("Invalid stream size");
  Grow(size);
  if (size > size_) std::memset(memory_.get() + size_, 0, static_cast<size_t>(size - size_));
  size_ = static_cast<int32_t>(size);
  if (position_ > size_) position_ = size_;
}

int32_t TvrMemoryStream::Read(void* buffer, int32_t count) {
  // Negative when a seek went past the end, in which case 0 bytes are read.
  const int64_t available = static_cast<int64_t>(size_) - position_;
  const int64_t n = count < available ? count : available;
  if (n < 1) return 0;
  std::memcpy(buffer, memory_.get() + position_, static_cast<size_t>(n));
  position_ += static_cast<int32_t>(n);
  return static_cast<int32_t>(n);
}

int32_t TvrMemoryStream::Write(const void* buffer, int32_t count) {
  if (count < 1) return 0;
  const int64_t end = static_cast<int64_t>(position_) + count;
  Grow(end);
  // A seek past the end leaves a gap: with size 4 and position 10, writing 3 bytes zeroes bytes 4
  // to 9 and makes the size 13.
  if (position_ > size_) std::memset(memory_.get() + size_, 0, static_cast<size_t>(position_ - size_));
  std::memcpy(memory_.get() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int32_t>(end);
  if (position_ > size_) size_ = position_;
  return count;
}

int64_t TvrMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = position_; break;
    case soEnd: base = size_; break;
  }
  // A position below 0 would let reads and writes reach outside the block.
  if (offset < -kMaxStreamSize - 1 || offset > kMaxStreamSize) throw EvrException("Invalid stream position");
  // The offset was bounded first, so this sum cannot overflow. A target beyond the size is
  // allowed.
  const int64_t target = base + offset;
  if (target < 0 || target > kMaxStreamSize) throw EvrException("Invalid stream position");
  position_ = static_cast<int32_t>(target);
  return target;
}

// ---------------------------------------------------------------------------
// TvrStringList

namespace {

bool NeedsQuotes(std::string_view item) {
  // Quoted so that a list with one empty item differs from an empty list, whose text is empty.
  if (item.empty()) return true;
  for (char c : item) {
    if (c == ',' || c == '"' || static_cast<unsigned char>(c) <= ' ') return true;
  }
  return false;
}

bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// The items a, b c and d"e give a,"b c","d""e".
std::string TvrStringList::GetCommaText() const {
  std::string text;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += ',';
    const std::string& item = items_[i];
    if (!NeedsQuotes(item)) {
      text += item;
      continue;
    }
    text += '"';
    for (char c : item) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

void TvrStringList::SetCommaText(std::string_view text) {
  items_.clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  if (i == n) return;
  for (;;) {
    std::string item;
    if (i < n && text[i] == '"') {
      ++i;
      // Without a closing quote the item runs to the end of the text.
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      // Anything after the closing quote up to the separator is dropped.
      while (i < n && text[i] != ',') ++i;
    } else {
      const size_t start = i;
      while (i < n && text[i] != ',') ++i;
      size_t end = i;
      while (end > start && IsBlank(text[end - 1])) --end;
      item.assign(text.substr(start, end - start));
    }
    items_.push_back(std::move(item));
    if (i >= n) break;
    ++i;  // past the separator; a separator at the very end gives an empty last item
    while (i < n && IsBlank(text[i])) ++i;
  }
}

// ---------------------------------------------------------------------------
// TvrOutString

char* TvrOutString::AnsiBuffer(int32_t n) {
  ansi_.assign(static_cast<size_t>(n > 0 ? n : 0), '\0');
  return ansi_.data();
}

char16_t* TvrOutString::WideBuffer(int32_t n) {
  wide_.assign(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  return wide_.data();
}

std::string TvrOutString::GetAnsi() const {
  // Cut at the first zero character, or kept whole if there is none. A non-empty buffer wins even
  // if it holds only zeros; otherwise the other width is converted.
  if (!ansi_.empty()) return ansi_.substr(0, ansi_.find('\0'));
  if (!wide_.empty()) return WideToAnsi(std::u16string_view(wide_).substr(0, wide_.find(u'\0')));
  return {};
}

std::u16string TvrOutString::GetWide() const {
  if (!wide_.empty()) return wide_.substr(0, wide_.find(u'\0'));
  if (!ansi_.empty()) return AnsiToWide(std::string_view(ansi_).substr(0, ansi_.find('\0')));
  return {};
}

}  // namespace qlb
