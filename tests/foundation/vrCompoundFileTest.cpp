#include "foundation/vrCompoundFile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ProcessTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "TestTempDir.h"
#include "foundation/RawFileTestSupport.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformCodePage.h"
#include "platform/PlatformFile.h"

// Every allocation of this test binary comes here, so that a test can make the
// next one of its own thread fail.
namespace {
thread_local bool gFailNextAllocation = false;
}  // namespace

// GCC sees the free below reach pointers from new expressions and warns of a
// mismatch; the pair here is malloc and free throughout.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (gFailNextAllocation) {
    gFailNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The other plain forms too, so that nothing pairs a sanitizer's new with the
// free below.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qlb {
namespace vr_compound_file_test {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kPage = 8192;
constexpr int32_t kEntry = 109;

// ---------------------------------------------------------------------------
// Helpers

using testing::ReadRaw;
using testing::Pattern;
using testing::TempDir;
using testing::WriteRaw;

std::unique_ptr<TvrCompoundFileIntf> OpenContainer(const std::string& path, bool shared = true,
                                                   bool readOnly = false, bool exclusive = false) {
  auto fs = std::make_unique<TvrCompoundFileIntf>();
  fs->FileName = path;
  fs->Shared = shared;
  fs->ReadOnly = readOnly;
  fs->Exclusive = exclusive;
  fs->Open();
  return fs;
}

std::string ReadAll(TvrFileSystem& fs, int32_t h) {
  const int64_t size = fs.FileSize(h);
  std::string s(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  if (size > 0) {
    EXPECT_EQ(fs.FileRead(h, s.data(), size, 0), size);
  }
  return s;
}

std::string ReadFile(TvrFileSystem& fs, const std::string& name) {
  const int32_t h = fs.FileOpen(name, 0);
  EXPECT_GE(h, 32) << name;
  if (h < 0) return {};
  std::string s = ReadAll(fs, h);
  fs.FileClose(h);
  return s;
}

void WriteFile(TvrFileSystem& fs, const std::string& name, const std::string& data) {
  const int32_t h = fs.FileCreate(name);
  ASSERT_GE(h, 32) << name << " error " << fs.GetLastError();
  if (!data.empty()) {
    ASSERT_EQ(fs.FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0),
              static_cast<int64_t>(data.size()));
  }
  fs.FileClose(h);
}

std::vector<std::string> List(TvrFileSystem& fs, const std::string& pattern) {
  std::vector<std::string> names;
  TvrSearchRec rec;
  for (bool found = fs.FindFirst(pattern, 0, rec); found; found = fs.FindNext(rec)) {
    names.push_back(rec.Name);
  }
  fs.FindClose(rec);
  return names;
}

// Reads a container image without the code under test and checks that every
// page is used exactly once: by the chain table, a directory, a file or the
// free list.
class TRawContainer {
 public:
  explicit TRawContainer(Bytes bytes) : b_(std::move(bytes)) {
    if (b_.size() < 2 * kPage) Fail("file shorter than two pages");
    if (U32(0) != 0x39E47581u) Fail("magic");
    pageCount_ = I32(12);
    if (static_cast<int64_t>(b_.size()) != pageCount_ * kPage) Fail("file length is not page count * 8192");
    uses_.assign(static_cast<size_t>(pageCount_), 0);
    // The chain table: at least the pages that its size needs.
    const int64_t tablePages = (1024 + 4LL * pageCount_ + kPage - 1) / kPage;
    const std::vector<int32_t> table = Chain(0);
    if (static_cast<int64_t>(table.size()) < tablePages) Fail("chain table too short");
    Use(table);
    Walk("", 1, I32(16));
    Use(Chain(I32(20)));  // the free list
    for (int32_t p = 0; p < pageCount_; ++p) {
      if (uses_[p] != 1) Fail("page " + std::to_string(p) + " used " + std::to_string(uses_[p]) + " times");
    }
  }

  int32_t PageCount() const { return pageCount_; }
  int32_t FreeHead() const { return I32(20); }
  uint32_t Counter() const { return U32(24); }
  int32_t Entry(int32_t page) {
    if (page < 0 || page >= pageCount_) Fail("entry of page " + std::to_string(page));
    const int64_t offset = 1024 + 4LL * page;
    const int64_t index = offset / kPage;
    while (static_cast<int64_t>(table_.size()) <= index) {
      if (table_.empty()) {
        table_.push_back(0);
        continue;
      }
      const int32_t last = table_.back();
      if ((1024 + 4LL * last) / kPage >= static_cast<int64_t>(table_.size())) Fail("chain table cannot be walked");
      const int32_t next = Entry(last);
      if (next < 0 || next >= pageCount_) Fail("chain table ends early");
      table_.push_back(next);
    }
    return I32(table_[index] * kPage + offset % kPage);
  }
  std::vector<int32_t> Chain(int32_t first) {
    std::vector<int32_t> chain;
    for (int32_t p = first; p != -1; p = Entry(p)) {
      if (p < 0 || p >= pageCount_ || static_cast<int32_t>(chain.size()) > pageCount_) Fail("bad chain");
      chain.push_back(p);
    }
    return chain;
  }
  std::string Content(int32_t first, int64_t size) {
    const std::vector<int32_t> chain = first == -1 ? std::vector<int32_t>{} : Chain(first);
    if (static_cast<int64_t>(chain.size()) != (size + kPage - 1) / kPage) Fail("chain length differs from size");
    std::string s;
    for (size_t i = 0; i < chain.size(); ++i) {
      const int64_t n = std::min<int64_t>(kPage, size - static_cast<int64_t>(i) * kPage);
      s.append(reinterpret_cast<const char*>(&b_[chain[i] * kPage]), static_cast<size_t>(n));
    }
    return s;
  }
  const Bytes& Image() const { return b_; }

  std::map<std::string, std::string> Files;
  std::set<std::string> Dirs;

 private:
  [[noreturn]] static void Fail(const std::string& what) { throw std::runtime_error("container: " + what); }
  int32_t I32(int64_t at) const { return TvrMemory::GetInteger(b_.data(), static_cast<size_t>(at)); }
  uint32_t U32(int64_t at) const { return TvrMemory::GetUInt32(b_.data(), static_cast<size_t>(at)); }
  void Use(const std::vector<int32_t>& pages) {
    for (int32_t p : pages) ++uses_[p];
  }
  void Walk(const std::string& path, int32_t first, int64_t size) {
    Use(Chain(first));
    const std::string content = Content(first, size);
    for (int64_t i = 0; (i + 1) * kEntry <= size; ++i) {
      const auto* e = reinterpret_cast<const uint8_t*>(content.data()) + i * kEntry;
      const std::string name = TvrMemory::GetPChar(e, 80, 0);
      if (name.empty()) continue;
      const int64_t entrySize = TvrMemory::GetInt64(e, 81);
      const int32_t entryFirst = TvrMemory::GetInteger(e, 105);
      const std::string full = path.empty() ? name : path + "\\" + name;
      if (e[80] & 1) {
        Dirs.insert(full);
        if (entryFirst == -1) {
          if (entrySize != 0) Fail("directory without page");
        } else {
          Walk(full, entryFirst, entrySize);
        }
      } else {
        Files[full] = Content(entryFirst, entrySize);
        if (entryFirst != -1) Use(Chain(entryFirst));
      }
    }
  }

  Bytes b_;
  int32_t pageCount_ = 0;
  std::vector<int> uses_;
  std::vector<int32_t> table_;
};

TRawContainer Inspect(const std::string& path) { return TRawContainer(ReadRaw(path)); }

// Fields of a hand-built image.
void PutHeader(Bytes& b, int32_t pageCount, int32_t rootSize, int32_t freeHead, uint32_t counter) {
  TvrMemory::PutUInt32(b.data(), 0, 0x39E47581u);
  TvrMemory::PutInteger(b.data(), 4, 1);
  TvrMemory::PutInteger(b.data(), 12, pageCount);
  TvrMemory::PutInteger(b.data(), 16, rootSize);
  TvrMemory::PutInteger(b.data(), 20, freeHead);
  TvrMemory::PutUInt32(b.data(), 24, counter);
}
void PutChainEntry(Bytes& b, int32_t page, int32_t value) {
  TvrMemory::PutInteger(b.data(), static_cast<size_t>(1024 + 4 * page), value);
}
void PutDirEntry(Bytes& b, int64_t at, const std::string& name, uint8_t attributes, int64_t size,
                 int32_t firstPage, double created = 0, double modified = 0) {
  std::fill(b.begin() + at, b.begin() + at + kEntry, 0);
  TvrMemory::PutPChar(b.data(), static_cast<size_t>(at), 79, name);
  b[at + 80] = attributes;
  TvrMemory::PutInt64(b.data(), static_cast<size_t>(at + 81), size);
  TvrMemory::PutDouble(b.data(), static_cast<size_t>(at + 89), created);
  TvrMemory::PutDouble(b.data(), static_cast<size_t>(at + 97), modified);
  TvrMemory::PutInteger(b.data(), static_cast<size_t>(at + 105), firstPage);
}

// Checks that the times of an entry in `actual` are plausible and copies them
// into `expected`, so that the rest compares byte by byte.
void TakeTimes(const Bytes& actual, Bytes& expected, int64_t at) {
  const double created = TvrMemory::GetDouble(actual.data(), static_cast<size_t>(at + 89));
  const double modified = TvrMemory::GetDouble(actual.data(), static_cast<size_t>(at + 97));
  EXPECT_GT(created, 40000.0);  // after 2009
  EXPECT_LT(created, 80000.0);
  EXPECT_GE(modified, created);
  std::copy(actual.begin() + at + 89, actual.begin() + at + 105, expected.begin() + at + 89);
}

class CompoundFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("db.qlbd");
    ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(path_));
  }
  TempDir dir_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Format

TEST_F(CompoundFileTest, NewContainerMatchesFixture) {
  // Header {magic, version 1, reserved 0, 2 pages, root of one free entry,
  // no free page, counter 0}; chain entries of pages 0 and 1 end their
  // chains; page 1 is the all-zero free entry.
  Bytes expected(2 * kPage, 0);
  const uint8_t header[28] = {0x81, 0x75, 0xE4, 0x39, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                              109,  0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  std::copy(std::begin(header), std::end(header), expected.begin());
  std::fill(expected.begin() + 1024, expected.begin() + 1032, 0xFF);
  EXPECT_EQ(ReadRaw(path_), expected);
  EXPECT_TRUE(TvrCompoundFileIntf::IsCompoundFile(path_));
}

// The container's journal named by a planted link, whether it leads out of
// the folder or to the container itself: a commit is refused with an error
// that names the journal, the file the link names keeps every byte, and the
// container keeps what it held.
TEST_F(CompoundFileTest, AJournalPlantedAsALinkIsRefusedAndItsTargetKept) {
  namespace fs = std::filesystem;
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "kept.txt", "kept");
  }
  const std::string journal = path_ + "-journal";
  fs::remove(journal);
  const std::string victim = dir_.File("victim.txt");
  for (const bool toContainer : {false, true}) {
    SCOPED_TRACE(toContainer ? "to the container" : "out");
    WriteRaw(victim, Bytes(3 * kPage, 0x5A));
    const Bytes containerBefore = ReadRaw(path_);
    fs::create_symlink(toContainer ? fs::path(path_).filename() : fs::path(victim), journal);
    std::string refused;
    try {
      auto fs = OpenContainer(path_);
      const int32_t h = fs->FileCreate("new.txt");
      if (h >= 32) {
        fs->FileWrite(h, "data", 4, 0);
        fs->FileClose(h);
      }
      fs->Close();
    } catch (const EvrJournalRefused& e) {
      // The caller's write error, naming the journal.
      EXPECT_EQ(e.ErrorCode, kMsgFileWriteError);
      EXPECT_EQ(e.Description, platform::AnsiToWide(journal));
      refused = e.Journal;
    }
    EXPECT_EQ(refused, journal);
    EXPECT_EQ(ReadRaw(victim), Bytes(3 * kPage, 0x5A));
    EXPECT_EQ(ReadRaw(path_), containerBefore);
    EXPECT_TRUE(fs::is_symlink(journal));
    fs::remove(journal);
    auto fs = OpenContainer(path_, false, true);
    EXPECT_EQ(ReadFile(*fs, "kept.txt"), "kept");
  }
}

// A unit held by one client and ended by another's write, with the journal
// planted as a link: the writer is refused naming the journal, and so is
// every later bracket of the holder, whose changes are gone with the unit.
TEST_F(CompoundFileTest, AHeldUnitLostToAPlantedJournalIsToldByTheJournal) {
  namespace fs = std::filesystem;
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "kept.txt", "kept");
  }
  const Bytes containerBefore = ReadRaw(path_);
  const std::string journal = path_ + "-journal";
  fs::remove(journal);
  const std::string victim = dir_.File("victim.txt");
  WriteRaw(victim, Bytes(kPage, 0x5A));
  fs::create_symlink(victim, journal);
  auto refusal = [&](const std::function<void()>& action) {
    try {
      action();
    } catch (const EvrJournalRefused& e) {
      return e.Journal;
    }
    return std::string("(not refused)");
  };
  {
    auto holder = OpenContainer(path_);
    auto other = OpenContainer(path_);
    holder->HoldUnit();
    const int32_t h = holder->FileOpen("kept.txt", 0);
    ASSERT_GE(h, 32);
    ASSERT_EQ(holder->FileWrite(h, "held", 4, 0), 4);
    EXPECT_EQ(refusal([&] { WriteFile(*other, "other.txt", "other"); }), journal);
    EXPECT_EQ(refusal([&] { holder->FileWrite(h, "more", 4, 4); }), journal);
    EXPECT_EQ(refusal([&] { holder->ReleaseUnit(); }), journal);
    try {
      holder->FileClose(h);
    } catch (const EvrJournalRefused&) {
    }
  }
  EXPECT_EQ(ReadRaw(victim), Bytes(kPage, 0x5A));
  EXPECT_EQ(ReadRaw(path_), containerBefore);
  fs::remove(journal);
  auto reopened = OpenContainer(path_, false, true);
  EXPECT_EQ(ReadFile(*reopened, "kept.txt"), "kept");
}

TEST_F(CompoundFileTest, CreateNeverOverwritesAndIsCompoundFileChecksTheMagic) {
  EXPECT_FALSE(TvrCompoundFileIntf::CreateCompoundFile(path_));
  EXPECT_EQ(platform::LastError(), platform::kErrorAlreadyExists);
  WriteRaw(dir_.File("short"), Bytes{0x81, 0x75, 0xE4});
  WriteRaw(dir_.File("other"), Bytes(100, 7));
  EXPECT_FALSE(TvrCompoundFileIntf::IsCompoundFile(dir_.File("short")));
  EXPECT_FALSE(TvrCompoundFileIntf::IsCompoundFile(dir_.File("other")));
  EXPECT_FALSE(TvrCompoundFileIntf::IsCompoundFile(dir_.File("missing")));
}

