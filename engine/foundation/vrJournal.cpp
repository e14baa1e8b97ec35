#include "foundation/vrJournal.h"

#include <algorithm>

#include <array>
#include <cassert>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#define QLB_CRC_HARDWARE 1
#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>
#else
#define QLB_CRC_HARDWARE 0
#endif

#include "foundation/vrMemory.h"
#include "platform/PlatformFileId.h"
#include "platform/PlatformRandom.h"

namespace qlb {
namespace {

// Header fields.
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kPageSizeAt = 8;
constexpr size_t kSaltAt = 12;
constexpr size_t kOldPageCountAt = 16;
constexpr size_t kOldFileSizeAt = 20;
constexpr size_t kHeaderChecksumAt = 28;

// Record fields.
constexpr size_t kPageAt = 0;
constexpr size_t kImageAt = 4;
constexpr size_t kRecordChecksumAt = 4 + TvrJournal::kPageSize;

// Eight tables for the slicing-by-8 form: every page of a unit passes through
// the checksum, so it reads eight bytes a step.
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

TCrcTables MakeCrcTables() {
  TCrcTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t t = 1; t < tables.size(); ++t) {
      tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    }
  }
  return tables;
}

const TCrcTables& CrcTables() {
  static const TCrcTables tables = MakeCrcTables();
  return tables;
}