TEST_F(CompoundFileTest, HandBuiltContainerIsReadAndItsFreePageReused) {
  // Pages: 0 header, 1 root, 2 hello.txt, 3 directory Docs, 4-5 Docs\a.txt,
  // 6 free. Root entries: hello.txt, a free entry, Docs.
  Bytes b(7 * kPage, 0);
  PutHeader(b, 7, 3 * kEntry, 6, 5);
  for (int p = 0; p < 7; ++p) PutChainEntry(b, p, -1);
  PutChainEntry(b, 4, 5);
  PutDirEntry(b, kPage + 0 * kEntry, "hello.txt", 0, 5, 2, 45000.5, 45001.25);
  PutDirEntry(b, kPage + 1 * kEntry, "", 0, 0, static_cast<int32_t>(0x80000000u));
  PutDirEntry(b, kPage + 2 * kEntry, "Docs", 1, kEntry, 3);
  PutDirEntry(b, 3 * kPage, "a.txt", 0, 9000, 4);
  const std::string hello = "Hello";
  std::copy(hello.begin(), hello.end(), b.begin() + 2 * kPage);
  const std::string a = Pattern(9000, 1);
  std::copy(a.begin(), a.begin() + kPage, b.begin() + 4 * kPage);
  std::copy(a.begin() + kPage, a.end(), b.begin() + 5 * kPage);
  WriteRaw(path_ + ".2", b);
  std::filesystem::rename(path_ + ".2", path_);

  {
    auto fs = OpenContainer(path_);
    EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"hello.txt", "Docs"}));
    EXPECT_EQ(List(*fs, "Docs\\*"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ReadFile(*fs, "HELLO.TXT"), hello);
    EXPECT_EQ(ReadFile(*fs, "\\Docs\\a.txt"), a);
    TvrSearchRec rec;
    ASSERT_TRUE(fs->FindFirst("hello.txt", 0, rec));
    EXPECT_EQ(rec.Size, 5);
    EXPECT_EQ(rec.Time, 45001.25);
    EXPECT_EQ(rec.Attr, 0u);
    fs->FindClose(rec);
    WriteFile(*fs, "new.txt", "0123456789");
  }
  TRawContainer raw = Inspect(path_);
  EXPECT_EQ(raw.PageCount(), 7);
  EXPECT_EQ(raw.FreeHead(), -1);
  EXPECT_GT(raw.Counter(), 5u);
  // The free entry and the free page were taken.
  EXPECT_EQ(TvrMemory::GetPChar(raw.Image().data() + kPage + kEntry, 80, 0), "new.txt");
  EXPECT_EQ(TvrMemory::GetInteger(raw.Image().data(), kPage + kEntry + 105), 6);
  EXPECT_EQ(raw.Files["new.txt"], "0123456789");
  EXPECT_EQ(raw.Files["Docs\\a.txt"], a);
}

TEST_F(CompoundFileTest, TwoDirectoriesAndThreeFilesMatchFixture) {
  const std::string orders = Pattern(8193, 2);
  {
    auto fs = OpenContainer(path_);
    // One write bracket around everything, so that the lock thread writes
    // nothing in between and the layout is fixed.
    ASSERT_TRUE(fs->Container()->BeginWrite(fs->ClientId()));
    ASSERT_TRUE(fs->CreateDir("Data"));
    ASSERT_TRUE(fs->CreateDir("Logs"));
    const int32_t h1 = fs->FileCreate("readme.txt");
    ASSERT_EQ(fs->FileWrite(h1, "Quillbase", 9, 0), 9);
    const int32_t h2 = fs->FileCreate("Data\\orders.dat");
    ASSERT_EQ(fs->FileWrite(h2, orders.data(), 8193, 0), 8193);
    const int32_t h3 = fs->FileCreate("Logs\\empty.log");
    ASSERT_GE(h3, 32);
    fs->FileClose(h1);
    fs->FileClose(h2);
    fs->FileClose(h3);
    fs->Container()->EndWrite(fs->ClientId());
  }
  // Pages: 0 header, 1 root, 2 orders.dat (first page: taken when the write
  // crossed the page end), 3 readme.txt, 4 orders.dat (second page), 5 Logs,
  // 6 Data (directories take their pages when the container closes, last
  // opened first).
  Bytes expected(7 * kPage, 0);
  PutHeader(expected, 7, 3 * kEntry, -1, 1);
  for (int p = 0; p < 7; ++p) PutChainEntry(expected, p, -1);
  PutChainEntry(expected, 2, 4);
  PutDirEntry(expected, kPage + 0 * kEntry, "Data", 1, kEntry, 6);
  PutDirEntry(expected, kPage + 1 * kEntry, "Logs", 1, kEntry, 5);
  PutDirEntry(expected, kPage + 2 * kEntry, "readme.txt", 0, 9, 3);
  PutDirEntry(expected, 6 * kPage, "orders.dat", 0, 8193, 2);
  PutDirEntry(expected, 5 * kPage, "empty.log", 0, 0, -1);
  std::copy(orders.begin(), orders.begin() + kPage, expected.begin() + 2 * kPage);
  expected[4 * kPage] = static_cast<uint8_t>(orders[kPage]);
  const std::string readme = "Quillbase";
  std::copy(readme.begin(), readme.end(), expected.begin() + 3 * kPage);

  const Bytes actual = ReadRaw(path_);
  ASSERT_EQ(actual.size(), expected.size());
  for (int64_t at : {kPage, kPage + kEntry, kPage + 2 * kEntry, 6 * kPage, 5 * kPage}) {
    TakeTimes(actual, expected, at);
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "byte " << i << " (page " << i / kPage << ", offset " << i % kPage << ")";
  }
  Inspect(path_);
}

TEST_F(CompoundFileTest, FilesRoundTrip) {
  const int64_t sizes[] = {0, 1, 8191, 8192, 8193, 10000000};
  {
    auto fs = OpenContainer(path_);
    for (int64_t size : sizes) {
      const std::string data = Pattern(static_cast<size_t>(size), static_cast<uint32_t>(size));
      const int32_t h = fs->FileCreate("f" + std::to_string(size));
      ASSERT_GE(h, 32);
      // Uneven pieces, so that writes start and end inside pages.
      int64_t at = 0;
      for (int64_t piece = 1; at < size; piece = (piece * 3 + 7) % 100003) {
        const int64_t n = std::min<int64_t>(piece % 70001 + 1, size - at);
        ASSERT_EQ(fs->FileWrite(h, data.data() + at, n, at), n);
        at += n;
      }
      EXPECT_EQ(fs->FileSize(h), size);
      fs->FileClose(h);
    }
  }
  auto fs = OpenContainer(path_, false, true);
  for (int64_t size : sizes) {
    const int32_t h = fs->FileOpen("f" + std::to_string(size), 0);
    ASSERT_GE(h, 32);
    EXPECT_EQ(ReadAll(*fs, h), Pattern(static_cast<size_t>(size), static_cast<uint32_t>(size))) << size;
    char c;
    EXPECT_EQ(fs->FileRead(h, &c, 1, size), 0);  // at the end
    EXPECT_TRUE(fs->IsEof(h, size));
    if (size > 0) {
      EXPECT_FALSE(fs->IsEof(h, size - 1));
    }
  }
  fs->Close();
  TRawContainer raw = Inspect(path_);
  for (int64_t size : sizes) {
    EXPECT_EQ(raw.Files["f" + std::to_string(size)], Pattern(static_cast<size_t>(size), static_cast<uint32_t>(size)));
  }
}

TEST_F(CompoundFileTest, ChainTableGrowingInOneBracketIsWrittenWhole) {
  // 4000 pages in one write bracket: the chain table needs three pages, all
  // taken and written while the same commit allocates data pages.
  const std::string data = Pattern(4000 * kPage, 3);
  {
    auto fs = OpenContainer(path_);
    ASSERT_TRUE(fs->Container()->BeginWrite(fs->ClientId()));
    const int32_t a = fs->FileCreate("a");
    const int32_t b = fs->FileCreate("b");
    // Two files growing in turn interleave their pages.
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()) / 2; at += 64 * 1024) {
      ASSERT_EQ(fs->FileWrite(a, data.data() + at, 64 * 1024, at), 64 * 1024);
      ASSERT_EQ(fs->FileWrite(b, data.data() + data.size() / 2 + at, 64 * 1024, at), 64 * 1024);
    }
    fs->Container()->EndWrite(fs->ClientId());
  }
  {
    TRawContainer raw = Inspect(path_);
    EXPECT_GT(raw.PageCount(), 4000);
    EXPECT_EQ(raw.Files["a"], data.substr(0, data.size() / 2));
    EXPECT_EQ(raw.Files["b"], data.substr(data.size() / 2));
  }
  {
    auto fs = OpenContainer(path_);
    EXPECT_EQ(ReadFile(*fs, "b"), data.substr(data.size() / 2));
    ASSERT_TRUE(fs->DeleteFile("b"));
    ASSERT_TRUE(fs->DeleteFile("a"));
  }
  TRawContainer raw = Inspect(path_);
  EXPECT_TRUE(raw.Files.empty());
  // Only the chain table's own pages keep the container long.
  EXPECT_LT(raw.PageCount(), 4000);
}

// ---------------------------------------------------------------------------
// Faults mended

TEST_F(CompoundFileTest, TrimmingTheFreeListUnlinksTheCutPage) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "A", "a");   // page 2
  WriteFile(*fs, "B", "b");   // page 3
  WriteFile(*fs, "C", "c");   // page 4
  ASSERT_TRUE(fs->DeleteFile("B"));                    // free: 3
  WriteFile(*fs, "D", std::string(kPage + 1, 'd'));    // pages 3, 5
  ASSERT_TRUE(fs->DeleteFile("D"));  // free: 3 -> 5; page 5 is cut off behind 3
  fs->Close();
  {
    TRawContainer raw = Inspect(path_);
    EXPECT_EQ(raw.PageCount(), 5);
    EXPECT_EQ(raw.FreeHead(), 3);
    EXPECT_EQ(raw.Entry(3), -1);
  }
  fs->Open();
  WriteFile(*fs, "E", "e");
  WriteFile(*fs, "F", "f");
  WriteFile(*fs, "G", "g");
  EXPECT_EQ(ReadFile(*fs, "E"), "e");
  EXPECT_EQ(ReadFile(*fs, "F"), "f");
  fs->Close();
  TRawContainer raw = Inspect(path_);  // no page is used twice
  EXPECT_EQ(raw.Files, (std::map<std::string, std::string>{
                           {"A", "a"}, {"C", "c"}, {"E", "e"}, {"F", "f"}, {"G", "g"}}));
}

TEST_F(CompoundFileTest, ShrinkDropsChangedPagesBeyondTheNewSize) {
  const std::string y = Pattern(2 * kPage, 5);
  {
    auto fs = OpenContainer(path_);
    ASSERT_TRUE(fs->Container()->BeginWrite(fs->ClientId()));
    const int32_t x = fs->FileCreate("x");
    const std::string old = Pattern(3 * kPage, 4);
    ASSERT_EQ(fs->FileWrite(x, old.data(), 3 * kPage, 0), 3 * kPage);
    const std::string changed(3 * kPage, 'X');
    ASSERT_EQ(fs->FileWrite(x, changed.data(), 3 * kPage, 0), 3 * kPage);  // every page changed in memory
    ASSERT_TRUE(fs->SetFileSize(x, 100));
    WriteFile(*fs, "y", y);  // takes the freed pages
    fs->FileClose(x);
    fs->Container()->EndWrite(fs->ClientId());
  }
  TRawContainer raw = Inspect(path_);
  EXPECT_EQ(raw.Files["x"], std::string(100, 'X'));
  EXPECT_EQ(raw.Files["y"], y);
}

TEST_F(CompoundFileTest, NoStaleBytesReachAReaderOrTheDisk) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "secret", std::string(3 * kPage, 'S'));
  WriteFile(*fs, "keep", "k");  // after it, so that its pages stay
  ASSERT_TRUE(fs->DeleteFile("secret"));  // its pages go to the free list, full of 'S'
  // A file grown by SetFileSize over those pages reads zeros.
  int32_t h = fs->FileCreate("grown");
  ASSERT_TRUE(fs->SetFileSize(h, 2 * kPage + 10));
  EXPECT_EQ(ReadAll(*fs, h), std::string(2 * kPage + 10, '\0'));
  fs->FileClose(h);
  // Cut and grown again inside one page: the cut bytes come back as zeros.
  h = fs->FileCreate("cut");
  ASSERT_EQ(fs->FileWrite(h, std::string(100, 'A').data(), 100, 0), 100);
  ASSERT_TRUE(fs->SetFileSize(h, 10));
  ASSERT_TRUE(fs->SetFileSize(h, 100));
  EXPECT_EQ(ReadAll(*fs, h), std::string(10, 'A') + std::string(90, '\0'));
  fs->FileClose(h);
  // A short file on a reused page leaves zeros behind its end on disk.
  WriteFile(*fs, "short", "tiny");
  fs->Close();
  const Bytes raw = ReadRaw(path_);
  const std::string secret(64, 'S');  // entry times may hold a stray 'S'
  EXPECT_EQ(std::search(raw.begin(), raw.end(), secret.begin(), secret.end()), raw.end());
  TRawContainer image(raw);
  EXPECT_EQ(image.Files["grown"], std::string(2 * kPage + 10, '\0'));
}

TEST_F(CompoundFileTest, RenameRefusesExistingNamesAndLongNames) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "a.dat", "a");
  WriteFile(*fs, "b.dat", "b");
  ASSERT_TRUE(fs->CreateDir("sub"));
  WriteFile(*fs, "sub\\c.dat", "c");

  struct Case {
    const char* from;
    std::string to;
    bool ok;
    int32_t error;
  };
  const Case cases[] = {
      {"a.dat", "b.dat", false, 183},
      {"a.dat", "B.DAT", false, 183},
      {"a.dat", std::string(80, 'n'), false, 206},
      {"a.dat", "sub\\a.dat", false, 1},
      {"missing", "x", false, 2},
      {"a.dat", "A.dat", true, 0},  // a new case of its own name
      {"A.dat", std::string(79, 'n'), true, 0},
      {"sub\\c.dat", "SUB\\d.dat", true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs->RenameFile(c.from, c.to), c.ok) << c.from << " -> " << c.to;
    EXPECT_EQ(fs->GetLastError(), c.error) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(ReadFile(*fs, "b.dat"), "b");
  EXPECT_EQ(ReadFile(*fs, std::string(79, 'n')), "a");
  EXPECT_EQ(ReadFile(*fs, "sub\\d.dat"), "c");
  // Long names are refused, not cut.
  EXPECT_EQ(fs->FileCreate(std::string(80, 'x')), -1);
  EXPECT_EQ(fs->GetLastError(), 206);
  EXPECT_FALSE(fs->CreateDir(std::string(80, 'x')));
  EXPECT_EQ(fs->GetLastError(), 206);
  const int32_t h = fs->FileOpen("b.dat", 0);
  EXPECT_FALSE(fs->RenameFile("b.dat", "e.dat"));  // open
  EXPECT_EQ(fs->GetLastError(), 32);
  fs->FileClose(h);
}

TEST_F(CompoundFileTest, ExclusiveOpenKeepsOthersOut) {
  auto fs = OpenContainer(path_, true, false, true);
  EXPECT_EQ(platform::FileOpen(path_, platform::kOpenRead | platform::kShareDenyNone), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorSharingViolation);
  EXPECT_THROW(OpenContainer(path_), EInOutError);         // another session
  EXPECT_THROW(OpenContainer(path_, false), EInOutError);  // another handle
  WriteFile(*fs, "x", "exclusive");
  fs->Close();
  auto other = OpenContainer(path_);
  EXPECT_EQ(ReadFile(*other, "x"), "exclusive");
  EXPECT_THROW(OpenContainer(path_, true, false, true), EInOutError);  // cannot be exclusive now
}

TEST_F(CompoundFileTest, SecondOpenerKeepsItsOwnFlags) {
  auto writer = OpenContainer(path_);
  WriteFile(*writer, "x", "1");
  auto reader = OpenContainer(path_, true, true);
  EXPECT_EQ(reader->Container(), writer->Container());
  const int32_t h = reader->FileOpen("x", 0);
  ASSERT_GE(h, 32);
  EXPECT_THROW(reader->FileWrite(h, "2", 1, 0), EInOutError);
  EXPECT_THROW(reader->LockRange(h, true, 0, 1), EInOutError);
  EXPECT_THROW(reader->FileCreate("y"), EInOutError);
  EXPECT_THROW(reader->DeleteFile("x"), EInOutError);
  EXPECT_EQ(ReadAll(*reader, h), "1");
  reader->FileClose(h);
  WriteFile(*writer, "x", "2");
  EXPECT_EQ(ReadFile(*reader, "x"), "2");
  reader->Close();
  writer->Close();

  // A container open only for reading cannot take a writer.
  auto readOnly = OpenContainer(path_, true, true);
  EXPECT_THROW(OpenContainer(path_), EInOutError);
  try {
    readOnly->CreateDir("d");
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Compound file \"" + path_ + "\" not open for writing.");
  }
}

TEST_F(CompoundFileTest, ClientClosedInsideABracketReleasesMutexAndLock) {
  auto a = OpenContainer(path_);
  auto b = OpenContainer(path_);
  WriteFile(*a, "x", "data");
  const int32_t h = a->FileOpen("x", 0);
  ASSERT_TRUE(a->LockRange(h, true, 0, 1));
  ASSERT_TRUE(a->LockRange(h, false, 0, 1));
  a->Close();
  // The writer lock goes within a round of the lock thread; probe it from a
  // handle of our own (each handle's locks are its own).
  const platform::FileHandle probe = platform::FileOpen(path_, platform::kOpenReadWrite | platform::kShareDenyNone);
  ASSERT_NE(probe, platform::kInvalidHandle);
  bool free = false;
  for (int i = 0; i < 200 && !free; ++i) {
    free = platform::LockRange(probe, 768, 10);
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(free);
  if (free) platform::UnlockRange(probe, 768, 10);
  platform::FileClose(probe);
  // The mutex is free for another thread.
  std::string seen;
  std::thread other([&] { seen = ReadFile(*b, "x"); });
  other.join();
  EXPECT_EQ(seen, "data");
}

// True once the writer lock of the container at `path` can be taken from a
// handle of our own (each handle's locks are its own), within about 2 s.
bool WriterLockFreeSoon(const std::string& path) {
  const platform::FileHandle probe = platform::FileOpen(path, platform::kOpenReadWrite | platform::kShareDenyNone);
  if (probe == platform::kInvalidHandle) return false;
  bool free = false;
  for (int i = 0; i < 200 && !free; ++i) {
    free = platform::LockRange(probe, 768, 10);
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (free) platform::UnlockRange(probe, 768, 10);
  platform::FileClose(probe);
  return free;
}

// True once no container has a round due, within about 2 s: the round that
// drops a lock forgets the container just after.
bool NoRoundDueSoon() {
  for (int i = 0; i < 200; ++i) {
    if (TvrCompoundFileThread::Instance().DueCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(CompoundFileTest, ThreadSleepsWhileNoContainerHoldsALock) {
  TvrCompoundFileThread& thread = TvrCompoundFileThread::Instance();
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "x", "data");
  ASSERT_TRUE(WriterLockFreeSoon(path_));
  // Idle: no round is due, and the thread does not wake.
  ASSERT_TRUE(NoRoundDueSoon());
  const uint64_t idle = thread.Wakeups();
  platform::SleepMs(500);
  EXPECT_EQ(thread.Wakeups(), idle);

  // A read takes the reader lock: the thread wakes for it and drops it.
  EXPECT_EQ(ReadFile(*fs, "x"), "data");
  ASSERT_TRUE(WriterLockFreeSoon(path_));
  ASSERT_TRUE(NoRoundDueSoon());
  const uint64_t afterRead = thread.Wakeups();
  EXPECT_GT(afterRead, idle);
  platform::SleepMs(500);
  EXPECT_EQ(thread.Wakeups(), afterRead);
  fs->Close();
}

TEST_F(CompoundFileTest, OneThreadServesEveryContainerAndEveryReopen) {
  TvrCompoundFileThread& thread = TvrCompoundFileThread::Instance();
  const std::string otherPath = dir_.File("other.qlbd");
  ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(otherPath));
  const uint64_t before = thread.Starts();
  auto a = OpenContainer(path_);
  auto b = OpenContainer(otherPath);
  WriteFile(*a, "x", "a");
  WriteFile(*b, "x", "b");
  // Both containers' locks go, by the one thread (started here unless an
  // earlier test left it running).
  EXPECT_TRUE(WriterLockFreeSoon(path_));
  EXPECT_TRUE(WriterLockFreeSoon(otherPath));
  const uint64_t starts = thread.Starts();
  EXPECT_LE(starts, before + 1);
  b->Close();
  for (int round = 0; round < 20; ++round) {
    a->Close();
    a = OpenContainer(path_);
    EXPECT_EQ(ReadFile(*a, "x"), "a");
  }
  EXPECT_TRUE(WriterLockFreeSoon(path_));
  EXPECT_EQ(thread.Starts(), starts);
  a->Close();
  EXPECT_TRUE(NoRoundDueSoon());
}

TEST_F(CompoundFileTest, ForkedChildHasAThreadOfItsOwn) {
  // The parent's thread has run before the fork; the child starts its own.
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "x", "data");
    ASSERT_TRUE(WriterLockFreeSoon(path_));
    fs->Close();
  }
  testing::Pipe toParent;
  testing::Pipe toChild;
  testing::Child child([&] {
    auto fs = OpenContainer(path_);
    const int32_t h = fs->FileOpen("x", 0);
    char c = 0;
    if (h < 0 || fs->FileRead(h, &c, 1, 0) != 1 || c != 'd') return 1;
    // The reader lock outlasts the read while the file is open: only a
    // round drops it.
    toParent.Send('r');
    if (toChild.Receive() != 'c') return 2;
    fs->FileClose(h);
    fs->Close();
    return TvrCompoundFileThread::Instance().Starts() == 1 ? 0 : 3;
  });
  ASSERT_EQ(toParent.Receive(), 'r');
  // The child's own thread drops its lock while the child keeps the file open.
  EXPECT_TRUE(WriterLockFreeSoon(path_));
  toChild.Send('c');
  EXPECT_EQ(child.Wait(), 0);
  // And the parent's rounds go on after the fork.
  auto fs = OpenContainer(path_);
  const int32_t h = fs->FileOpen("x", 0);
  char c = 0;
  EXPECT_EQ(fs->FileRead(h, &c, 1, 0), 1);
  EXPECT_TRUE(WriterLockFreeSoon(path_));
  fs->FileClose(h);
  fs->Close();
  EXPECT_TRUE(NoRoundDueSoon());
}

// True when a thread other than the caller can enter the container's mutex.
// The container's own thread holds it for short moments, hence the retries.
bool OtherThreadCanEnter(TvrCompoundFileImpl& container) {
  bool entered = false;
  std::thread other([&] {
    for (int i = 0; i < 200 && !entered; ++i) {
      if (container.TryEnter()) {
        entered = true;
        container.Leave();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  other.join();
  return entered;
}

// Lets the container drop its operating-system locks now rather than in a
// round of its thread.
void DropLocks(TvrCompoundFileImpl& container) {
  TvrCompoundFileHold hold(container);
  container.ReleaseUnneededLocks();
  EXPECT_EQ(container.LockState(), TvrCompoundFileImpl::kUnlocked);
}

// Writes a u32 of the header as another process would.
void PutHeaderWord(const std::string& path, int64_t offset, uint32_t value) {
  const platform::FileHandle f = platform::FileOpen(path, platform::kOpenReadWrite | platform::kShareDenyNone);
  ASSERT_NE(f, platform::kInvalidHandle);
  uint8_t b[4];
  TvrMemory::PutUInt32(b, 0, value);
  EXPECT_EQ(platform::FileWrite(f, b, 4, offset), 4);
  platform::FileClose(f);
}

TEST_F(CompoundFileTest, BytesWrittenAgainAsTheyAreWriteNothingAndLeaveTheCounter) {
  const std::string data = Pattern(3 * kPage + 100, 7);
  auto fs = OpenContainer(path_);
  TvrCompoundFileImpl& container = *fs->Container();
  WriteFile(*fs, "x", data);
  const int32_t h = fs->FileOpen("x", 0);
  ASSERT_GE(h, 32);
  DropLocks(container);
  const uint32_t counter = TvrMemory::GetUInt32(ReadRaw(path_).data(), 24);
  const Bytes journalBefore = ReadRaw(path_ + "-journal");
  int pageWrites = 0;
  container.SetOnPageWrite([&](int32_t) { ++pageWrites; });
  struct Case {
    const char* name;
    int64_t offset;
    int64_t count;
  };
  // A run of whole pages, one whole page, a part of a page.
  for (const Case& k : {Case{"run", 0, 2 * kPage}, Case{"page", 2 * kPage, kPage}, Case{"part", 10, 50}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(fs->FileWrite(h, data.data() + k.offset, k.count, k.offset), k.count);
    DropLocks(container);
    EXPECT_EQ(pageWrites, 0);
    EXPECT_EQ(TvrMemory::GetUInt32(ReadRaw(path_).data(), 24), counter);
    // Nothing was journaled: the journal kept from the units before is as they left it.
    EXPECT_FALSE(TvrJournal::IsHot(path_ + "-journal"));
    EXPECT_EQ(ReadRaw(path_ + "-journal"), journalBefore);
  }
  // Other bytes are written, and other processes learn of them by the counter.
  const std::string other = Pattern(kPage, 8);
  EXPECT_EQ(fs->FileWrite(h, other.data(), kPage, kPage), kPage);
  DropLocks(container);
  EXPECT_GT(pageWrites, 0);
  EXPECT_EQ(TvrMemory::GetUInt32(ReadRaw(path_).data(), 24), counter + 1);
  container.SetOnPageWrite(nullptr);
  fs->FileClose(h);
  fs->Close();
  EXPECT_EQ(Inspect(path_).Files["x"], data.substr(0, kPage) + other + data.substr(2 * kPage));
}

TEST_F(CompoundFileTest, DamageFoundWhileABracketBeginsLeavesTheMutex) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case& k : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(path_);
    ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(path_));
    auto fs = OpenContainer(path_);
    TvrCompoundFileImpl& container = *fs->Container();
    WriteFile(*fs, "x", "data");
    const int32_t h = fs->FileOpen("x", 0);
    ASSERT_GE(h, 32);
    DropLocks(container);
    const uint32_t counter = TvrMemory::GetUInt32(ReadRaw(path_).data(), 24);
    // Another process has left a wrong magic number (bytes 0..3) and a new
    // change counter (bytes 24..27): the bracket re-reads the header and
    // raises inside the mutex.
    PutHeaderWord(path_, 0, 0x12345678u);
    PutHeaderWord(path_, 24, counter + 1);
    char byte = 0;
    if (k.write) {
      EXPECT_THROW(fs->FileWrite(h, "y", 1, 0), EvrCompoundFileError);
    } else {
      EXPECT_THROW(fs->FileRead(h, &byte, 1, 0), EvrCompoundFileError);
    }
    EXPECT_TRUE(OtherThreadCanEnter(container));

    // Mended, with yet another counter, the header is read again and the
    // container goes on, from another thread too.
    DropLocks(container);
    PutHeaderWord(path_, 0, 0x39E47581u);
    PutHeaderWord(path_, 24, counter + 2);
    int64_t written = 0;
    std::thread other([&] { written = fs->FileWrite(h, "after", 5, 0); });
    other.join();
    EXPECT_EQ(written, 5);
    EXPECT_EQ(ReadAll(*fs, h), "after");
    fs->FileClose(h);
    EXPECT_NO_THROW(fs->Close());
    EXPECT_EQ(Inspect(path_).Files["x"], "after");
  }
}

TEST_F(CompoundFileTest, AllocationFailureInsideTheMutexLeavesIt) {
  auto fs = OpenContainer(path_);
  TvrCompoundFileImpl& container = *fs->Container();
  // The table of clients has ten slots, the session holds the first; the
  // eleventh client makes it grow, and that allocation fails.
  std::vector<int32_t> clients;
  for (int32_t i = 2; i <= 10; ++i) {
    clients.push_back(container.AllocClient());
    ASSERT_EQ(clients.back(), i);
  }
  gFailNextAllocation = true;
  EXPECT_THROW(container.AllocClient(), std::bad_alloc);
  gFailNextAllocation = false;
  EXPECT_TRUE(OtherThreadCanEnter(container));

  clients.push_back(container.AllocClient());
  EXPECT_EQ(clients.back(), 11);
  for (int32_t client : clients) EXPECT_FALSE(container.FreeClient(client));
  WriteFile(*fs, "x", "data");
  EXPECT_EQ(ReadFile(*fs, "x"), "data");
  EXPECT_NO_THROW(fs->Close());
}

// ---------------------------------------------------------------------------
// Interface

TEST_F(CompoundFileTest, WritesOnlyAtOrBeforeTheEnd) {
  auto fs = OpenContainer(path_);
  const int32_t h = fs->FileCreate("f");
  EXPECT_EQ(fs->FileWrite(h, "abc", 3, 1), 0);  // beyond the end
  EXPECT_EQ(fs->FileSize(h), 0);
  EXPECT_EQ(fs->FileWrite(h, "abc", 3, 0), 3);
  EXPECT_EQ(fs->FileWrite(h, "de", 2, 3), 2);   // exactly at the end
  EXPECT_EQ(fs->FileWrite(h, "X", 1, 1), 1);
  EXPECT_EQ(fs->FileWrite(h, "X", 1, -1), 0);
  EXPECT_EQ(ReadAll(*fs, h), "aXcde");
  char buf[10];
  EXPECT_EQ(fs->FileRead(h, buf, 10, 3), 2);
  EXPECT_EQ(fs->FileRead(h, buf, 10, 9), 0);
  EXPECT_EQ(fs->FileRead(h, buf, 10, -1), 0);
  // A size that is a multiple of the page: the next append takes a new page.
  ASSERT_TRUE(fs->SetFileSize(h, kPage));
  EXPECT_EQ(fs->FileRead(h, buf, 10, kPage), 0);
  EXPECT_EQ(fs->FileWrite(h, "Z", 1, kPage), 1);
  EXPECT_EQ(fs->FileSize(h), kPage + 1);
  fs->FileClose(h);
  EXPECT_EQ(ReadFile(*fs, "f").substr(0, 5), "aXcde");
}

TEST_F(CompoundFileTest, ReadsJoinPagesInMemoryWithPagesOnDisk) {
  std::string data = Pattern(10 * kPage, 6);
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "f", data);
  const int32_t h = fs->FileOpen("f", 0);
  ASSERT_TRUE(fs->LockRange(h, true, 0, 1));  // changes stay in memory
  for (int64_t at : {3 * kPage + 5, 7 * kPage}) {
    ASSERT_EQ(fs->FileWrite(h, "changed", 7, at), 7);
    data.replace(static_cast<size_t>(at), 7, "changed");
  }
  EXPECT_EQ(ReadAll(*fs, h), data);
  std::string piece(5 * kPage, '\0');
  ASSERT_EQ(fs->FileRead(h, piece.data(), 5 * kPage, 2 * kPage + 1), 5 * kPage);
  EXPECT_EQ(piece, data.substr(2 * kPage + 1, 5 * kPage));
  ASSERT_TRUE(fs->UnlockRange(h, true, 0, 1));
  fs->FileClose(h);
  fs->Close();
  EXPECT_EQ(Inspect(path_).Files["f"], data);
}

TEST_F(CompoundFileTest, LastHandleClosedDuringAWriteKeepsTheChanges) {
  auto a = OpenContainer(path_);
  auto b = OpenContainer(path_);
  WriteFile(*a, "lock", "");
  const int32_t hb = b->FileCreate("f");
  ASSERT_EQ(b->FileWrite(hb, "kept", 4, 0), 4);
  // Another session takes the write before the lock thread has written b's
  // page (the thread runs every 50 ms; should it come first, nothing is at
  // stake and the test passes anyway).
  const int32_t ha = a->FileOpen("lock", 0);
  ASSERT_TRUE(a->LockRange(ha, true, 0, 1));
  b->FileClose(hb);  // the object goes; its page must not
  ASSERT_TRUE(a->UnlockRange(ha, true, 0, 1));
  a->Close();
  b->Close();
  EXPECT_EQ(Inspect(path_).Files["f"], "kept");
}

TEST_F(CompoundFileTest, InvalidHandlesAndClosedContainer) {
  auto fs = OpenContainer(path_);
  char c;
  for (int32_t h : {-1, 0, 31, 32, 33}) {
    EXPECT_EQ(fs->FileRead(h, &c, 1, 0), -1);
    EXPECT_EQ(fs->GetLastError(), 6);
    EXPECT_EQ(fs->FileSize(h), -1);
    EXPECT_TRUE(fs->IsEof(h, 0));
    EXPECT_FALSE(fs->LockRange(h, false, 0, 1));
  }
  const int32_t h = fs->FileCreate("f");
  EXPECT_EQ(h, 32);
  fs->FileClose(h);
  EXPECT_EQ(fs->FileRead(h, &c, 1, 0), -1);  // handles are not reused
  EXPECT_EQ(fs->FileCreate("g"), 33);
  EXPECT_EQ(fs->GetBlockSize(), 8192);
  EXPECT_THROW(fs->Container()->EndRead(fs->ClientId()), EvrCompoundFileError);
  fs->Close();
  try {
    fs->FileOpen("f", 0);
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Compound file \"" + path_ + "\" not open.");
  }
}

// FileExists looks the entry up without a search: it must answer as a
// search of the name does, in a directory longer than one read of entries.
TEST_F(CompoundFileTest, FileExistsAnswersAsASearchOfTheName) {
  auto fs = OpenContainer(path_);
  ASSERT_TRUE(fs->CreateDir("d"));
  ASSERT_TRUE(fs->CreateDir("d\\sub"));
  for (int i = 0; i < 70; ++i) WriteFile(*fs, "d\\f" + std::to_string(i) + ".dat", "x");
  ASSERT_TRUE(fs->DeleteFile("d\\f3.dat"));  // a free entry in the middle
  WriteFile(*fs, "top.dat", "t");
  const std::string names[] = {"top.dat", "TOP.DAT", "d\\f0.dat", "d\\F33.DAT", "d\\f69.dat", "d\\f70.dat",
                               "d\\f3.dat", "d", "d\\sub", "d\\SUB", "sub", "no\\f0.dat", "d\\sub\\x",
                               "d\\*", "d\\*.dat", "*", "d\\", std::string(90, 'a'), "\\top.dat", "d\\\\f1.dat"};
  for (const std::string& name : names) {
    EXPECT_EQ(fs->FileExists(name), fs->TvrFileSystem::FileExists(name)) << name;
  }
  EXPECT_TRUE(fs->FileExists("d\\F33.DAT"));
  EXPECT_TRUE(fs->FileExists("d\\f69.dat"));
  EXPECT_FALSE(fs->FileExists("d\\f3.dat"));
  EXPECT_FALSE(fs->FileExists("d\\sub"));
}

TEST_F(CompoundFileTest, DirectoriesAndSearches) {
  auto fs = OpenContainer(path_);
  ASSERT_TRUE(fs->CreateDir("d"));
  EXPECT_FALSE(fs->CreateDir("D"));
  EXPECT_EQ(fs->GetLastError(), 183);
  EXPECT_FALSE(fs->CreateDir("no\\e"));
  EXPECT_EQ(fs->GetLastError(), 3);
  ASSERT_TRUE(fs->CreateDir("d\\e\\"));
  WriteFile(*fs, "d\\one.dat", "1");
  WriteFile(*fs, "d\\two.txt", "22");
  EXPECT_EQ(fs->FileCreate("no\\x"), -1);
  EXPECT_EQ(fs->GetLastError(), 3);

  // "*" and an extension still match every used entry.
  EXPECT_EQ(List(*fs, "d\\*.dat"), (std::vector<std::string>{"e", "one.dat", "two.txt"}));
  EXPECT_EQ(List(*fs, "d\\TWO.TXT"), std::vector<std::string>{"two.txt"});
  TvrSearchRec rec;
  EXPECT_FALSE(fs->FindFirst("d\\none", 0, rec));
  EXPECT_EQ(fs->GetLastError(), 2);
  EXPECT_FALSE(fs->FindFirst("zz\\*", 0, rec));
  EXPECT_EQ(fs->GetLastError(), 3);
  ASSERT_TRUE(fs->FindFirst("\\", 16, rec));
  EXPECT_EQ(rec.Attr, 16u);
  EXPECT_EQ(rec.Size, kEntry);
  EXPECT_FALSE(fs->FindNext(rec));
  fs->FindClose(rec);
  ASSERT_TRUE(fs->FindFirst("d", 0, rec));
  EXPECT_EQ(rec.Attr, 16u);
  fs->FindClose(rec);

  EXPECT_TRUE(fs->FileExists("d\\one.dat"));
  EXPECT_FALSE(fs->FileExists("d"));
  EXPECT_FALSE(fs->FileExists("d\\three"));
  EXPECT_EQ(fs->FileOpen("d", 0), -1);
  EXPECT_EQ(fs->GetLastError(), 2);

  EXPECT_FALSE(fs->RemoveDir("d"));  // not empty
  EXPECT_EQ(fs->GetLastError(), 2);
  EXPECT_FALSE(fs->RemoveDir("\\"));
  EXPECT_FALSE(fs->DeleteFile("d"));  // a directory is no file
  EXPECT_EQ(fs->GetLastError(), 5);
  EXPECT_EQ(fs->FileCreate("d\\e"), -1);
  EXPECT_EQ(fs->GetLastError(), 5);
  ASSERT_TRUE(fs->RemoveDir("d\\e\\"));
  ASSERT_TRUE(fs->DeleteFile("d\\one.dat"));
  ASSERT_TRUE(fs->DeleteFile("d\\two.txt"));
  EXPECT_FALSE(fs->DeleteFile("d\\two.txt"));
  EXPECT_EQ(fs->GetLastError(), 2);
  ASSERT_TRUE(fs->RemoveDir("d"));
  EXPECT_TRUE(List(*fs, "*").empty());
  EXPECT_THROW(fs->FindFirst("C:\\x", 0, rec), EInOutError);

  std::string full;
  fs->ExpandFileName("x.dat", full);
  EXPECT_EQ(full, "\\x.dat");
  fs->ExpandFileName("d\\x.dat", full);
  EXPECT_EQ(full, "d\\x.dat");
  fs->Close();
  TRawContainer raw = Inspect(path_);
  EXPECT_TRUE(raw.Dirs.empty());
}

TEST_F(CompoundFileTest, CreateEmptiesAClosedFileAndRefusesAnOpenOne) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "f", std::string(20000, 'f'));
  int32_t h = fs->FileCreate("F");
  ASSERT_GE(h, 32);
  EXPECT_EQ(fs->FileSize(h), 0);
  EXPECT_EQ(fs->FileCreate("f"), -1);
  EXPECT_EQ(fs->GetLastError(), 32);
  EXPECT_FALSE(fs->DeleteFile("f"));
  EXPECT_EQ(fs->GetLastError(), 32);
  fs->FileClose(h);
  fs->Close();
  TRawContainer raw = Inspect(path_);
  EXPECT_EQ(raw.PageCount(), 2);  // its pages were the last ones
  EXPECT_EQ(raw.Files["f"], "");
}