// The register form: no inversion on the way in or out.
uint32_t TableCrc(uint32_t c, const uint8_t* data, size_t count) {
  const TCrcTables& t = CrcTables();
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint32_t low = c ^ TvrMemory::GetUInt32(data, i);
    const uint32_t high = TvrMemory::GetUInt32(data, i + 4);
    c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
        t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; i < count; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if QLB_CRC_HARDWARE
// The same CRC by carry-less multiplication: four 16-byte lanes are folded
// forward 64 bytes a step, then into one lane, then reduced to 32 bits
// (Barrett). The constants are powers of x modulo the polynomial, in the
// bit-reflected form: x^(4*128+32) and x^(4*128-32) for the four-lane fold,
// x^(128+32) and x^(128-32) for one lane, x^64 for the step to 64 bits, then
// the polynomial itself and floor(x^64 / P). Only this function uses the
// instructions; it runs only after ClmulAvailable said yes.
constexpr size_t kClmulBlock = 64;

#define QLB_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

// One lane moved forward by the distance k stands for, joined with the next.
QLB_CRC_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

QLB_CRC_TARGET uint32_t ClmulCrc(uint32_t c, const uint8_t* data, size_t count) {
  assert(count >= kClmulBlock && count % 16 == 0);
  const auto load = [data](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
  __m128i x1 = _mm_xor_si128(load(0), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load(16);
  __m128i x3 = load(32);
  __m128i x4 = load(48);
  size_t at = kClmulBlock;
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  for (; at + kClmulBlock <= count; at += kClmulBlock) {
    x1 = Fold(x1, k1k2, load(at));
    x2 = Fold(x2, k1k2, load(at + 16));
    x3 = Fold(x3, k1k2, load(at + 32));
    x4 = Fold(x4, k1k2, load(at + 48));
  }
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; at + 16 <= count; at += 16) x1 = Fold(x1, k3k4, load(at));
  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
  // 64 bits to 32.
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}
#undef QLB_CRC_TARGET

bool ClmulAvailable() {
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}
#endif  // QLB_CRC_HARDWARE

bool WriteFully(platform::FileHandle handle, const void* buffer, int64_t count, int64_t offset) {
  return platform::FileWrite(handle, buffer, count, offset) == count;
}

// The journal is opened beneath its container's folder and never through a
// link, nor as anything but a regular file: a planted link would have another
// file read as a journal, written back into the container, or cut to a
// journal's header.
platform::FileHandle OpenJournalFile(const std::string& name, uint32_t mode, bool createNew) {
  const size_t slash = name.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string(".") : name.substr(0, slash == 0 ? 1 : slash);
  platform::TConfinedFolder beneath(folder, true);
  return createNew ? platform::FileCreateNew(name, mode, &beneath) : platform::FileOpen(name, mode, &beneath);
}

}  // namespace

int64_t TvrJournal::ReadFully(platform::FileHandle handle, void* buffer, int64_t count, int64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t n = platform::FileRead(handle, p + done, count - done, offset + done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::string TvrJournal::JournalName(const std::string& containerName) {
  return containerName + "-journal";
}

uint32_t TvrJournal::Checksum(uint32_t seed, const uint8_t* data, size_t count) {
  uint32_t c = ~seed;
  size_t done = 0;
#if QLB_CRC_HARDWARE
  if (count >= kClmulBlock && ClmulAvailable()) {
    done = count & ~size_t{15};
    c = ClmulCrc(c, data, done);
  }
#endif
  return ~TableCrc(c, data + done, count - done);
}

uint32_t TvrJournal::TableChecksum(uint32_t seed, const uint8_t* data, size_t count) {
  return ~TableCrc(~seed, data, count);
}

void TvrJournal::EncodeHeader(const THeader& header, uint8_t* out) {
  TvrMemory::PutUInt32(out, kMagicAt, kMagic);
  TvrMemory::PutUInt32(out, kVersionAt, kVersion);
  TvrMemory::PutUInt32(out, kPageSizeAt, static_cast<uint32_t>(kPageSize));
  TvrMemory::PutUInt32(out, kSaltAt, header.Salt);
  TvrMemory::PutInteger(out, kOldPageCountAt, header.OldPageCount);
  TvrMemory::PutInt64(out, kOldFileSizeAt, header.OldFileSize);
  TvrMemory::PutUInt32(out, kHeaderChecksumAt, Checksum(kMagic, out, kHeaderChecksumAt));
}

bool TvrJournal::DecodeHeader(const uint8_t* in, size_t count, THeader& header) {
  if (count < static_cast<size_t>(kHeaderSize)) return false;
  if (TvrMemory::GetUInt32(in, kMagicAt) != kMagic || TvrMemory::GetUInt32(in, kVersionAt) != kVersion ||
      TvrMemory::GetUInt32(in, kPageSizeAt) != static_cast<uint32_t>(kPageSize) ||
      TvrMemory::GetUInt32(in, kHeaderChecksumAt) != Checksum(kMagic, in, kHeaderChecksumAt)) {
    return false;
  }
  THeader h;
  h.Salt = TvrMemory::GetUInt32(in, kSaltAt);
  h.OldPageCount = TvrMemory::GetInteger(in, kOldPageCountAt);
  h.OldFileSize = TvrMemory::GetInt64(in, kOldFileSizeAt);
  if (h.OldPageCount < 2 || h.OldFileSize < 0) return false;
  header = h;
  return true;
}

void TvrJournal::EncodeRecord(uint32_t salt, int32_t page, const uint8_t* image, uint8_t* out) {
  TvrMemory::PutInteger(out, kPageAt, page);
  std::copy(image, image + kPageSize, out + kImageAt);
  TvrMemory::PutUInt32(out, kRecordChecksumAt, Checksum(salt, out, kRecordChecksumAt));
}

bool TvrJournal::DecodeRecord(uint32_t salt, const uint8_t* in, size_t count, int32_t& page) {
  if (count < static_cast<size_t>(kRecordSize)) return false;
  if (TvrMemory::GetUInt32(in, kRecordChecksumAt) != Checksum(salt, in, kRecordChecksumAt)) return false;
  const int32_t p = TvrMemory::GetInteger(in, kPageAt);
  if (p < 0) return false;
  page = p;
  return true;
}

TvrJournal::TvrJournal(std::string containerName) : name_(JournalName(containerName)) {}

TvrJournal::~TvrJournal() { CloseKeeping(); }

bool TvrJournal::Begin(int32_t oldPageCount, int64_t oldFileSize, bool nameChecked) {
  assert(!active_);
  if (handle_ != platform::kInvalidHandle && !nameChecked) {
    // Kept from the last unit: another process may have deleted the file
    // since (a close, a rollback) or put another in its place. Records
    // written to a file without the name would save nothing.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    bool regular = false;
    if (!platform::NameIdentity(platform::ToDiskPath(name_), device, inode, size, regular) || !regular ||
        device != device_ || inode != inode_) {
      platform::FileClose(handle_);
      handle_ = platform::kInvalidHandle;
    }
  }
  if (handle_ == platform::kInvalidHandle) {
    // Shared, so that an opener can read a journal whose writer is alive.
    constexpr uint32_t kMode = platform::kOpenReadWrite | platform::kShareDenyNone;
    refused_ = false;
    handle_ = OpenJournalFile(name_, kMode, true);
    if (handle_ == platform::kInvalidHandle) handle_ = OpenJournalFile(name_, kMode, false);
    if (handle_ == platform::kInvalidHandle) {
      refused_ = true;
      return false;
    }
    // It holds the container's pages: its owner's alone, whatever the umask.
    // One a writer of another owner made stays as it is.
    (void)platform::RestrictToOwner(handle_);
    if (!platform::FileIdentity(handle_, device_, inode_)) {
      platform::FileClose(handle_);
      handle_ = platform::kInvalidHandle;
      refused_ = true;
      return false;
    }
  }
  THeader h;
  // A new salt for every unit, so that no record of an earlier one is taken.
  do {
    h.Salt = platform::RandomU32();
  } while (h.Salt == lastSalt_);
  h.OldPageCount = oldPageCount;
  h.OldFileSize = oldFileSize;
  lastSalt_ = h.Salt;
  header_ = h;
  end_ = 0;  // the header goes out with the first records, or by WriteHeader
  held_.assign(static_cast<size_t>(oldPageCount), false);
  active_ = true;
  return true;
}

bool TvrJournal::WriteHeader() {
  assert(active_);
  if (queued_ > 0) return Flush();
  if (end_ != 0) return true;
  uint8_t b[kHeaderSize] = {};
  EncodeHeader(header_, b);
  if (!WriteFully(handle_, b, kHeaderSize, 0)) {
    // A part of a header is no header; what is left must not look like one.
    platform::SetFileSize(handle_, 0);
    return false;
  }
  end_ = kHeaderSize;
  return true;
}

bool TvrJournal::Holds(int32_t page) const {
  assert(active_ && page >= 0);
  return page >= header_.OldPageCount || held_[static_cast<size_t>(page)];
}

bool TvrJournal::Add(int32_t page, const uint8_t* image) {
  std::copy(image, image + kPageSize, ImageSlot());
  return AddSlot(page);
}

uint8_t* TvrJournal::ImageSlot() {
  if (!record_) record_ = std::make_unique<uint8_t[]>(kRecordSize);
  slotImage_ = record_.get() + kImageAt;
  return record_.get() + kImageAt;
}

bool TvrJournal::AddSlot(int32_t page) {
  assert(active_ && !Holds(page) && record_);
  return AddPages(std::span<const int32_t>(&page, 1), std::span<const uint8_t* const>(&slotImage_, 1));
}

bool TvrJournal::AddPages(std::span<const int32_t> pages, std::span<const uint8_t* const> images) {
  return QueuePages(pages, images) && Flush();
}

bool TvrJournal::QueuePages(std::span<const int32_t> pages, std::span<const uint8_t* const> images) {
  assert(active_ && pages.size() == images.size());
  // One buffer of a fixed size for the unit's life, written out as it fills:
  // a large unit neither holds all its records in memory nor leaves a large
  // block freed behind for the next, small one.
  constexpr size_t kBufferBytes = kHeaderSize + kBufferedRecords * kRecordSize;
  if (!records_) records_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes);
  for (size_t i = 0; i < pages.size(); ++i) {
    assert(!Holds(pages[i]));
    // A header not written yet goes out in the same write, ahead of the records.
    if (end_ == 0 && queued_ == 0) {
      EncodeHeader(header_, records_.get());
      queued_ = kHeaderSize;
    }
    EncodeRecord(header_.Salt, pages[i], images[i], records_.get() + queued_);
    held_[static_cast<size_t>(pages[i])] = true;
    queued_ += kRecordSize;
    if (queued_ + kRecordSize > kBufferBytes && !Flush()) return false;
  }
  return true;
}

bool TvrJournal::Flush() {
  assert(active_);
  if (queued_ == 0) return true;
  const bool headed = end_ == 0;
  const auto bytes = static_cast<int64_t>(queued_);
  queued_ = 0;
  if (!WriteFully(handle_, records_.get(), bytes, end_)) {
    // A part of a header is no header; what is left must not look like one.
    if (headed) platform::SetFileSize(handle_, 0);
    return false;
  }
  end_ += bytes;
  return true;
}

bool TvrJournal::End() {
  if (!active_) return true;
  if (end_ == 0) {
    // Nothing of the unit reached the journal (nor the container).
    active_ = false;
    held_.clear();
    queued_ = 0;
    return true;
  }
  queued_ = 0;
  // A header overwritten with zeros makes the journal invalid in one write,
  // and the next unit writes over the blocks it leaves: cutting the file to
  // nothing at every unit costs a truncation each time. Records left behind
  // carry another salt. A long journal is cut to give its space back;
  // cutting frees space even on a full disk, so each way is the other's
  // fallback.
  static const uint8_t kZeros[kHeaderSize] = {};
  const bool done = end_ <= kKeptBytes
                        ? WriteFully(handle_, kZeros, kHeaderSize, 0) || platform::SetFileSize(handle_, 0)
                        : platform::SetFileSize(handle_, 0) || WriteFully(handle_, kZeros, kHeaderSize, 0);
  if (!done) return false;
  active_ = false;
  held_.clear();
  end_ = 0;
  return true;
}

void TvrJournal::Remove() {
  assert(!active_);
  if (handle_ == platform::kInvalidHandle) return;  // never made by this writer
  platform::FileClose(handle_);
  handle_ = platform::kInvalidHandle;
  platform::DeleteFile(name_);
}

void TvrJournal::CloseKeeping() {
  if (handle_ != platform::kInvalidHandle) platform::FileClose(handle_);
  handle_ = platform::kInvalidHandle;
  active_ = false;
  held_.clear();
  queued_ = 0;
}

bool TvrJournal::IsHot(const std::string& journalName) {
  // Mostly there and empty, between the units of its writers.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool regular = false;
  if (!platform::NameIdentity(platform::ToDiskPath(journalName), device, inode, size, regular)) return false;
  if (regular && size < kHeaderSize) return false;
  const platform::FileHandle h = OpenJournalFile(journalName, platform::kOpenRead | platform::kShareDenyNone, false);
  if (h == platform::kInvalidHandle) return false;
  uint8_t b[kHeaderSize];
  THeader header;
  const bool hot = ReadFully(h, b, kHeaderSize, 0) == kHeaderSize && DecodeHeader(b, kHeaderSize, header);
  platform::FileClose(h);
  return hot;
}

bool TvrJournal::IsHotHere(bool& nameChecked) {
  nameChecked = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool regular = false;
  if (!platform::NameIdentity(platform::ToDiskPath(name_), device, inode, size, regular)) return false;
  if (regular && size < kHeaderSize) {
    nameChecked = handle_ != platform::kInvalidHandle && device == device_ && inode == inode_;
    return false;
  }
  if (handle_ != platform::kInvalidHandle && (!regular || device != device_ || inode != inode_)) {
    platform::FileClose(handle_);
    handle_ = platform::kInvalidHandle;
  }
  if (handle_ == platform::kInvalidHandle) {
    // Kept once found: between units the journal stays, its header zeroed,
    // and each lock taken looks at it.
    const platform::FileHandle h =
        OpenJournalFile(name_, platform::kOpenReadWrite | platform::kShareDenyNone, false);
    if (h == platform::kInvalidHandle) return IsHot(name_);
    if (!platform::FileIdentity(h, device_, inode_) || device_ != device || inode_ != inode) {
      // Replaced between the look and the open: the name is read as it is.
      platform::FileClose(h);
      return IsHot(name_);
    }
    handle_ = h;
  }
  nameChecked = true;
  uint8_t b[kHeaderSize];
  THeader header;
  return ReadFully(handle_, b, kHeaderSize, 0) == kHeaderSize && DecodeHeader(b, kHeaderSize, header);
}

bool TvrJournal::RollBack(const std::string& journalName, platform::FileHandle container) {
  if (!platform::FileExists(journalName)) return true;
  const platform::FileHandle h =
      OpenJournalFile(journalName, platform::kOpenReadWrite | platform::kShareDenyNone, false);
  if (h == platform::kInvalidHandle) return false;
  struct TCloser {
    platform::FileHandle Handle;
    ~TCloser() { platform::FileClose(Handle); }
  } closer{h};

  uint8_t hb[kHeaderSize];
  THeader header;
  if (ReadFully(h, hb, kHeaderSize, 0) != kHeaderSize || !DecodeHeader(hb, kHeaderSize, header)) {
    // Torn while it was written: the container was not touched yet.
    return true;
  }
  auto record = std::make_unique<uint8_t[]>(kRecordSize);
  for (int64_t at = kHeaderSize;; at += kRecordSize) {
    const int64_t n = ReadFully(h, record.get(), kRecordSize, at);
    if (n < 0) return false;
    int32_t page = 0;
    if (!DecodeRecord(header.Salt, record.get(), static_cast<size_t>(n), page)) break;
    // A record beyond the old end would be damage; it was never needed.
    if (page >= header.OldPageCount) break;
    if (!WriteFully(container, record.get() + kImageAt, kPageSize, int64_t{page} * kPageSize)) return false;
  }
  if (!platform::SetFileSize(container, header.OldFileSize)) return false;
  static const uint8_t kZeros[kHeaderSize] = {};
  return platform::SetFileSize(h, 0) || WriteFully(h, kZeros, kHeaderSize, 0);
}

}  // namespace qlb