TEST_F(CompoundFileTest, DeletingTheLastFileShortensAndAMiddleOneFrees) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "a", std::string(kPage * 2, 'a'));
  WriteFile(*fs, "b", std::string(kPage * 2, 'b'));
  fs->Close();
  EXPECT_EQ(Inspect(path_).PageCount(), 6);
  fs->Open();
  ASSERT_TRUE(fs->DeleteFile("a"));
  fs->Close();
  {
    TRawContainer raw = Inspect(path_);
    EXPECT_EQ(raw.PageCount(), 6);
    EXPECT_EQ(raw.FreeHead(), 2);
  }
  fs->Open();
  ASSERT_TRUE(fs->DeleteFile("b"));
  fs->Close();
  TRawContainer raw = Inspect(path_);
  EXPECT_EQ(raw.PageCount(), 2);
  EXPECT_EQ(raw.FreeHead(), -1);
}

TEST_F(CompoundFileTest, DamagedContainersAreRefused) {
  Bytes good = ReadRaw(path_);
  struct Case {
    const char* what;
    size_t at;
    int32_t value;
    const char* message;
  };
  const std::string p = path_;
  const Case cases[] = {
      {"magic", 0, 0x12345678, "is not a valid Nordvale Compound file."},
      {"version", 4, 2, "Do not support Nordvale Compound file version 2"},
      {"page count", 12, 1, "is not a valid Nordvale Compound file."},
      {"free head", 20, 9, "is not a valid Nordvale Compound file."},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    TvrMemory::PutInteger(b.data(), c.at, c.value);
    WriteRaw(path_, b);
    try {
      OpenContainer(path_);
      ADD_FAILURE() << c.what;
    } catch (const EInOutError& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
  EXPECT_THROW(OpenContainer(dir_.File("missing")), EInOutError);

  // A chain that runs in a circle is reported, not followed forever, and the
  // error names the check that found it.
  Bytes b(4 * kPage, 0);
  PutHeader(b, 4, kEntry, -1, 0);
  PutChainEntry(b, 0, -1);
  PutChainEntry(b, 1, -1);
  PutChainEntry(b, 2, 3);
  PutChainEntry(b, 3, 2);
  PutDirEntry(b, kPage, "loop", 0, 5 * kPage, 2);
  WriteRaw(path_, b);
  auto fs = OpenContainer(path_);
  std::string buf(5 * kPage, '\0');
  const int32_t h = fs->FileOpen("loop", 0);
  ASSERT_GE(h, 32);
  try {
    fs->FileRead(h, buf.data(), 5 * kPage, 0);
    ADD_FAILURE() << "a circular chain was read";
  } catch (const EvrCompoundFileError& e) {
    EXPECT_NE(e.Message().find("is damaged."), std::string::npos) << e.Message();
    EXPECT_NE(std::string_view(e.Where.file_name()).find("vrCompoundFile"), std::string_view::npos)
        << e.Where.file_name();
    EXPECT_GT(e.Where.line(), 0u);
    EXPECT_NE(std::string_view(e.Where.function_name()).find("AppendToChain"), std::string_view::npos)
        << e.Where.function_name();
  }
}

// How a use of a damaged container ends, run in a child process so that a
// use that never ends is killed by the child's alarm instead of hanging the
// tests: 0 when the container reported itself damaged, 1 when the use ended
// without an error, 2 on another error, -1 when the child had to be killed.
int UseOfDamagedContainer(const std::string& path, const std::function<void(TvrCompoundFileIntf&)>& use) {
  testing::Child child([&] {
    try {
      auto fs = OpenContainer(path);
      use(*fs);
      fs->Close();
    } catch (const EvrCompoundFileError& e) {
      return e.Message().find("is damaged.") != std::string::npos ? 0 : 2;
    } catch (...) {
      return 2;
    }
    return 1;
  });
  return child.Wait();
}

void AppendAndClose(TvrCompoundFileIntf& fs, const std::string& name) {
  const std::string text(300, 'x');
  int32_t h = fs.FileOpen(name, 0);
  if (h < 0) h = fs.FileCreate(name);
  fs.FileWrite(h, text.data(), static_cast<int64_t>(text.size()), fs.FileSize(h));
  fs.FileClose(h);
}

void ReadAll(TvrCompoundFileIntf& fs, const std::string& name) {
  const int32_t h = fs.FileOpen(name, 0);
  std::string buf(static_cast<size_t>(fs.FileSize(h)), '\0');
  fs.FileRead(h, buf.data(), static_cast<int64_t>(buf.size()), 0);
  fs.FileClose(h);
}

// An opener keeps the reader lock its open took, as a read bracket does: a
// writer in another process still gets the container while the opener does
// nothing, and the opener's next read finds what that writer wrote.
TEST_F(CompoundFileTest, AnOpenersKeptReaderLockGivesWayToAnotherProcesssWriter) {
  {
    auto fs = OpenContainer(path_);
    AppendAndClose(*fs, "a");
    fs->Close();
  }
  auto fs = OpenContainer(path_);
  testing::Child child([&] {
    try {
      // Not shared: the child's registry holds the parent's container.
      auto other = OpenContainer(path_, false);
      AppendAndClose(*other, "b");
      other->Close();
    } catch (...) {
      return 2;
    }
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);
  const int32_t h = fs->FileOpen("b", 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(fs->FileSize(h), 300);
  fs->FileClose(h);
  fs->Close();
}

TEST_F(CompoundFileTest, DamagedSizesAndChainsAreReportedNotFollowedForever) {
  // A real container with one file "a" of one page (page 2).
  {
    auto fs = OpenContainer(path_);
    AppendAndClose(*fs, "a");
    fs->Close();
  }
  const Bytes good = ReadRaw(path_);
  ASSERT_EQ(TvrMemory::GetInteger(good.data(), 12), 3);  // page count
  ASSERT_EQ(TvrMemory::GetInteger(good.data(), static_cast<size_t>(kPage + 105)), 2);  // "a" starts at page 2

  struct Case {
    const char* what;
    size_t at;  // the byte of the i32 or i64 field patched
    int64_t value;
    bool wide;
    std::function<void(TvrCompoundFileIntf&)> use;
  };
  const Case cases[] = {
      // Header offset 16: the root directory's size. Page 1 still starts it.
      {"root directory size 0", 16, 0, false, [](TvrCompoundFileIntf& fs) { AppendAndClose(fs, "b"); }},
      // Chain entry of page 2 (byte 1024 + 4 * 2) leads on to page 3, past
      // the page count; the size of "a" (set below) asks for that page.
      {"chain longer than the page count", 1024 + 8, 3, false, [](TvrCompoundFileIntf& fs) { ReadAll(fs, "a"); }},
      // Size field of "a": 0 while its chain holds page 2.
      {"file size shorter than its chain", static_cast<size_t>(kPage + 81), 0, true,
       [](TvrCompoundFileIntf& fs) { AppendAndClose(fs, "a"); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.wide) {
      TvrMemory::PutInt64(b.data(), c.at, c.value);
    } else {
      TvrMemory::PutInteger(b.data(), c.at, static_cast<int32_t>(c.value));
    }
    if (std::string(c.what) == "chain longer than the page count") {
      TvrMemory::PutInt64(b.data(), static_cast<size_t>(kPage + 81), 2 * kPage);
    }
    WriteRaw(path_, b);
    EXPECT_EQ(UseOfDamagedContainer(path_, c.use), 0) << c.what;
  }

  // A hand-built container whose file's page 2 leads to itself (chain entry
  // of page 2 = 2) and whose size asks for two pages.
  Bytes b(3 * kPage, 0);
  PutHeader(b, 3, kEntry, -1, 0);
  PutChainEntry(b, 0, -1);
  PutChainEntry(b, 1, -1);
  PutChainEntry(b, 2, 2);
  PutDirEntry(b, kPage, "self", 0, 2 * kPage, 2);
  WriteRaw(path_, b);
  EXPECT_EQ(UseOfDamagedContainer(path_, [](TvrCompoundFileIntf& fs) { ReadAll(fs, "self"); }), 0);
}

// ---------------------------------------------------------------------------
// Locking

TEST_F(CompoundFileTest, SessionsOfOneProcessExcludeEachOther) {
  auto a = OpenContainer(path_);
  auto b = OpenContainer(path_);
  WriteFile(*a, "x", "x");
  const int32_t ha = a->FileOpen("x", 0);
  const int32_t hb = b->FileOpen("x", 0);
  ASSERT_TRUE(a->LockRange(ha, true, 0, 1));
  char c;
  EXPECT_EQ(b->FileRead(hb, &c, 1, 0), -1);  // at once, without waiting
  EXPECT_EQ(b->GetLastError(), 32);
  EXPECT_FALSE(b->LockRange(hb, false, 0, 1));
  EXPECT_TRUE(a->LockRange(ha, true, 0, 1));  // nests
  ASSERT_TRUE(a->UnlockRange(ha, true, 0, 1));
  ASSERT_TRUE(a->UnlockRange(ha, true, 0, 1));
  EXPECT_EQ(b->FileRead(hb, &c, 1, 0), 1);
  ASSERT_TRUE(b->LockRange(hb, false, 0, 1));
  EXPECT_EQ(a->FileRead(ha, &c, 1, 0), 1);  // readers share
  EXPECT_EQ(a->FileWrite(ha, "y", 1, 0), -1);
  EXPECT_EQ(a->GetLastError(), 32);
  ASSERT_TRUE(b->UnlockRange(hb, false, 0, 1));
  EXPECT_EQ(a->FileWrite(ha, "y", 1, 0), 1);
  a->FileClose(ha);
  EXPECT_EQ(ReadAll(*b, hb), "y");
  EXPECT_THROW(b->UnlockRange(hb, true, 0, 1), EvrCompoundFileError);
}

// A session's second thread (its unlock thread flushing a table) writes
// through a handle while the first opens and closes others.
TEST_F(CompoundFileTest, OneSessionsHandlesServeTwoThreads) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "kept", "");
  const int32_t kept = fs->FileOpen("kept", 0);
  ASSERT_GE(kept, 0);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(fs->FileWrite(kept, &i, sizeof i, 0), int64_t{sizeof i});
  });
  for (int i = 0; i < 200; ++i) {
    const int32_t h = fs->FileCreate("f" + std::to_string(i % 4));
    ASSERT_GE(h, 0);
    fs->FileClose(h);
  }
  writer.join();
  int last = 0;
  EXPECT_EQ(fs->FileRead(kept, &last, sizeof last, 0), int64_t{sizeof last});
  EXPECT_EQ(last, 1999);
}

TEST_F(CompoundFileTest, ChangesOfAnotherHandleAreSeenAfterItsLockIsGone) {
  // Two unshared opens have a file handle and a lock area each, as two
  // processes would.
  auto a = OpenContainer(path_, false);
  auto b = OpenContainer(path_, false);
  ASSERT_NE(a->Container(), b->Container());
  WriteFile(*a, "x", std::string(kPage + 5, 'a'));
  EXPECT_EQ(ReadFile(*b, "x"), std::string(kPage + 5, 'a'));
  // Both share the file, as two processes writing it must.
  constexpr uint32_t kShared = platform::kOpenReadWrite | platform::kShareDenyNone;
  const int32_t ha = a->FileOpen("x", kShared);  // keeps its pages cached
  EXPECT_EQ(ReadAll(*a, ha), std::string(kPage + 5, 'a'));
  const int32_t hb = b->FileOpen("x", kShared);
  ASSERT_EQ(b->FileWrite(hb, std::string(kPage + 10, 'b').data(), kPage + 10, 0), kPage + 10);
  // a waits (in sleeps) until b's lock thread has written and let go.
  EXPECT_EQ(ReadAll(*a, ha), std::string(kPage + 10, 'b'));
  ASSERT_EQ(a->FileWrite(ha, "A", 1, 0), 1);
  EXPECT_EQ(ReadAll(*b, hb), "A" + std::string(kPage + 9, 'b'));
  a->Close();
  b->Close();
  EXPECT_EQ(Inspect(path_).Files["x"], "A" + std::string(kPage + 9, 'b'));
}

TEST_F(CompoundFileTest, LockAreaFullOfReadersKeepsOutTheEleventhAndWriters) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "x", "x");
  const int32_t h = fs->FileOpen("x", 0);
  std::vector<platform::FileHandle> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(platform::FileOpen(path_, platform::kOpenReadWrite | platform::kShareDenyNone));
    // The container's own reader lock goes with the next round of its thread.
    bool locked = false;
    for (int wait = 0; wait < 200 && !locked; ++wait) {
      locked = platform::LockRange(others.back(), 768 + i, 1);
      if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(locked);
  }
  char c;
  EXPECT_EQ(fs->FileRead(h, &c, 1, 0), -1);  // after 100 sleeps
  EXPECT_EQ(fs->GetLastError(), 32);
  platform::UnlockRange(others[4], 772, 1);
  EXPECT_EQ(fs->FileRead(h, &c, 1, 0), 1);  // a reader byte is free again
  EXPECT_FALSE(fs->LockRange(h, true, 0, 1));  // a writer needs all ten
  for (platform::FileHandle o : others) platform::FileClose(o);
  EXPECT_TRUE(fs->LockRange(h, true, 0, 1));
  EXPECT_TRUE(fs->UnlockRange(h, true, 0, 1));
}

// Two processes increment one counter under the writer lock and each writes a
// file of its own; both see every change of the other.
int RunSharer(const std::string& path, const std::string& own, int readFd, int writeFd, int rounds) {
  try {
    auto fs = OpenContainer(path);
    WriteFile(*fs, own, "written by " + own);
    const int32_t h = fs->FileOpen("counter", platform::kOpenReadWrite | platform::kShareDenyNone);
    if (h < 0) return 2;
    for (int i = 0; i < rounds; ++i) {
      int tries = 0;
      while (!fs->LockRange(h, true, 0, 1)) {
        if (++tries > 20) return 3;
      }
      uint8_t b[4];
      if (fs->FileRead(h, b, 4, 0) != 4) return 4;
      TvrMemory::PutUInt32(b, 0, TvrMemory::GetUInt32(b, 0) + 1);
      if (fs->FileWrite(h, b, 4, 0) != 4) return 5;
      fs->UnlockRange(h, true, 0, 1);
    }
    fs->FileClose(h);
    // Tell the other side we are done and wait for it.
    char token = 'd';
    if (::write(writeFd, &token, 1) != 1 || ::read(readFd, &token, 1) != 1) return 6;
    uint8_t b[4];
    const int32_t again = fs->FileOpen("counter", platform::kOpenReadWrite | platform::kShareDenyNone);
    if (fs->FileRead(again, b, 4, 0) != 4) return 7;
    if (TvrMemory::GetUInt32(b, 0) != static_cast<uint32_t>(2 * rounds)) return 8;
    fs->FileClose(again);
    const std::string other = own == "parent" ? "child" : "parent";
    if (ReadFile(*fs, other) != "written by " + other) return 9;
    fs->Close();
    return 0;
  } catch (...) {
    return 10;
  }
}

TEST_F(CompoundFileTest, TwoProcessesShareOneContainer) {
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "counter", std::string(4, '\0'));
  }
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  constexpr int kRounds = 25;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    ::_exit(RunSharer(path_, "child", toChild[0], toParent[1], kRounds));
  }
  const int result = RunSharer(path_, "parent", toParent[0], toChild[1], kRounds);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 3000 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  TRawContainer raw = Inspect(path_);
  EXPECT_EQ(TvrMemory::GetUInt32(raw.Files["counter"].data(), 0), static_cast<uint32_t>(2 * kRounds));
}

// A file one process holds open and another deletes: the entry and the
// pages go to the next file made, of another name or of the same. The
// handle left behind must reach neither: before, a write through it after
// the other process's change landed in whatever file then held its entry (a
// table's log written into another table's log, its size into that file's
// entry).
TEST_F(CompoundFileTest, HandleOfAFileAnotherProcessDeletedNeverReachesTheFileInItsEntry) {
  struct TCase {
    const char* Next;  // made by the other process after the delete
  };
  for (const TCase& c : {TCase{"B.tra"}, TCase{"A.tra"}}) {
    SCOPED_TRACE(c.Next);
    std::filesystem::remove(path_);
    ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(path_));
    const std::string table = Pattern(3 * kPage, 7);
    const std::string next = Pattern(20000, 8);
    {
      auto fs = OpenContainer(path_);
      WriteFile(*fs, "A.dat", table);
    }
    testing::Pipe toChild;
    testing::Pipe toParent;
    testing::Child child([&] {
      if (toChild.Receive() != 'd') return 1;
      auto fs = OpenContainer(path_);
      const bool deleted = fs->DeleteFile("A.tra");
      if (deleted) {
        const int32_t h = fs->FileCreate(c.Next);
        if (h < 32 || fs->FileWrite(h, next.data(), static_cast<int64_t>(next.size()), 0) !=
                          static_cast<int64_t>(next.size())) {
          return 2;
        }
        fs->FileClose(h);
      }
      fs->Close();
      toParent.Send(deleted ? 'k' : 'r');
      return 0;
    });
    auto fs = OpenContainer(path_);
    const int32_t log = fs->FileCreate("A.tra");
    ASSERT_GE(log, 32);
    const std::string first = Pattern(1000, 9);
    ASSERT_EQ(fs->FileWrite(log, first.data(), 1000, 0), 1000);
    toChild.Send('d');
    const char answer = toParent.Receive();
    ASSERT_TRUE(answer == 'k' || answer == 'r');
    ASSERT_EQ(child.Wait(), 0);
    const std::string more = Pattern(3000, 10);
    const int64_t written = fs->FileWrite(log, more.data(), 3000, 1000);
    const int64_t size = fs->FileSize(log);
    fs->FileClose(log);
    fs->Close();
    TRawContainer raw = Inspect(path_);  // every page used once
    EXPECT_TRUE(raw.Files["A.dat"] == table);
    if (answer == 'k') {
      // Deleted: the handle stands for nothing.
      EXPECT_EQ(written, -1);
      EXPECT_EQ(size, -1);
      EXPECT_TRUE(raw.Files[c.Next] == next) << "the other file was written through the handle";
      EXPECT_EQ(raw.Files.size(), 2u);
    } else {
      // The delete was refused while the file is open: it is still ours.
      EXPECT_EQ(written, 3000);
      EXPECT_TRUE(raw.Files["A.tra"] == first + more);
    }
  }
}

// Share modes inside a container mean across processes what they mean for
// operating-system files: a child holds a file open in one mode, the parent
// opens it in another, deletes, renames and recreates it; a holder that is
// killed leaves nothing held.
TEST_F(CompoundFileTest, ShareModesHoldAcrossProcesses) {
  using namespace platform;
  constexpr uint32_t kReadShared = kOpenRead | kShareDenyNone;
  constexpr uint32_t kWriteShared = kOpenReadWrite | kShareDenyNone;
  constexpr uint32_t kReadDenyWrite = kOpenRead | kShareDenyWrite;
  constexpr uint32_t kAlone = kOpenReadWrite | kShareExclusive;
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "t.dat", "table");
    WriteFile(*fs, "other", "x");
    fs->CreateDir("sub");
    WriteFile(*fs, "sub\\deep", "d");
  }
  struct Case {
    uint32_t Held;
    uint32_t Wanted;
    bool Opens;
  };
  const Case cases[] = {
      {kReadShared, kReadShared, true},     {kReadShared, kWriteShared, true},
      {kWriteShared, kReadDenyWrite, false}, {kReadDenyWrite, kReadShared, true},
      {kReadDenyWrite, kWriteShared, false}, {kReadShared, kAlone, false},
      {kAlone, kReadShared, false},         {kWriteShared, kAlone, false},
  };
  for (const char* name : {"t.dat", "sub\\deep"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " held " + std::to_string(c.Held) + " wanted " + std::to_string(c.Wanted));
      testing::Pipe held, done;
      testing::Child child([&] {
        auto fs = OpenContainer(path_);
        const int32_t h = fs->FileOpen(name, c.Held);
        held.Send(h > 0 ? 'h' : 'x');
        if (done.Receive() != 'd') return 2;
        fs->FileClose(h);
        fs->Close();
        return 0;
      });
      ASSERT_EQ(held.Receive(), 'h');
      auto fs = OpenContainer(path_);
      const int32_t h = fs->FileOpen(name, c.Wanted);
      EXPECT_EQ(h > 0, c.Opens);
      if (h > 0) {
        fs->FileClose(h);
      } else {
        EXPECT_EQ(fs->GetLastError(), kErrorSharingViolation);
      }
      // A file open elsewhere in any mode is neither deleted, renamed nor
      // made anew; another file is.
      EXPECT_FALSE(fs->DeleteFile(name));
      EXPECT_EQ(fs->GetLastError(), kErrorSharingViolation);
      EXPECT_FALSE(fs->RenameFile(name, std::string(name) + "2"));
      EXPECT_EQ(fs->FileCreate(name), -1);
      EXPECT_EQ(fs->GetLastError(), kErrorSharingViolation);
      const int32_t o = fs->FileOpen("other", kAlone);
      EXPECT_GT(o, 0);
      if (o > 0) fs->FileClose(o);
      done.Send('d');
      EXPECT_EQ(child.Wait(), 0);
      // Once the other process let go, the file is free again.
      const int32_t again = fs->FileOpen(name, kAlone);
      EXPECT_GT(again, 0);
      if (again > 0) fs->FileClose(again);
      fs->Close();
    }
  }
  // A holder that dies holds nothing.
  testing::Pipe held;
  testing::Child child([&] {
    auto fs = OpenContainer(path_);
    held.Send(fs->FileOpen("t.dat", kAlone) > 0 ? 'h' : 'x');
    platform::SleepMs(60000);
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'h');
  auto fs = OpenContainer(path_);
  EXPECT_EQ(fs->FileOpen("t.dat", kReadShared), -1);
  child.Kill();
  const int32_t h = fs->FileOpen("t.dat", kAlone);
  EXPECT_GT(h, 0);
  if (h > 0) fs->FileClose(h);
  EXPECT_TRUE(fs->RenameFile("t.dat", "u.dat"));
  EXPECT_TRUE(fs->DeleteFile("u.dat"));
}

// A writer killed at a random moment of a large write, many times over: each
// reopen rolls back its last unit and the file it was writing is deleted (as
// the layers above do with a file a dead writer left), and the pages it had
// taken, in units committed before the kill or in the one rolled back, are
// free again: every page is used once and the file stays within one write's
// size of where it started.
TEST_F(CompoundFileTest, PagesOfAKilledWriterAreUsedAgainAfterEveryReopen) {
  constexpr int64_t kChunk = 16 * kPage;
  constexpr int64_t kWorkBytes = 256 * kPage;
  constexpr int kRounds = 20;
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "keep", Pattern(40 * kPage + 7, 9));
  }
  const int64_t base = static_cast<int64_t>(ReadRaw(path_).size());
  std::mt19937 random(78);
  int64_t largest = base;
  int hot = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing::Pipe started;
    // Every other round the writer dies at a page write of its own, inside
    // a unit's commit; the others are killed at a random moment.
    const int dieAtWrite = round % 2 == 0 ? 1 + static_cast<int>(random() % 400) : 0;
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == dieAtWrite) ::kill(::getpid(), SIGKILL);
      });
      const std::string chunk = Pattern(static_cast<size_t>(kChunk), 100 + static_cast<uint32_t>(round));
      for (;;) {
        const int32_t h = fs->FileCreate("work");
        if (h < 32) return 2;
        // Units of a quarter of the file each, held as a transaction holds
        // them, some ended by the thread's rounds on the way.
        for (int64_t at = 0; at < kWorkBytes; at += kChunk) {
          if (at % (kWorkBytes / 4) == 0) {
            if (at > 0) fs->ReleaseUnit();
            fs->HoldUnit();
          }
          if (fs->FileWrite(h, chunk.data(), kChunk, at) != kChunk) return 3;
          if (at == kChunk) started.Send('s');
        }
        fs->ReleaseUnit();
        fs->FileClose(h);
        if (!fs->DeleteFile("work")) return 4;
      }
    });
    if (dieAtWrite > 0) {
      ASSERT_EQ(child.Wait(), -1) << "the writer was to die at page write " << dieAtWrite;
    } else {
      ASSERT_EQ(started.Receive(), 's');
      platform::SleepMs(static_cast<uint32_t>(random() % 60));
      child.Kill();
    }
    if (TvrJournal::IsHot(path_ + "-journal")) ++hot;
    {
      auto fs = OpenContainer(path_);
      EXPECT_EQ(ReadFile(*fs, "keep"), Pattern(40 * kPage + 7, 9));
      fs->Close();
      largest = std::max(largest, static_cast<int64_t>(ReadRaw(path_).size()));
      ASSERT_NO_THROW(Inspect(path_)) << "as the reopen left it";
      fs->Open();
      const std::vector<std::string> left = List(*fs, "*");
      if (std::find(left.begin(), left.end(), "work") != left.end()) {
        EXPECT_TRUE(fs->DeleteFile("work"));
      }
      EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"keep"}));
    }
    EXPECT_FALSE(platform::FileExists(path_ + "-journal") && TvrJournal::IsHot(path_ + "-journal"));
    const int64_t size = static_cast<int64_t>(ReadRaw(path_).size());
    ASSERT_NO_THROW(Inspect(path_));  // every page used once
    // Room for one write and the chain table's growth, not one per kill.
    EXPECT_LE(largest, base + kWorkBytes + 4 * kPage) << "size after the kill: " << largest;
    EXPECT_EQ(size, base) << "the pages of the deleted file are free";
  }
  // The kills inside a unit's commit left a journal, which the reopen rolled back.
  EXPECT_GE(hot, kRounds / 2);
}

// ---------------------------------------------------------------------------
// Atomic units

// One unit that changes, grows, shrinks and creates files: under a range lock
// of "a", so that it ends only with the unlock.
void ChangeEverything(TvrCompoundFileIntf& fs) {
  const int32_t a = fs.FileOpen("a", 0);
  ASSERT_GE(a, 32);
  ASSERT_TRUE(fs.LockRange(a, true, 0, 1));
  const std::string middle = Pattern(3000, 50);
  EXPECT_EQ(fs.FileWrite(a, middle.data(), 3000, 7000), 3000);
  const std::string tail = Pattern(2 * kPage, 51);
  EXPECT_EQ(fs.FileWrite(a, tail.data(), 2 * kPage, fs.FileSize(a)), 2 * kPage);
  EXPECT_TRUE(fs.DeleteFile("b"));
  WriteFile(fs, "c", Pattern(20000, 52));
  fs.UnlockRange(a, true, 0, 1);
  fs.FileClose(a);
}

class ContainerUnitTest : public CompoundFileTest {
 protected:
  void SetUp() override {
    CompoundFileTest::SetUp();
    {
      auto fs = OpenContainer(path_);
      WriteFile(*fs, "a", Pattern(3 * kPage + 100, 1));
      WriteFile(*fs, "b", Pattern(5 * kPage, 2));
      WriteFile(*fs, "z", Pattern(10, 3));  // keeps "b" from the end
    }
    before_ = ReadRaw(path_);
  }
  // A child that runs the unit and dies by _exit at its k-th page write;
  // 0 when the unit ended before that.
  int RunChildDyingAtWrite(int k) {
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      ChangeEverything(*fs);
      ::_exit(0);  // no close: what is committed must be in the file
      return 0;
    });
    return child.Wait();
  }
  void ExpectBeforeState() {
    {
      auto fs = OpenContainer(path_);
      EXPECT_EQ(ReadFile(*fs, "a"), Pattern(3 * kPage + 100, 1));
      EXPECT_EQ(ReadFile(*fs, "b"), Pattern(5 * kPage, 2));
      EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"a", "b", "z"}));
    }
    EXPECT_EQ(ReadRaw(path_), before_);
  }
  void ExpectAfterState() {
    std::string a = Pattern(3 * kPage + 100, 1);
    a.replace(7000, 3000, Pattern(3000, 50));
    a += Pattern(2 * kPage, 51);
    {
      auto fs = OpenContainer(path_);
      EXPECT_EQ(ReadFile(*fs, "a"), a);
      EXPECT_EQ(ReadFile(*fs, "c"), Pattern(20000, 52));
      EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"a", "c", "z"}));
    }
    TRawContainer raw = Inspect(path_);  // every page used once
    EXPECT_EQ(raw.Files["a"].size(), a.size());
  }
  Bytes before_;
};

TEST_F(ContainerUnitTest, WriterDyingAtAnyPageWriteLeavesTheStateBefore) {
  int died = 0;
  for (int k = 1;; ++k) {
    const int code = RunChildDyingAtWrite(k);
    ASSERT_TRUE(code == 7 || code == 0) << "page write " << k << ": exit " << code;
    if (code == 0) break;
    ++died;
    ExpectBeforeState();
    EXPECT_FALSE(platform::FileExists(path_ + "-journal")) << "page write " << k;
  }
  EXPECT_GE(died, 6) << "the unit writes pages of several files";
  ExpectAfterState();
}

TEST_F(ContainerUnitTest, WriterKilledAfterTheCommitKeepsTheUnit) {
  ASSERT_EQ(RunChildDyingAtWrite(0), 0);
  ExpectAfterState();
}

TEST_F(ContainerUnitTest, ReadOnlyOpenerRefusesAHotJournalUntilAWriterRollsItBack) {
  ASSERT_EQ(RunChildDyingAtWrite(4), 7);
  EXPECT_THROW(OpenContainer(path_, true, true), EInOutError);
  { auto fs = OpenContainer(path_); }
  auto reader = OpenContainer(path_, true, true);
  EXPECT_EQ(ReadFile(*reader, "b"), Pattern(5 * kPage, 2));
}

TEST_F(ContainerUnitTest, OpenReaderRollsBackWhatAnotherProcessLeft) {
  // This process has the container open from before the other one died.
  auto fs = OpenContainer(path_);
  EXPECT_EQ(ReadFile(*fs, "b"), Pattern(5 * kPage, 2));
  platform::SleepMs(3 * TvrCompoundFileThread::kIntervalMs);  // the lock is dropped
  ASSERT_EQ(RunChildDyingAtWrite(5), 7);
  EXPECT_EQ(ReadFile(*fs, "a"), Pattern(3 * kPage + 100, 1));
  EXPECT_EQ(ReadFile(*fs, "b"), Pattern(5 * kPage, 2));
  EXPECT_FALSE(platform::FileExists(path_ + "-journal"));
}

// A file made, closed and deleted inside a held unit (a transaction's log)
// leaves the unit open: a writer that dies before its release leaves every
// change of the unit undone, those made before the close too.
TEST_F(ContainerUnitTest, AFileClosedInsideAHeldUnitDoesNotEndIt) {
#if defined(__SANITIZE_THREAD__)
  // Slowed that much, the child pauses long enough for the container's round
  // to end its held unit, as it does for any writer that stops writing.
  GTEST_SKIP() << "the thread checker slows the child past the held unit's pause";
#endif
  testing::Child child([&] {
    auto fs = OpenContainer(path_);
    fs->HoldUnit();
    const int32_t a = fs->FileOpen("a", 0);
    const std::string middle = Pattern(3000, 70);
    if (fs->FileWrite(a, middle.data(), 3000, 7000) != 3000) return 1;
    fs->FileClose(a);
    WriteFile(*fs, "log", Pattern(kPage + 5, 71));
    if (!fs->DeleteFile("log")) return 2;
    WriteFile(*fs, "b", Pattern(kPage, 72));
    ::_exit(7);  // before the release
    return 0;
  });
  ASSERT_EQ(child.Wait(), 7);
  ExpectBeforeState();
}

// Writes "a" and "b" with the same seed in one unit.
void WriteBoth(TvrCompoundFileIntf& fs, uint32_t seed) {
  const int32_t a = fs.FileOpen("a", 0);
  ASSERT_GE(a, 32);
  ASSERT_TRUE(fs.LockRange(a, true, 0, 1));
  const std::string first = Pattern(2 * kPage + 50, seed);
  EXPECT_EQ(fs.FileWrite(a, first.data(), static_cast<int64_t>(first.size()), 0),
            static_cast<int64_t>(first.size()));
  WriteFile(fs, "b", Pattern(kPage + (seed % 3) * 1000, seed));
  fs.UnlockRange(a, true, 0, 1);
  fs.FileClose(a);
}

// The empty journal stays between units and is deleted by a close or a
// rollback under the writer lock, or made again by another writer: a writer
// whose kept journal no longer has the name journals at the name, so that
// its death halfway through the next unit is undone.
TEST_F(ContainerUnitTest, AWriterWhoseKeptJournalWasDeletedJournalsAgain) {
  const std::string journal = path_ + "-journal";
  int died = 0;
  for (int k = 1;; ++k) {
    testing::Pipe ready;
    testing::Pipe go;
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      WriteFile(*fs, "z", Pattern(10, 80));  // its unit keeps the journal
      ready.Send('r');
      if (go.Receive() != 'g') return 1;
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      ChangeEverything(*fs);
      ::_exit(0);
      return 0;
    });
    ASSERT_EQ(ready.Receive(), 'r');
    EXPECT_TRUE(platform::FileExists(journal));
    EXPECT_FALSE(TvrJournal::IsHot(journal));
    {
      auto fs = OpenContainer(path_);
      WriteFile(*fs, "z", Pattern(10, 3));
    }
    // Between the child's units: gone, or another empty file in its place
    // (unlinked from outside: the child's open handle makes the engine's
    // own deletion refuse).
    ASSERT_TRUE(std::filesystem::remove(journal));
    if (k % 2 == 0) std::ofstream(journal, std::ios::binary).flush();
    const Bytes saved = ReadRaw(path_);
    go.Send('g');
    const int code = child.Wait();
    ASSERT_TRUE(code == 7 || code == 0) << "page write " << k << ": exit " << code;
    if (code == 0) break;
    ++died;
    EXPECT_TRUE(TvrJournal::IsHot(journal)) << "page write " << k;
    {
      auto fs = OpenContainer(path_);
      EXPECT_EQ(ReadFile(*fs, "a"), Pattern(3 * kPage + 100, 1)) << "page write " << k;
      EXPECT_EQ(ReadFile(*fs, "b"), Pattern(5 * kPage, 2)) << "page write " << k;
      EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"a", "b", "z"})) << "page write " << k;
    }
    EXPECT_EQ(ReadRaw(path_), saved) << "page write " << k;
  }
  EXPECT_GE(died, 6);
  ExpectAfterState();
}

// Two writers keep the journal between their units and each closes and
// opens the container now and then (its close deletes the journal the other
// keeps); each is killed at a random moment. Every unit is whole after it.
TEST_F(ContainerUnitTest, WritersKilledAtRandomLeaveWholeUnitsWithTheirJournalKept) {
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "a", Pattern(2 * kPage + 50, 1));
    WriteFile(*fs, "b", Pattern(kPage + 1000, 1));
  }
  std::mt19937 random(74);
  for (uint32_t round = 0; round < 12; ++round) {
    auto writer = [&](uint32_t first) {
      return [&, first] {
        auto fs = OpenContainer(path_);
        for (uint32_t seed = first;; seed += 2) {
          WriteBoth(*fs, seed);
          if (seed % 5 == 0) {
            fs->Close();
            fs = OpenContainer(path_);
          }
        }
        return 0;
      };
    };
    testing::Child one(writer(1000 * (round + 1)));
    testing::Child two(writer(1000 * (round + 1) + 1));
    platform::SleepMs(30 + static_cast<int>(random() % 120));
    one.Kill();
    platform::SleepMs(static_cast<int>(random() % 20));
    two.Kill();
    auto fs = OpenContainer(path_);  // rolls back what a killed writer left
    const std::string a = ReadFile(*fs, "a");
    const std::string b = ReadFile(*fs, "b");
    ASSERT_EQ(a.size(), static_cast<size_t>(2 * kPage + 50)) << "round " << round;
    // The seed of the last whole unit: a writer's or, when both died before
    // their first, an earlier round's.
    uint32_t found = 0;
    for (uint32_t s = 1; s < 1000 * (round + 2) + 1000000 && found == 0; ++s) {
      if (Pattern(8, s) == a.substr(0, 8) && Pattern(a.size(), s) == a) found = s;
    }
    ASSERT_NE(found, 0u) << "round " << round << ": \"a\" holds no whole unit";
    EXPECT_EQ(b, Pattern(kPage + (found % 3) * 1000, found)) << "round " << round << ": \"b\" is of another unit";
    fs->Close();
    EXPECT_FALSE(platform::FileExists(path_ + "-journal") && TvrJournal::IsHot(path_ + "-journal"));
  }
}

TEST_F(ContainerUnitTest, FailedWriteRollsBackItsUnitAndTheContainerGoesOn) {
  auto fs = OpenContainer(path_);
  for (int k = 1; k <= 3; ++k) {
    int writes = 0;
    fs->Container()->SetOnPageWrite([&](int32_t) {
      if (++writes == k) throw EvrCompoundFileError("no room");
    });
    const int32_t a = fs->FileOpen("a", 0);
    const std::string tail = Pattern(kPage + 10, 60);
    EXPECT_THROW(fs->FileWrite(a, tail.data(), kPage + 10, 3 * kPage + 100), EvrCompoundFileError) << k;
    fs->Container()->SetOnPageWrite(nullptr);
    EXPECT_EQ(ReadAll(*fs, a), Pattern(3 * kPage + 100, 1)) << k;
    fs->FileClose(a);
  }
  WriteFile(*fs, "d", "later");
  fs->Close();
  TRawContainer raw = Inspect(path_);
  EXPECT_EQ(raw.Files["d"], "later");
  EXPECT_EQ(raw.Files["a"].size(), static_cast<size_t>(3 * kPage + 100));
}

// A unit whose commit fails keeps the writer lock with its rollback's raised
// counter waiting to be written; when that cannot be written either, the lock
// goes without it and the next lock reads the container as last committed.
TEST_F(ContainerUnitTest, LockDroppedAfterTwoFailedCommitsReadsTheLastCommittedState) {
  auto fs = OpenContainer(path_);
  TvrCompoundFileImpl& container = *fs->Container();
  container.SetOnPageWrite([](int32_t) { throw EvrCompoundFileError("no room"); });
  const int32_t a = fs->FileOpen("a", 0);
  const std::string tail = Pattern(kPage, 60);
  EXPECT_THROW(fs->FileWrite(a, tail.data(), kPage, 0), EvrCompoundFileError);
  {
    TvrCompoundFileHold hold(container);
    // The thread's round may have failed already and dropped the lock.
    try {
      container.ReleaseUnneededLocks();
    } catch (const EvrCompoundFileError&) {
    }
    container.SetOnPageWrite(nullptr);
  }
  EXPECT_EQ(ReadAll(*fs, a), Pattern(3 * kPage + 100, 1));
  EXPECT_EQ(fs->FileWrite(a, tail.data(), kPage, 0), kPage);
  fs->FileClose(a);
  try {
    fs->Close();  // reports the thread's failure when its round met it
  } catch (const EvrCompoundFileError&) {
  }
  std::string a2 = Pattern(3 * kPage + 100, 1);
  a2.replace(0, kPage, tail);
  EXPECT_EQ(Inspect(path_).Files["a"], a2);
}

// Whole pages written side by side (a run of tiles) and a file grown by
// several pages go to the container a run at a time; a writer that dies at
// any of their page writes still leaves the state before the unit.
class ContainerRunTest : public CompoundFileTest {
 protected:
  void SetUp() override {
    CompoundFileTest::SetUp();
    {
      auto fs = OpenContainer(path_);
      WriteFile(*fs, "a", Pattern(6 * kPage, 1));
      WriteFile(*fs, "z", Pattern(10, 3));
    }
    before_ = ReadRaw(path_);
  }
  static void ChangeInRuns(TvrCompoundFileIntf& fs) {
    const int32_t a = fs.FileOpen("a", 0);
    ASSERT_GE(a, 32);
    ASSERT_TRUE(fs.LockRange(a, true, 0, 1));
    const std::string run = Pattern(4 * kPage, 70);
    EXPECT_EQ(fs.FileWrite(a, run.data(), 4 * kPage, kPage), 4 * kPage);
    const int32_t n = fs.FileCreate("n");
    ASSERT_GE(n, 32);
    EXPECT_TRUE(fs.SetFileSize(n, 5 * kPage));
    fs.FileClose(n);
    fs.UnlockRange(a, true, 0, 1);
    fs.FileClose(a);
  }
  static std::string ChangedA() {
    std::string a = Pattern(6 * kPage, 1);
    a.replace(kPage, 4 * kPage, Pattern(4 * kPage, 70));
    return a;
  }
  int RunChildDyingAtWrite(int k) {
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      ChangeInRuns(*fs);
      ::_exit(0);
      return 0;
    });
    return child.Wait();
  }
  Bytes before_;
};

TEST_F(ContainerRunTest, WriterDyingAtAnyPageWriteOfARunLeavesTheStateBefore) {
  int died = 0;
  for (int k = 1;; ++k) {
    const int code = RunChildDyingAtWrite(k);
    ASSERT_TRUE(code == 7 || code == 0) << "page write " << k << ": exit " << code;
    if (code == 0) break;
    ++died;
    {
      auto fs = OpenContainer(path_);
      EXPECT_EQ(ReadFile(*fs, "a"), Pattern(6 * kPage, 1)) << "page write " << k;
      EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"a", "z"})) << "page write " << k;
    }
    EXPECT_EQ(ReadRaw(path_), before_) << "page write " << k;
  }
  EXPECT_GE(died, 9) << "four pages overwritten and five new ones";
  auto fs = OpenContainer(path_);
  EXPECT_EQ(ReadFile(*fs, "a"), ChangedA());
  EXPECT_EQ(ReadFile(*fs, "n"), std::string(5 * kPage, '\0'));
  EXPECT_EQ(ReadFile(*fs, "z"), Pattern(10, 3));
}

TEST_F(ContainerRunTest, FailedRunWriteRollsBackAndARunReadsBackAfterward) {
  auto fs = OpenContainer(path_);
  int writes = 0;
  fs->Container()->SetOnPageWrite([&](int32_t) {
    if (++writes == 3) throw EvrCompoundFileError("no room");
  });
  const int32_t a = fs->FileOpen("a", 0);
  const std::string run = Pattern(4 * kPage, 70);
  EXPECT_THROW(fs->FileWrite(a, run.data(), 4 * kPage, kPage), EvrCompoundFileError);
  fs->Container()->SetOnPageWrite(nullptr);
  EXPECT_EQ(ReadAll(*fs, a), Pattern(6 * kPage, 1));
  EXPECT_EQ(fs->FileWrite(a, run.data(), 4 * kPage, kPage), 4 * kPage);
  EXPECT_EQ(ReadAll(*fs, a), ChangedA());
  fs->FileClose(a);
  fs->Close();
  EXPECT_EQ(Inspect(path_).Files["a"], ChangedA());
}

// The page cache closes a storage whose last unit fails at the close (the
// tile cannot be written, and the header the rollback changed cannot be
// either): the storage is gone all the same, so the next opener of the name
// reads the file afresh, as last committed. Only the test thread's page
// writes fail: a round of the container's thread that met the failure too
// would be reported by the container's close.
TEST_F(ContainerUnitTest, StorageWhoseCloseFailsIsReleasedAndReopenedAsCommitted) {
  auto fs = OpenContainer(path_);
  WriteFile(*fs, "a", Pattern(kPage, 1));
  TQlbPageManager pm;
  TQlbClientStorage first(&pm, 1, fs.get());
  first.SetStorageName(u"a");
  first.OpenStorage(false, false);
  {
    auto page = first.NewPage();
    page->SelectPageForWrite(0);
    page->PutWord(0, 0xBEEF);
  }
  const std::thread::id self = std::this_thread::get_id();
  fs->Container()->SetOnPageWrite([self](int32_t) {
    if (std::this_thread::get_id() == self) throw EvrCompoundFileError("no room");
  });
  EXPECT_ANY_THROW(first.Close());
  fs->Container()->SetOnPageWrite(nullptr);

  TQlbClientStorage second(&pm, 1, fs.get());
  second.SetStorageName(u"a");
  second.OpenStorage(false, false);
  auto page = second.NewPage();
  page->SelectPage(0);
  const std::string committed = Pattern(kPage, 1);
  EXPECT_EQ(page->GetWord(0), TvrMemory::GetWord(committed.data(), 0));
  page.reset();
  second.Close();
  fs->Close();
  EXPECT_EQ(Inspect(path_).Files["a"], committed);
}

// A held unit spans brackets: the writes below are separate operations, and
// a writer dying at any page write before the release leaves the state
// before the first. The test thread keeps the container's mutex, so that the
// thread's round (which commits a held unit) cannot run meanwhile.
TEST_F(ContainerUnitTest, HeldUnitSpansBracketsUntilItsRelease) {
  auto run = [&](int k) {
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      fs->Container()->Enter();
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      fs->HoldUnit();
      const int32_t a = fs->FileOpen("a", 0);
      const std::string middle = Pattern(3000, 50);
      EXPECT_EQ(fs->FileWrite(a, middle.data(), 3000, 7000), 3000);
      const std::string tail = Pattern(2 * kPage, 51);
      EXPECT_EQ(fs->FileWrite(a, tail.data(), 2 * kPage, fs->FileSize(a)), 2 * kPage);
      EXPECT_TRUE(fs->DeleteFile("b"));
      WriteFile(*fs, "c", Pattern(20000, 52));
      fs->ReleaseUnit();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);  // no close: the release made it durable
      return 0;
    });
    return child.Wait();
  };
  int died = 0;
  for (int k = 1;; ++k) {
    const int code = run(k);
    ASSERT_TRUE(code == 7 || code == 0) << "page write " << k << ": exit " << code;
    if (code == 0) break;
    ++died;
    ExpectBeforeState();
  }
  EXPECT_GE(died, 6);
  ExpectAfterState();
}

// A round leaves an old held unit to a writer that goes on writing (a new
// unit would journal every page it rewrites again) and ends it in the first
// round after the writer paused; another process then reads the change. The
// test thread keeps the container's mutex and runs the rounds itself.
TEST_F(ContainerUnitTest, RoundEndsAnOldHeldUnitOnlyAfterItsWriterPaused) {
  auto fs = OpenContainer(path_);
  TvrCompoundFileImpl& container = *fs->Container();
  container.Enter();
  fs->HoldUnit();
  const int32_t a = fs->FileOpen("a", 0);
  const std::string middle = Pattern(3000, 50);
  EXPECT_EQ(fs->FileWrite(a, middle.data(), 3000, 7000), 3000);
  platform::SleepMs(TvrCompoundFileThread::kHeldUnitMs + 20);  // the unit is old
  container.ReleaseInRound();
  EXPECT_EQ(container.LockState(), TvrCompoundFileImpl::kWriterLock);
  container.ReleaseInRound();
  EXPECT_EQ(container.LockState(), TvrCompoundFileImpl::kUnlocked);

  // No lock is left for a round to drop: the mutex is not carried into the
  // child, where it would stay held by a thread that is not there.
  container.Leave();
  testing::Child reader([&] {
    auto other = OpenContainer(path_);
    std::string expected = Pattern(3 * kPage + 100, 1);
    expected.replace(7000, 3000, middle);
    ::_exit(ReadFile(*other, "a") == expected ? 0 : 1);
    return 0;
  });
  EXPECT_EQ(reader.Wait(), 0);
  container.Enter();
  fs->FileClose(a);
  fs->ReleaseUnit();
  container.Leave();
}

// A sealed unit ends only at its release: not in a round once old and its
// writer paused, not for a waiting process, not at the end of a bracket of
// another client of the process (whose writes join it). A writer dying
// before the release leaves the state before the unit, the other client's
// file included; the release commits everything.
TEST_F(ContainerUnitTest, SealedUnitEndsOnlyAtItsRelease) {
  auto run = [&](bool release) {
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      auto other = OpenContainer(path_);
      TvrCompoundFileImpl& container = *fs->Container();
      container.Enter();  // the test thread runs the rounds itself
      fs->HoldUnit();
      fs->SealUnit();
      const int32_t a = fs->FileOpen("a", 0);
      const std::string middle = Pattern(3000, 50);
      EXPECT_EQ(fs->FileWrite(a, middle.data(), 3000, 7000), 3000);
      fs->FileClose(a);
      platform::SleepMs(TvrCompoundFileThread::kHeldUnitMs + 20);  // the unit is old
      container.ReleaseInRound();
      container.ReleaseInRound();
      container.ReleaseUnneededLocks(true);  // as for a waiting process
      WriteFile(*other, "d", Pattern(100, 9));
      EXPECT_EQ(container.LockState(), TvrCompoundFileImpl::kWriterLock);
      if (!release) ::_exit(::testing::Test::HasFailure() ? 1 : 2);
      fs->ReleaseUnit();
      ::_exit(::testing::Test::HasFailure() ? 1 : 3);  // no close: the release made it durable
      return 0;
    });
    return child.Wait();
  };
  ASSERT_EQ(run(false), 2);
  ExpectBeforeState();
  ASSERT_EQ(run(true), 3);
  auto fs = OpenContainer(path_);
  std::string a = Pattern(3 * kPage + 100, 1);
  a.replace(7000, 3000, Pattern(3000, 50));
  EXPECT_EQ(ReadFile(*fs, "a"), a);
  EXPECT_EQ(ReadFile(*fs, "d"), Pattern(100, 9));
}

// Each page is kept and written once per unit: small appends under a hold
// write far fewer pages than the same appends each committed on its own.
// A held unit that cannot be written is rolled back whole, though the
// writers above took its earlier writes as done: every later bracket fails
// until the last client goes, and the file keeps the state before the hold.
TEST_F(ContainerUnitTest, LostHeldUnitRefusesEveryBracketUntilTheContainerIsReopened) {
  {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "a", Pattern(100, 1));
    fs->Close();
  }
  auto fs = OpenContainer(path_);
  {
    TvrCompoundFileHold mutex(*fs->Container());  // no thread round meanwhile
    fs->HoldUnit();
    const int32_t a = fs->FileOpen("a", 0);
    const std::string changed = Pattern(100, 2);
    EXPECT_EQ(fs->FileWrite(a, changed.data(), 100, 0), 100);
    fs->Container()->SetOnPageWrite([](int32_t) { throw EvrCompoundFileError("no room"); });
    EXPECT_ANY_THROW(fs->ReleaseUnit());
    fs->Container()->SetOnPageWrite(nullptr);
    char buffer[100];
    EXPECT_ANY_THROW(fs->FileWrite(a, changed.data(), 100, 0));
    EXPECT_ANY_THROW(fs->FileRead(a, buffer, 100, 0));
    fs->FileClose(a);  // writes nothing: the file's changes went with the unit
  }
  fs->Close();
  fs.reset();
  EXPECT_EQ(Inspect(path_).Files["a"], Pattern(100, 1));
  auto again = OpenContainer(path_);
  WriteFile(*again, "b", Pattern(10, 3));
  again->Close();
  const TRawContainer raw = Inspect(path_);
  EXPECT_EQ(raw.Files.at("a"), Pattern(100, 1));
  EXPECT_EQ(raw.Files.at("b"), Pattern(10, 3));
}

TEST_F(ContainerUnitTest, HeldUnitWritesEachPageOnce) {
  auto pageWrites = [&](bool held) {
    auto fs = OpenContainer(path_);
    TvrCompoundFileHold mutex(*fs->Container());  // no thread round meanwhile
    int writes = 0;
    fs->Container()->SetOnPageWrite([&](int32_t) { ++writes; });
    if (held) fs->HoldUnit();
    const int32_t z = fs->FileOpen("z", 0);
    for (int i = 0; i < 20; ++i) {
      const std::string record = Pattern(100, 70 + i);
      EXPECT_EQ(fs->FileWrite(z, record.data(), 100, fs->FileSize(z)), 100);
    }
    if (held) fs->ReleaseUnit();
    const int afterRelease = writes;
    fs->FileClose(z);
    fs->Container()->SetOnPageWrite(nullptr);
    EXPECT_EQ(writes, afterRelease) << "the release committed every change";
    return writes;
  };
  const int single = pageWrites(false);
  const int held = pageWrites(true);
  EXPECT_GE(single, 20);
  EXPECT_LE(held, single / 5);
}

// A unit that sizes a file up and down and writes another (a transaction's
// log, its data) writes each page of the container once, the directory's and
// the chain table's included.
TEST_F(ContainerUnitTest, AUnitThatResizesFilesWritesEachPageOnce) {
  auto fs = OpenContainer(path_);
  TvrCompoundFileHold mutex(*fs->Container());  // no thread round meanwhile
  std::map<int32_t, int> writes;
  fs->Container()->SetOnPageWrite([&](int32_t page) { ++writes[page]; });
  fs->HoldUnit();
  const int32_t log = fs->FileCreate("log");
  ASSERT_GE(log, 32);
  ASSERT_TRUE(fs->SetFileSize(log, kPage));
  const std::string entry = Pattern(300, 90);
  EXPECT_EQ(fs->FileWrite(log, entry.data(), 300, 0), 300);
  const int32_t a = fs->FileOpen("a", 0);
  const std::string change = Pattern(200, 91);
  EXPECT_EQ(fs->FileWrite(a, change.data(), 200, 100), 200);
  ASSERT_TRUE(fs->SetFileSize(log, 0));
  EXPECT_EQ(fs->FileWrite(a, change.data(), 200, 5000), 200);
  fs->ReleaseUnit();
  fs->FileClose(a);
  fs->FileClose(log);
  fs->Container()->SetOnPageWrite(nullptr);
  for (const auto& [page, count] : writes) EXPECT_EQ(count, 1) << "page " << page;
  EXPECT_EQ(writes.count(0), 1U) << "the header";
  EXPECT_EQ(writes.count(1), 1U) << "the directory";
}

// The end of a unit zeroes the journal's header in place and leaves a few
// free pages past the page count in the file; a writer killed there leaves
// the unit whole, with a journal that every opener (this build's look and
// rollback are those of the build before) reads as nothing to undo. The next
// opener or a close cuts the file to its page count.
TEST_F(ContainerUnitTest, AWriterKilledAfterItsUnitLeavesAnInvalidJournalAndFreeTailPages) {
  const std::string journal = path_ + "-journal";
  const int32_t countBefore = Inspect(path_).PageCount();
  testing::Pipe done;
  testing::Child child([&] {
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "log", Pattern(2 * kPage, 92));  // the last pages
    if (!fs->DeleteFile("log")) return 1;
    done.Send('d');
    for (;;) platform::SleepMs(100);
    return 0;
  });
  ASSERT_EQ(done.Receive(), 'd');
  const Bytes left = ReadRaw(journal);
  ASSERT_GT(left.size(), static_cast<size_t>(TvrJournal::kHeaderSize)) << "the records stay";
  EXPECT_TRUE(std::all_of(left.begin(), left.begin() + TvrJournal::kHeaderSize, [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(TvrJournal::IsHot(journal));
  Bytes image = ReadRaw(path_);
  EXPECT_EQ(static_cast<int64_t>(image.size()), int64_t{countBefore + 2} * kPage) << "the freed pages stay";
  {
    const platform::FileHandle h = platform::FileOpen(path_, platform::kOpenReadWrite | platform::kShareDenyNone);
    ASSERT_NE(h, platform::kInvalidHandle);
    EXPECT_TRUE(TvrJournal::RollBack(journal, h));
    platform::FileClose(h);
  }
  EXPECT_EQ(ReadRaw(path_), image) << "nothing was put back";
  child.Kill();
  image.resize(static_cast<size_t>(countBefore * kPage));
  TRawContainer raw(image);  // every page used once
  EXPECT_EQ(raw.PageCount(), countBefore);
  EXPECT_EQ(raw.Files.count("log"), 0U);
  {
    auto fs = OpenContainer(path_);
    EXPECT_EQ(ReadFile(*fs, "a"), Pattern(3 * kPage + 100, 1));
    EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"a", "b", "z"}));
    EXPECT_EQ(static_cast<int64_t>(ReadRaw(path_).size()), int64_t{countBefore} * kPage) << "the opener cut it";
  }
  EXPECT_EQ(Inspect(path_).PageCount(), countBefore);
}

// A short unit after a long one: the journal holds the long unit's records
// behind the short one's, under a zeroed header and then the short unit's.
// A writer killed at any page write of the short unit is undone to the state
// after the long one, byte for byte: no record of the long unit goes back.
TEST_F(ContainerUnitTest, AShortUnitAfterALongOneIsUndoneWithoutTheLongOnesRecords) {
  const std::string journal = path_ + "-journal";
  int died = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    testing::Pipe ready;
    testing::Pipe go;
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      WriteBoth(*fs, 500 + static_cast<uint32_t>(k));  // the long unit
      ready.Send('r');
      if (go.Receive() != 'g') return 1;
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      const int32_t z = fs->FileOpen("z", 0);
      const std::string change = Pattern(10, 93);
      if (fs->FileWrite(z, change.data(), 10, 0) != 10) return 2;
      fs->FileClose(z);
      ::_exit(0);
      return 0;
    });
    ASSERT_EQ(ready.Receive(), 'r');
    ASSERT_GT(ReadRaw(journal).size(), static_cast<size_t>(TvrJournal::kHeaderSize + 3 * TvrJournal::kRecordSize));
    const Bytes afterLong = ReadRaw(path_);
    go.Send('g');
    const int code = child.Wait();
    ASSERT_TRUE(code == 7 || code == 0) << "exit " << code;
    if (code == 0) break;
    ++died;
    EXPECT_TRUE(TvrJournal::IsHot(journal));
    {
      auto fs = OpenContainer(path_);
      EXPECT_EQ(ReadFile(*fs, "z"), Pattern(10, 3));
      EXPECT_EQ(ReadFile(*fs, "b"), Pattern(kPage + ((500 + k) % 3) * 1000, 500 + static_cast<uint32_t>(k)));
    }
    EXPECT_EQ(ReadRaw(path_), afterLong);
  }
  EXPECT_GE(died, 2);
}

// Free pages cut off the page count stay in the file up to a bound until the
// close; more go at the commit.
TEST_F(CompoundFileTest, FreePagesPastTheCountStayUpToABoundUntilTheClose) {
  constexpr int32_t kKept = TvrCompoundFileImpl::kKeptTailPages;
  struct Case {
    int32_t Freed;
    bool CutAtCommit;
  };
  for (const Case c : {Case{1, false}, Case{kKept, false}, Case{kKept + 1, true}, Case{3 * kKept, true}}) {
    SCOPED_TRACE(c.Freed);
    std::filesystem::remove(path_);
    TvrCompoundFileIntf::CreateCompoundFile(path_);
    auto fs = OpenContainer(path_);
    WriteFile(*fs, "a", Pattern(10, 1));
    WriteFile(*fs, "tail", Pattern(static_cast<size_t>(c.Freed * kPage), 2));
    const int64_t grown = static_cast<int64_t>(ReadRaw(path_).size());
    ASSERT_TRUE(fs->DeleteFile("tail"));
    const int64_t count = TvrMemory::GetInteger(ReadRaw(path_).data(), 12);
    EXPECT_EQ(count * kPage, grown - int64_t{c.Freed} * kPage);
    EXPECT_EQ(static_cast<int64_t>(ReadRaw(path_).size()), c.CutAtCommit ? count * kPage : grown);
    fs->Close();
    EXPECT_EQ(static_cast<int64_t>(ReadRaw(path_).size()), count * kPage);
    EXPECT_EQ(Inspect(path_).Files, (std::map<std::string, std::string>{{"a", Pattern(10, 1)}}));
  }
}

// Writes told ahead of time inside a held unit: their pages' old content goes
// to the journal once, in one write before the unit's first page write (the
// writes add no record of their own); pages past the end need none. A writer
// dying holding the unit, or at any page write of its commit, leaves the
// file as it was; the commit writes the pages.
TEST_F(ContainerUnitTest, PreparedWritesJournalTheirPagesOnceAheadOfTheWrites) {
  const std::string journal = path_ + "-journal";
  const auto journalSize = [&journal] {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(journal, error);
    return error ? uintmax_t{0} : size;
  };
  const std::string pages = Pattern(2 * kPage, 60);
  // k = 0: the writer dies holding the unit; else at the k-th page write of
  // the commit (3: it lived).
  auto run = [&](int k) {
    testing::Child child([&] {
      auto fs = OpenContainer(path_);
      fs->Container()->Enter();  // no thread round meanwhile
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      fs->HoldUnit();
      const int32_t b = fs->FileOpen("b", 0);
      const TvrByteRange ranges[] = {{0, 2 * kPage}, {3 * kPage, 2 * kPage}, {5 * kPage, kPage}};
      fs->PrepareWrites(b, ranges);
      EXPECT_EQ(journalSize(), 0u) << "nothing needs undoing before a page is written";
      EXPECT_EQ(fs->FileWrite(b, pages.data(), 2 * kPage, 0), 2 * kPage);
      EXPECT_EQ(fs->FileWrite(b, pages.data(), 2 * kPage, 3 * kPage), 2 * kPage);
      const uintmax_t records = TvrJournal::kHeaderSize + 4 * TvrJournal::kRecordSize;
      EXPECT_EQ(journalSize(), records);
      if (k == 0) ::_exit(::testing::Test::HasFailure() ? 1 : 2);  // dies holding the unit
      fs->ReleaseUnit();
      fs->Container()->Leave();
      ::_exit(::testing::Test::HasFailure() ? 1 : 3);
      return 0;
    });
    return child.Wait();
  };
  ASSERT_EQ(run(0), 2);
  ExpectBeforeState();
  int died = 0;
  for (int k = 1;; ++k) {
    const int code = run(k);
    ASSERT_TRUE(code == 7 || code == 3) << "page write " << k << ": exit " << code;
    if (code == 3) break;
    ++died;
    ExpectBeforeState();
  }
  EXPECT_GE(died, 3);
  auto fs = OpenContainer(path_);
  std::string b = Pattern(5 * kPage, 2);
  b.replace(0, 2 * kPage, pages);
  b.replace(3 * kPage, 2 * kPage, pages);
  EXPECT_EQ(ReadFile(*fs, "b"), b);
}

// A held unit larger than the pages a file keeps waiting in memory: whole
// pages go to the file as they are written, some pages twice, some partly
// after a whole write and some whole after a partial one; pages are appended
// from the free list and past the old end. A writer dying at any point before
// the release leaves the file byte for byte as before; the release commits
// every change.
class LargeHeldUnitTest : public ContainerUnitTest {
 protected:
  // Past the bound of waiting pages, and past the 200 pages the unit writes whole.
  static constexpr int64_t kBigPages = std::max<int64_t>(TvrVirtualFile::kMaxPendingRecords + 88, 216);
  static constexpr int64_t kAppended = 30;

  void SetUp() override {
    ContainerUnitTest::SetUp();
    {
      auto fs = OpenContainer(path_);
      WriteFile(*fs, "big", Pattern(kBigPages * kPage, 4));
      EXPECT_TRUE(fs->DeleteFile("b"));  // five pages on the free list
    }
    before_ = ReadRaw(path_);
  }
  static std::string WholePage(int64_t p, int round) { return Pattern(kPage, 1000 + 10 * p + round); }
  static std::string Part(int64_t p) { return Pattern(100, 50000 + p); }

  // Runs the unit; every page write calls onWrite. Checks what it reads back
  // inside the unit.
  static void RunUnit(TvrCompoundFileIntf& fs) {
    fs.HoldUnit();
    const int32_t big = fs.FileOpen("big", 0);
    ASSERT_GE(big, 32);
    char head[100];
    ASSERT_EQ(fs.FileRead(big, head, 100, 100 * kPage + 5), 100);  // page 100 now in memory
    for (int64_t p = 0; p < 200; ++p) {
      for (int round = 0; round < (p < 50 ? 2 : 1); ++round) {
        ASSERT_EQ(fs.FileWrite(big, WholePage(p, round).data(), kPage, p * kPage), kPage);
      }
    }
    std::string page(kPage, '\0');
    ASSERT_EQ(fs.FileRead(big, page.data(), kPage, 49 * kPage), kPage);
    EXPECT_EQ(page, WholePage(49, 1)) << "a page written through reads as written";
    ASSERT_EQ(fs.FileRead(big, page.data(), kPage, 100 * kPage), kPage);
    EXPECT_EQ(page, WholePage(100, 0)) << "a page read before it was written through";
    for (int64_t p = 50; p < kBigPages; ++p) {
      ASSERT_EQ(fs.FileWrite(big, Part(p).data(), 100, p * kPage + 17), 100);
    }
    ASSERT_EQ(fs.FileWrite(big, WholePage(kBigPages - 1, 0).data(), kPage, (kBigPages - 1) * kPage), kPage);
    for (int64_t p = kBigPages; p < kBigPages + kAppended; ++p) {
      ASSERT_EQ(fs.FileWrite(big, WholePage(p, 0).data(), kPage, p * kPage), kPage);
    }
    ASSERT_EQ(fs.FileWrite(big, Part(0).data(), 100, (kBigPages + kAppended) * kPage), 100);
    ASSERT_EQ(fs.FileRead(big, page.data(), kPage, 60 * kPage), kPage);
    std::string expected = WholePage(60, 0);
    expected.replace(17, 100, Part(60));
    EXPECT_EQ(page, expected) << "a partial write joins the page written through";
    fs.ReleaseUnit();
    fs.FileClose(big);
  }
  static std::string BigAfter() {
    std::string big = Pattern(kBigPages * kPage, 4);
    for (int64_t p = 0; p < 200; ++p) big.replace(p * kPage, kPage, WholePage(p, p < 50 ? 1 : 0));
    for (int64_t p = 50; p < kBigPages; ++p) big.replace(p * kPage + 17, 100, Part(p));
    big.replace((kBigPages - 1) * kPage, kPage, WholePage(kBigPages - 1, 0));
    for (int64_t p = kBigPages; p < kBigPages + kAppended; ++p) big += WholePage(p, 0);
    return big + Part(0);
  }
  // A child that runs the unit and dies at its k-th page write (never when k
  // is 0); the number of page writes when it lived.
  int RunChild(int k, int& writesDone) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    testing::Child child([&] {
      ::close(fds[0]);
      auto fs = OpenContainer(path_);
      fs->Container()->Enter();  // no thread round commits the held unit
      int writes = 0;
      fs->Container()->SetOnPageWrite([&](int32_t) {
        if (++writes == k) ::_exit(7);
      });
      RunUnit(*fs);
      const bool sent = ::write(fds[1], &writes, sizeof writes) == static_cast<ssize_t>(sizeof writes);
      ::_exit(::testing::Test::HasFailure() || !sent ? 1 : 0);
      return 0;
    });
    ::close(fds[1]);
    writesDone = 0;
    if (::read(fds[0], &writesDone, sizeof writesDone) != static_cast<ssize_t>(sizeof writesDone)) writesDone = 0;
    ::close(fds[0]);
    return child.Wait();
  }
};

TEST_F(LargeHeldUnitTest, WriterDyingBeforeTheReleaseLeavesTheStateBefore) {
  int total = 0;
  {
    // Counted on a copy, so that the file stays as before.
    const Bytes saved = before_;
    ASSERT_EQ(RunChild(0, total), 0);
    WriteRaw(path_, saved);
    platform::DeleteFile(path_ + "-journal");
  }
  // Past the bound of waiting pages, so that some go out before the release
  // (a page written twice in the unit goes out once).
  ASSERT_GT(total, static_cast<int>(TvrVirtualFile::kMaxPendingRecords) + 100);
  for (const int k : {1, 2, 3, total / 8, total / 4, total / 2, total * 3 / 4, total - 2, total - 1}) {
    int writes = 0;
    ASSERT_EQ(RunChild(k, writes), 7) << "page write " << k << " of " << total;
    auto fs = OpenContainer(path_);  // rolls the journal back first
    EXPECT_EQ(ReadFile(*fs, "big"), Pattern(kBigPages * kPage, 4)) << "page write " << k;
    fs->Close();
    EXPECT_EQ(ReadRaw(path_), before_) << "page write " << k;
    EXPECT_FALSE(platform::FileExists(path_ + "-journal")) << "page write " << k;
  }
}

TEST_F(LargeHeldUnitTest, ReleaseCommitsEveryChange) {
  int writes = 0;
  ASSERT_EQ(RunChild(0, writes), 0);
  auto fs = OpenContainer(path_);
  EXPECT_EQ(ReadFile(*fs, "big"), BigAfter());
  EXPECT_EQ(ReadFile(*fs, "a"), Pattern(3 * kPage + 100, 1));
  EXPECT_EQ(List(*fs, "*"), (std::vector<std::string>{"a", "z", "big"}));
  fs->Close();
  TRawContainer raw = Inspect(path_);  // every page used once
  EXPECT_EQ(raw.Files["big"], BigAfter());
}

// A unit that fails in this process is rolled back as well: pages new in it
// leave the file at its old size, and the pages written through are put back.
TEST_F(LargeHeldUnitTest, FailedUnitPutsBackPagesWrittenThroughAndTheOldSize) {
  auto fs = OpenContainer(path_);
  {
    TvrCompoundFileHold mutex(*fs->Container());  // no thread round meanwhile
    fs->HoldUnit();
    const int32_t big = fs->FileOpen("big", 0);
    for (int64_t p = 0; p < kBigPages + kAppended; ++p) {
      ASSERT_EQ(fs->FileWrite(big, WholePage(p, 0).data(), kPage, p * kPage), kPage);
    }
    // Changed pages wait up to a bound: more of them push the new ones out.
    for (int64_t p = 0; p < static_cast<int64_t>(TvrVirtualFile::kMaxPendingRecords); ++p) {
      ASSERT_EQ(fs->FileWrite(big, WholePage(p, 1).data(), kPage, p * kPage), kPage);
    }
    EXPECT_GT(static_cast<int64_t>(ReadRaw(path_).size()), static_cast<int64_t>(before_.size()));
    const std::string part = Part(1);
    ASSERT_EQ(fs->FileWrite(big, part.data(), 100, 3), 100);
    fs->Container()->SetOnPageWrite([](int32_t) { throw EvrCompoundFileError("no room"); });
    EXPECT_ANY_THROW(fs->ReleaseUnit());
    fs->Container()->SetOnPageWrite(nullptr);
    EXPECT_EQ(ReadRaw(path_), before_);
    fs->FileClose(big);
  }
  fs->Close();
  fs.reset();
  // The close may write the header's change counter, nothing else.
  EXPECT_EQ(ReadRaw(path_).size(), before_.size());
  EXPECT_EQ(Inspect(path_).Files["big"], Pattern(kBigPages * kPage, 4));
}

// ---------------------------------------------------------------------------
// Against a model

TEST_F(CompoundFileTest, RandomOperationsMatchAModel) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const std::vector<std::string> names = {"a",      "b.dat",  "c.idx",  "D.mmo",   "e",
                                          "sub\\f", "sub\\g", "sub\\H", "sub\\i.x", "j"};
  std::map<std::string, std::string> model;  // upper-case-free names as created
  auto existing = [&]() {
    std::vector<std::string> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    return keys;
  };
  auto fs = OpenContainer(path_);
  ASSERT_TRUE(fs->CreateDir("sub"));
  for (int batch = 0; batch < 30; ++batch) {
    // Half of the batches run in one write bracket, so that changed pages
    // pile up in memory between commits.
    const bool held = batch % 2 == 1;
    if (held) {
      ASSERT_TRUE(fs->Container()->BeginWrite(fs->ClientId()));
    }
    for (int op = 0; op < 25; ++op) {
      const std::vector<std::string> keys = existing();
      const int kind = keys.empty() ? 0 : pick(6);
      if (kind == 0) {  // create or empty
        const std::string name = names[pick(static_cast<int>(names.size()))];
        const std::string data = Pattern(static_cast<size_t>(pick(3) == 0 ? 0 : pick(30000)), rng());
        const int32_t h = fs->FileCreate(name);
        ASSERT_GE(h, 32);
        int64_t at = 0;
        while (at < static_cast<int64_t>(data.size())) {
          const int64_t n = std::min<int64_t>(1 + pick(12000), static_cast<int64_t>(data.size()) - at);
          ASSERT_EQ(fs->FileWrite(h, data.data() + at, n, at), n);
          at += n;
        }
        fs->FileClose(h);
        model[name] = data;
      } else {
        const std::string name = keys[pick(static_cast<int>(keys.size()))];
        std::string& content = model[name];
        const int32_t h = kind <= 3 ? fs->FileOpen(name, 0) : -1;
        if (kind == 1) {  // write inside or at the end
          const int64_t at = pick(static_cast<int>(content.size()) + 1);
          const std::string data = Pattern(static_cast<size_t>(1 + pick(20000)), rng());
          ASSERT_EQ(fs->FileWrite(h, data.data(), static_cast<int64_t>(data.size()), at),
                    static_cast<int64_t>(data.size()));
          if (content.size() < at + data.size()) content.resize(at + data.size());
          content.replace(static_cast<size_t>(at), data.size(), data);
        } else if (kind == 2) {  // cut or grow
          const int64_t size = pick(static_cast<int>(content.size()) + 20000);
          ASSERT_TRUE(fs->SetFileSize(h, size));
          content.resize(static_cast<size_t>(size), '\0');
        } else if (kind == 3) {  // read a piece
          const int64_t at = pick(static_cast<int>(content.size()) + 1);
          std::string piece(static_cast<size_t>(pick(20000)), '\0');
          const int64_t n = fs->FileRead(h, piece.data(), static_cast<int64_t>(piece.size()), at);
          ASSERT_EQ(piece.substr(0, static_cast<size_t>(n)), content.substr(static_cast<size_t>(at), piece.size()));
        } else if (kind == 4) {
          ASSERT_TRUE(fs->DeleteFile(name));
          model.erase(name);
        } else {
          const bool inSub = name.rfind("sub\\", 0) == 0;
          std::string to;
          do {
            to = names[pick(static_cast<int>(names.size()))];
          } while ((to.rfind("sub\\", 0) == 0) != inSub);
          const bool taken = model.count(to) > 0 && to != name;
          ASSERT_EQ(fs->RenameFile(name, to), !taken) << name << " -> " << to;
          if (!taken && to != name) {
            model[to] = std::move(model[name]);
            model.erase(name);
          }
        }
        if (h >= 0) fs->FileClose(h);
      }
    }
    if (held) fs->Container()->EndWrite(fs->ClientId());
    fs->Close();
    TRawContainer raw = Inspect(path_);
    std::map<std::string, std::string> expected = model;
    ASSERT_EQ(raw.Files.size(), expected.size()) << "batch " << batch;
    for (const auto& [name, content] : expected) {
      ASSERT_EQ(raw.Files[name], content) << name << " batch " << batch;
    }
    fs->Open();
    for (const auto& [name, content] : expected) ASSERT_EQ(ReadFile(*fs, name), content) << name;
  }
}

}  // namespace vr_compound_file_test
}  // namespace qlb
