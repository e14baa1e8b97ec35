#include "foundation/QlbPageMan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCrypt.h"
#include "TestTempDir.h"

namespace qlb {
namespace {

using testing::IdentityFileSystemFake;
using testing::MemoryFileSystemFake;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kOwner = 1;

class PageCache : public ::testing::Test {
 protected:
  std::unique_ptr<TQlbClientStorage> Client(TvrFileSystem& fs, const std::u16string& name) {
    auto c = std::make_unique<TQlbClientStorage>(&pm, kOwner, &fs);
    c->SetStorageName(name);
    return c;
  }
  std::unique_ptr<TQlbClientStorage> Created(TvrFileSystem& fs, const std::u16string& name,
                                             int32_t pageSize = 0) {
    auto c = Client(fs, name);
    if (pageSize != 0) c->SetPageSize(pageSize);
    c->CreateStorage();
    return c;
  }
  std::unique_ptr<TQlbClientStorage> Opened(TvrFileSystem& fs, const std::u16string& name,
                                            int32_t pageSize = 0) {
    auto c = Client(fs, name);
    if (pageSize != 0) c->SetPageSize(pageSize);
    c->OpenStorage(false, false);
    return c;
  }
  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EvrException& e) {
      return e.Message();
    }
    return "(no exception)";
  }

  TQlbPageManager pm;
  MemoryFileSystemFake fs;
};

TEST_F(PageCache, SmallPagesShareOneTileOfOneBlock) {
  auto c = Created(fs, u"small.dat", 512);
  auto p0 = c->NewPage();
  p0->SelectPageForWrite(0);
  auto p = c->NewPage();
  for (int n = 1; n < 16; ++n) {
    p->SelectPageForWrite(n);
    EXPECT_EQ(p->Data() - p0->Data(), 512 * n) << n;
  }
  EXPECT_EQ(pm.TileCount(), 1);
  p->SelectPageForWrite(16);
  EXPECT_EQ(pm.TileCount(), 2);
  EXPECT_EQ(c->PageCount(), 32);
}

// A protected file: the cache holds plain pages; each page from the plain
// part on goes to the file enciphered on its own and comes back deciphered,
// also in a tile read before the cipher was set, in both tile geometries.
TEST_F(PageCache, EncipheredStorageHoldsPlainPagesAndWritesEachUnitEnciphered) {
  TQlbRijndaelEncryption aes(u"pw");
  TQlbRijndaelEncryption reference(u"pw");
  for (const int32_t unit : {1024, 16384}) {  // four pages in a block; a page of two blocks
    SCOPED_TRACE(unit);
    fs.DeleteFile("p.dat");
    Bytes plain(static_cast<size_t>(unit) * 4);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / unit);
    {
      auto c = Created(fs, u"p.dat", unit);
      c->SetCipher(&aes, unit, unit);
      auto p = c->NewPage();
      for (int32_t n = 0; n < 4; ++n) {
        p->SelectPageForWrite(n);
        p->Write(plain.data(), n * unit, unit, 0);
      }
      c->Flush();
      p->SelectPage(2);
      EXPECT_EQ(0, std::memcmp(p->Data(), plain.data() + 2 * unit, static_cast<size_t>(unit)));
    }
    // The file is whole blocks: pages past the fourth in the last block stay zeros.
    Bytes expected = plain;
    for (int32_t n = 1; n < 4; ++n) reference.Encrypt(expected.data() + n * unit, static_cast<size_t>(unit));
    expected.resize(std::max<size_t>(plain.size(), 8192), 0);
    EXPECT_EQ(fs.Content("p.dat"), expected);
    // Read in the file's block size first, as a header is, then the cipher.
    auto c = Opened(fs, u"p.dat");
    auto p = c->NewPage();
    p->SelectPage(0);
    p->Release();
    c->SetPageSize(unit);
    c->SetCipher(&aes, unit, unit);
    for (int32_t n = 0; n < 4; ++n) {
      p->SelectPage(n);
      EXPECT_EQ(0, std::memcmp(p->Data(), plain.data() + n * unit, static_cast<size_t>(unit))) << n;
    }
  }
}

// Changed tiles in a row go to the cipher and the file as long runs, cut at
// a run's limit: every unit is still what the kind makes of it alone.
TEST_F(PageCache, LongRunsOfEncipheredTilesWriteEachUnitAsEncipheredAlone) {
  const TQlbFastEncryption fast(0x2468ACE1);
  const TQlbBlowfishEncryption blowfish(u"pw");
  const TQlbRijndaelEncryption aes(u"pw");
  const TQlbEncryption* kinds[] = {&fast, &blowfish, &aes};
  constexpr int32_t kUnit = 16384;
  constexpr int32_t kPages = 140;  // past two runs of 1 MiB; page 40 left out
  std::mt19937 rng(63);
  for (const TQlbEncryption* kind : kinds) {
    SCOPED_TRACE(&kind - kinds);
    fs.DeleteFile("r.dat");
    Bytes plain(static_cast<size_t>(kUnit) * kPages, 0);
    for (int32_t n = 0; n < kPages; ++n) {
      if (n == 40) continue;
      // Partly filled, as nodes are: the rest of each unit stays zeros.
      const auto used = static_cast<size_t>(rng() % kUnit) + 1;
      for (size_t i = 0; i < used; ++i) plain[static_cast<size_t>(n) * kUnit + i] = static_cast<uint8_t>(rng());
    }
    {
      auto c = Created(fs, u"r.dat", kUnit);
      auto cipher = kind->Clone();
      c->SetCipher(cipher.get(), kUnit, kUnit);
      auto p = c->NewPage();
      for (int32_t n = 0; n < kPages; ++n) {
        p->SelectPageForWrite(n);
        if (n != 40) p->Write(plain.data(), n * kUnit, kUnit, 0);
      }
      c->Flush();
    }
    Bytes expected = plain;
    auto reference = kind->Clone();
    for (int32_t n = 1; n < kPages; ++n) {
      if (n != 40) reference->Encrypt(expected.data() + static_cast<size_t>(n) * kUnit, kUnit);
    }
    EXPECT_EQ(fs.Content("r.dat"), expected);
  }
}

TEST_F(PageCache, LargePagesSpanFourBlocks) {
  auto c = Created(fs, u"large.dat", 32768);
  auto p = c->NewPage();
  p->SelectPageForWrite(1);
  p->PutInteger(32764, 0x01020304);
  EXPECT_EQ(pm.TileCount(), 1);
  EXPECT_EQ(c->Size(), 65536);
  c->Flush();
  const Bytes file = fs.Content("large.dat");
  ASSERT_EQ(file.size(), 65536u);
  EXPECT_EQ(file[65532], 0x04);
  EXPECT_EQ(file[65535], 0x01);
}

TEST_F(PageCache, WordAndIntegerAreStoredLittleEndian) {
  // Page 1 of 512 bytes: word 0xBEEF at offset 2, integer -2 at offset 4.
  auto c = Created(fs, u"le.dat", 512);
  auto p = c->NewPage();
  p->SelectPageForWrite(1);
  p->PutWord(2, 0xBEEF);
  p->PutInteger(4, -2);
  c->Flush();
  const Bytes file = fs.Content("le.dat");
  ASSERT_EQ(file.size(), 8192u);
  const Bytes expected = {0, 0, 0xEF, 0xBE, 0xFE, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 521), expected);
  EXPECT_EQ(p->GetWord(2), 0xBEEF);
  EXPECT_EQ(p->GetInteger(4), -2);
}

TEST_F(PageCache, ReadingPastTheEndFailsAndWritingPastItGrowsTheFile) {
  auto c = Created(fs, u"grow.dat", 8192);
  auto p = c->NewPage();
  p->SelectPageForWrite(0);
  p->PutWord(0, 1);
  c->Flush();
  ASSERT_EQ(c->PageCount(), 1);
  EXPECT_EQ(MessageOf([&] { p->SelectPage(1); }), "Loading page: Invalid page no");
  p->SelectPageForWrite(1);
  EXPECT_EQ(c->PageCount(), 2);
  EXPECT_EQ(fs.Find("grow.dat")->Size, 8192);
  c->Flush();
  EXPECT_EQ(fs.Find("grow.dat")->Size, 16384);
}

TEST_F(PageCache, APageCanBeReadExactlyWhenItBeginsInsideTheFile) {
  // The file's size rounds up to whole blocks of 8192; a page that begins
  // inside them is read (its part past the end as zeros), the next is not.
  struct Case {
    int32_t PageSize;
    int64_t FileBytes;
    int32_t LastPage;
  };
  const Case cases[] = {
      {512, 1, 15},          // one block of sixteen small pages
      {512, 8193, 31},       // a second block begun
      {8192, 8192, 0},       // page and block alike
      {16384, 8192, 0},      // a page of two blocks, half of it in the file
      {16384, 3 * 8192, 1},  // the second page's first block only
      {32768, 5 * 8192, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page size " << c.PageSize << ", file bytes " << c.FileBytes);
    const std::string name = "bound" + std::to_string(n++) + ".dat";
    Bytes bytes(static_cast<size_t>(c.FileBytes), 0);
    bytes.back() = 0x5A;
    fs.PutContent(name, bytes);
    auto client = Opened(fs, std::u16string(name.begin(), name.end()), c.PageSize);
    auto page = client->NewPage();
    EXPECT_EQ(client->PageCount(), c.LastPage + 1);
    page->SelectPage(c.LastPage);
    const int64_t last = c.FileBytes - 1 - static_cast<int64_t>(c.LastPage) * c.PageSize;
    if (last >= 0 && last < c.PageSize) {
      uint8_t b = 0;
      page->Read(static_cast<int32_t>(last), &b, 1, 0);
      EXPECT_EQ(b, 0x5A);
    }
    EXPECT_EQ(MessageOf([&] { page->SelectPage(c.LastPage + 1); }), "Loading page: Invalid page no");
    // A refusal leaves the page usable.
    page->SelectPage(0);
    EXPECT_EQ(MessageOf([&] { page->SelectPage(-1); }), "Loading page: Invalid page no");
  }
}

TEST_F(PageCache, TwoClientsOfOneFileShareTheStorageAndItsTiles) {
  auto a = Created(fs, u"shared.dat");
  auto pa = a->NewPage();
  pa->SelectPageForWrite(0);
  pa->PutInteger(0, 42);
  auto b = Opened(fs, u"shared.dat");
  EXPECT_EQ(a->StorageId(), b->StorageId());
  auto pb = b->NewPage();
  pb->SelectPage(0);
  EXPECT_EQ(pb->GetInteger(0), 42);
  EXPECT_EQ(pa->Data(), pb->Data());
  pb.reset();
  b->Close();
  EXPECT_EQ(pa->GetInteger(0), 42);
  {
    TvrLockGuard guard(pm.Lock());
    EXPECT_NE(pm.Storage(a->StorageId()), nullptr);
  }
  EXPECT_EQ(fs.OpenHandles(), 1);
}

TEST_F(PageCache, CacheOfModifiedTilesGrowsPastItsLimitAndCleanOnesAreEvictedDownToIt) {
  pm.CacheLimit = 3 * 8192;
  auto c = Created(fs, u"full.dat");
  auto p = c->NewPage();
  for (int n = 0; n < 10; ++n) {
    p->SelectPageForWrite(n);
    p->PutInteger(0, n);
  }
  EXPECT_EQ(pm.TileCount(), 10);
  EXPECT_EQ(pm.CacheSize(), 10 * 8192);
  c->Flush();
  p->SelectPageForWrite(10);  // clean, unused tiles go until the new one fits
  EXPECT_EQ(pm.TileCount(), 3);
  EXPECT_EQ(pm.CacheSize(), 3 * 8192);
  p->SelectPage(3);
  EXPECT_EQ(p->GetInteger(0), 3);
}

TEST_F(PageCache, SetPageCountZeroLeavesOneBlock) {
  auto c = Created(fs, u"cut.dat", 512);
  auto p = c->NewPage();
  p->SelectPageForWrite(40);
  p.reset();
  EXPECT_EQ(c->Size(), 3 * 8192);
  c->SetPageCount(0);
  EXPECT_EQ(c->Size(), 8192);
  EXPECT_EQ(c->PageCount(), 16);
  c->Flush();
  EXPECT_EQ(fs.Find("cut.dat")->Size, 8192);
}

TEST_F(PageCache, FailuresRaiseTheirTexts) {
  EXPECT_EQ(MessageOf([&] { Opened(fs, u"missing.dat"); }), "Storage \"missing.dat\" not found");
  fs.FailCreates = true;
  EXPECT_EQ(MessageOf([&] { Created(fs, u"x.dat"); }), "Cannot create storage x.dat: Error 5");
  fs.FailCreates = false;
  fs.PutContent("busy.dat", Bytes(10, 1));
  fs.FailOpens = true;
  EXPECT_EQ(MessageOf([&] { Opened(fs, u"busy.dat"); }),
            "Cannot open storage \"busy.dat\": The process cannot access the file because it is being used by another process");
  fs.FailOpens = false;

  auto c = Opened(fs, u"busy.dat");
  auto p = c->NewPage();
  fs.FailReads = true;
  EXPECT_EQ(MessageOf([&] { p->SelectPage(0); }), "Loading tile: Cannot read tile from storage");
  fs.FailReads = false;
  p->SelectPageForWrite(0);
  p->PutWord(0, 7);
  fs.FailWrites = true;
  EXPECT_EQ(MessageOf([&] { c->Flush(); }), "Saving tile: Cannot write tile to storage");
  EXPECT_EQ(MessageOf([&] { c->Invalidate(); }),
            "Cannot invalidate storage busy.dat: Storage contains modified tile");
  fs.FailWrites = false;
  c->Flush();
  EXPECT_EQ(pm.CacheSize(), 8192);  // the failed read left nothing counted
}

// A size the file system cannot give (a container whose lock another process
// holds past its wait) is a failure, never a size of 0: before, the storage
// was sized to nothing, read the file as zeros and cut it to nothing at its
// next flush (a table's data file emptied inside the container).
TEST_F(PageCache, ASizeThatCannotBeHadIsAFailureNotAnEmptyFile) {
  Bytes content(3 * 8192);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + 1);
  fs.PutContent("sized.dat", content);
  fs.FailSizes = true;
  EXPECT_EQ(MessageOf([&] { Opened(fs, u"sized.dat"); }).rfind("Cannot open storage \"sized.dat\"", 0), 0u);
  EXPECT_EQ(fs.OpenHandles(), 0);
  fs.FailSizes = false;

  auto c = Opened(fs, u"sized.dat");
  auto p = c->NewPage();
  p->SelectPage(2);
  p->Release();
  fs.FailSizes = true;
  EXPECT_EQ(MessageOf([&] { c->Invalidate(); }).rfind("Cannot invalidate storage sized.dat", 0), 0u);
  fs.FailSizes = false;
  EXPECT_EQ(c->PageCount(), 3);
  p->SelectPageForWrite(0);
  p->PutWord(0, 0x0707);
  c->Flush();
  content[0] = 7;
  content[1] = 7;
  EXPECT_EQ(fs.Content("sized.dat"), content);
}

TEST_F(PageCache, InvalidateReadsAnotherWritersChangesAgain) {
  fs.PutContent("ext.dat", Bytes(8192, 1));
  auto c = Opened(fs, u"ext.dat");
  auto p = c->NewPage();
  p->SelectPage(0);
  EXPECT_EQ(p->Data()[0], 1);
  fs.PutContent("ext.dat", Bytes(16384, 2));
  c->Invalidate();
  EXPECT_EQ(c->PageCount(), 2);
  p->SelectPage(0);
  EXPECT_EQ(p->Data()[0], 2);
}

TEST_F(PageCache, DiscardDropsUnflushedChanges) {
  fs.PutContent("d.dat", Bytes(8192, 1));
  auto c = Opened(fs, u"d.dat");
  auto p = c->NewPage();
  p->SelectPageForWrite(0);
  p->PutWord(0, 0x0909);
  c->Discard();
  p->SelectPage(0);
  EXPECT_EQ(p->GetWord(0), 0x0101);
  p.reset();
  c->Close();
  EXPECT_EQ(fs.Content("d.dat")[0], 1);
}

TEST_F(PageCache, CopyToPageCarriesTheContent) {
  auto c = Created(fs, u"copy.dat", 1024);
  auto p = c->NewPage();
  p->SelectPageForWrite(0);
  for (int i = 0; i < 1024; i += 4) p->PutInteger(i, i);
  p->CopyToPage(9);
  EXPECT_EQ(p->PageNumber(), 9);
  EXPECT_EQ(p->GetInteger(1020), 1020);
  auto q = c->NewPage();
  q->SelectPage(0);
  EXPECT_EQ(q->GetInteger(1020), 1020);
}

TEST_F(PageCache, MoveBytesAndCopyFromHandleOverlap) {
  auto c = Created(fs, u"move.dat", 512);
  auto p = c->NewPage();
  p->SelectPageForWrite(0);
  const uint8_t src[] = {1, 2, 3, 4, 5};
  p->Write(src, 0, 5, 0);
  p->MoveBytes(0, 2, 5);
  uint8_t got[7] = {};
  p->Read(0, got, 7, 0);
  EXPECT_EQ(Bytes(got, got + 7), (Bytes{1, 2, 1, 2, 3, 4, 5}));
  auto q = c->NewPage();
  q->SelectPageForWrite(1);
  q->CopyFrom(*p, 2, 3, 10);
  EXPECT_EQ(q->Data()[10], 1);
  EXPECT_EQ(q->Data()[12], 3);
}

TEST_F(PageCache, PageSizesThatSplitABlockUnevenlyAreRefused) {
  auto c = Created(fs, u"odd.dat");
  EXPECT_THROW(c->SetPageSize(3000), EQlbPageManager);
  EXPECT_THROW(c->SetPageSize(12288), EQlbPageManager);
  EXPECT_NO_THROW(c->SetPageSize(16384));
  auto d = Client(fs, u"odd2.dat");
  d->SetPageSize(700);
  EXPECT_THROW(d->CreateStorage(), EQlbPageManager);
  EXPECT_FALSE(d->IsOpen());
}

// --- Storage identity ------------------------------------------------------

TEST_F(PageCache, FilesAreIdentifiedByDeviceAndInodeNotByName) {
  IdentityFileSystemFake ids;
  ids.PutContent("data/Orders.dat", Bytes(8192, 5));
  ids.PutContent("data/orders.dat", Bytes(8192, 6));  // another file on a case-sensitive system
  ids.Link("data/Orders.dat", "alias.dat");
  auto a = Opened(ids, u"data/Orders.dat");
  auto b = Opened(ids, u"data/orders.dat");
  auto c = Opened(ids, u"alias.dat");
  EXPECT_NE(a->StorageId(), b->StorageId());
  EXPECT_EQ(a->StorageId(), c->StorageId());
  EXPECT_EQ(ids.OpenHandles(), 2);  // the alias shares without a second handle
  auto pb = b->NewPage();
  pb->SelectPage(0);
  EXPECT_EQ(pb->Data()[0], 6);
}

TEST_F(PageCache, FileSystemsWithoutInodesUseTheirOwnNameRule) {
  // The container's virtual names: case-insensitive, one object per container.
  MemoryFileSystemFake other;
  fs.PutContent("t.dat", Bytes(10, 1));
  other.PutContent("t.dat", Bytes(10, 2));
  auto a = Opened(fs, u"t.dat");
  auto b = Opened(fs, u"T.DAT");
  auto c = Opened(fs, u"\\t.dat");
  auto d = Opened(other, u"t.dat");
  EXPECT_EQ(a->StorageId(), b->StorageId());
  EXPECT_EQ(a->StorageId(), c->StorageId());
  EXPECT_NE(a->StorageId(), d->StorageId());

  MemoryFileSystemFake sensitive(false);
  sensitive.PutContent("u.dat", Bytes(10, 1));
  sensitive.PutContent("U.dat", Bytes(10, 2));
  auto e = Opened(sensitive, u"u.dat");
  auto f = Opened(sensitive, u"U.dat");
  EXPECT_NE(e->StorageId(), f->StorageId());
}

// --- Changing geometry or releasing never loses changes or held pages -------

TEST_F(PageCache, PageSizeChangeByAnotherClientKeepsHeldPagesAndTheirChanges) {
  fs.PutContent("geo.dat", Bytes(32768, 0));
  auto a = Opened(fs, u"geo.dat", 8192);
  auto pa = a->NewPage();
  pa->SelectPageForWrite(1);
  pa->PutInteger(0, 0x11223344);
  auto b = Opened(fs, u"geo.dat", 8192);
  b->SetPageSize(16384);
  // A's page still holds its tile, and the change reached the file.
  EXPECT_EQ(pa->GetInteger(0), 0x11223344);
  EXPECT_EQ(fs.Content("geo.dat")[8192], 0x44);
  auto pb = b->NewPage();
  pb->SelectPage(0);
  EXPECT_EQ(pb->GetInteger(8192), 0x11223344);
  pa.reset();
  EXPECT_EQ(pm.TileCount(), 1);
}

TEST_F(PageCache, ShrinkingKeepsPagesThatAnotherClientHolds) {
  auto a = Created(fs, u"shrink.dat");
  auto pa = a->NewPage();
  pa->SelectPageForWrite(5);
  pa->PutInteger(0, 9);
  auto b = Opened(fs, u"shrink.dat");
  b->SetPageCount(2);
  EXPECT_EQ(pa->GetInteger(0), 9);  // memory still valid until given back
  a->Flush();
  EXPECT_EQ(fs.Find("shrink.dat")->Size, 2 * 8192);
  pa.reset();
  EXPECT_EQ(pm.TileCount(), 0);
}

TEST_F(PageCache, ClosingTheLastClientWritesUnflushedChanges) {
  auto c = Created(fs, u"close.dat", 512);
  auto p = c->NewPage();
  p->SelectPageForWrite(3);
  p->PutWord(0, 0xCAFE);
  c->Close();
  // The page outlived its storage: still readable, safely given back.
  EXPECT_EQ(p->GetWord(0), 0xCAFE);
  p.reset();
  const Bytes file = fs.Content("close.dat");
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ(file[1536], 0xFE);
  EXPECT_EQ(file[1537], 0xCA);
  EXPECT_EQ(pm.CacheSize(), 0);
  EXPECT_EQ(fs.OpenHandles(), 0);
}

TEST_F(PageCache, OffsetsPastTwoGigabytesAreSixtyFourBit) {
  auto c = Created(fs, u"big.dat", 65536);
  auto p = c->NewPage();
  p->SelectPageForWrite(40000);  // 40,000 x 64 KiB = 2,621,440,000 bytes
  p->PutInteger(8, 0x5A5A5A5A);
  EXPECT_EQ(c->Size(), 40001LL * 65536);
  EXPECT_EQ(c->PageCount(), 40001);
  c->Flush();
  auto file = fs.Find("big.dat");
  EXPECT_EQ(file->Size, 40001LL * 65536);
  uint8_t got[4] = {};
  auto probe = c->NewPage();
  p.reset();
  c->Invalidate();  // read back from the file at its 64-bit offset
  probe->SelectPage(40000);
  probe->Read(8, got, 4, 0);
  EXPECT_EQ(got[0], 0x5A);
}

TEST_F(PageCache, NewTilesAreZeroWhereNothingWasRead) {
  {
    auto dirty = Created(fs, u"dirty.dat");
    auto p = dirty->NewPage();
    for (int n = 0; n < 8; ++n) {
      p->SelectPageForWrite(n);
      std::memset(p->Data(), 0xAB, 8192);
      p->MarkModified();
    }
    p.reset();
    dirty->Discard();
  }
  fs.PutContent("short.dat", Bytes(100, 7));
  auto c = Opened(fs, u"short.dat");
  auto p = c->NewPage();
  p->SelectPage(0);  // the file ends after 100 bytes of the block
  EXPECT_EQ(p->Data()[99], 7);
  EXPECT_EQ(p->Data()[100], 0);
  EXPECT_EQ(p->Data()[8191], 0);
  p->SelectPageForWrite(3);
  p->PutWord(0, 1);
  c->Flush();
  const Bytes file = fs.Content("short.dat");
  ASSERT_EQ(file.size(), 4u * 8192);
  for (size_t i = 100; i < file.size(); ++i) {
    if (i == 3 * 8192) continue;
    ASSERT_EQ(file[i], 0) << i;
  }
}

TEST_F(PageCache, ThreadsOnSeparateStoragesShareTheCacheSafely) {
  pm.CacheLimit = 4 * 8192;
  MemoryFileSystemFake fs2;
  auto work = [this](MemoryFileSystemFake& f, const char16_t* name) {
    auto c = Created(f, name);
    auto p = c->NewPage();
    for (int round = 0; round < 300; ++round) {
      p->SelectPageForWrite(round % 20);
      p->PutInteger(0, round);
      if (round % 10 == 9) c->Flush();
    }
    p.reset();
    c->Close();
  };
  std::thread t1(work, std::ref(fs), u"one.dat");
  std::thread t2(work, std::ref(fs2), u"two.dat");
  t1.join();
  t2.join();
  EXPECT_EQ(pm.TileCount(), 0);
  EXPECT_EQ(fs.Content("one.dat").size(), 20u * 8192);
}

// --- Flushing visits only the storage's changed tiles -----------------------

// Remembers every write (file, offset, count) and read (offset, count), and
// counts size queries.
class WriteLogFileSystem : public MemoryFileSystemFake {
 public:
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override {
    Reads.emplace_back(offset, count);
    return MemoryFileSystemFake::FileRead(handle, buffer, count, offset);
  }
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override {
    Log.push_back({FileOfHandle(handle).get(), offset, count});
    return MemoryFileSystemFake::FileWrite(handle, buffer, count, offset);
  }
  int64_t FileSize(int32_t handle) override {
    ++SizeQueries;
    return MemoryFileSystemFake::FileSize(handle);
  }
  // The offsets written to one file since the log was last cleared.
  std::vector<int64_t> OffsetsOf(const std::string& name) const {
    std::vector<int64_t> out;
    for (const auto& [offset, count] : WritesOf(name)) out.push_back(offset);
    return out;
  }
  // The writes (offset, count) to one file since the log was last cleared.
  std::vector<std::pair<int64_t, int64_t>> WritesOf(const std::string& name) const {
    std::vector<std::pair<int64_t, int64_t>> out;
    const File* f = Find(name).get();
    for (const Write& w : Log) {
      if (w.F == f) out.emplace_back(w.Offset, w.Count);
    }
    return out;
  }

  struct Write {
    const File* F;
    int64_t Offset;
    int64_t Count;
  };
  std::vector<Write> Log;
  std::vector<std::pair<int64_t, int64_t>> Reads;
  int SizeQueries = 0;
};

class PageCacheFlush : public PageCache {
 protected:
  // Writes one integer at the start of a page.
  static void Put(TQlbClientStoragePage& p, int32_t page, int32_t value) {
    p.SelectPageForWrite(page);
    p.PutInteger(0, value);
  }
  static int32_t IntAt(const Bytes& file, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, file.data() + offset, 4);
    return v;
  }

  WriteLogFileSystem wfs;
};

TEST_F(PageCacheFlush, InterleavedStoragesEachWriteOnlyTheirOwnTilesInBlockOrder) {
  auto a = Created(wfs, u"a.dat");
  auto b = Created(wfs, u"b.dat", 512);
  auto c = Created(wfs, u"c.dat", 16384);
  auto pa = a->NewPage();
  auto pb = b->NewPage();
  auto pc = c->NewPage();
  for (int round = 0; round < 3; ++round) {
    for (int32_t n : {7, 2, 5, 0}) {
      Put(*pa, n, 100 * round + n);
      Put(*pb, n * 16 + 3, 200 * round + n);  // one page in each block n
      Put(*pc, n, 300 * round + n);
    }
    wfs.Log.clear();
    b->Flush();
    EXPECT_EQ(wfs.OffsetsOf("b.dat"), (std::vector<int64_t>{0, 2 * 8192, 5 * 8192, 7 * 8192}));
    EXPECT_EQ(wfs.Log.size(), 4u);
    wfs.Log.clear();
    b->Flush();  // nothing changed since
    EXPECT_TRUE(wfs.Log.empty());
    Put(*pa, 2, -1);  // the same tile twice before a flush is written once
    Put(*pa, 2, 100 * round + 2);
    a->Flush();
    c->Flush();
    EXPECT_EQ(wfs.OffsetsOf("a.dat"), (std::vector<int64_t>{0, 2 * 8192, 5 * 8192, 7 * 8192}));
    EXPECT_EQ(wfs.OffsetsOf("c.dat"), (std::vector<int64_t>{0, 2 * 16384, 5 * 16384, 7 * 16384}));
    for (int32_t n : {0, 2, 5, 7}) {
      EXPECT_EQ(IntAt(wfs.Content("a.dat"), n * 8192), 100 * round + n);
      EXPECT_EQ(IntAt(wfs.Content("b.dat"), n * 8192 + 3 * 512), 200 * round + n);
      EXPECT_EQ(IntAt(wfs.Content("c.dat"), n * 16384), 300 * round + n);
    }
  }
}

TEST_F(PageCacheFlush, FlushAsksTheFileSizeOnlyWhenItIsNotKnown) {
  auto c = Created(wfs, u"size.dat");
  auto p = c->NewPage();
  Put(*p, 3, 1);
  wfs.SizeQueries = 0;
  for (int i = 0; i < 5; ++i) {
    Put(*p, i, i);
    c->Flush();
  }
  EXPECT_EQ(wfs.SizeQueries, 0);
  EXPECT_EQ(wfs.Find("size.dat")->Size, 5 * 8192);
  c->Reopen();
  c->Flush();
  EXPECT_EQ(wfs.SizeQueries, 1);
}

TEST_F(PageCacheFlush, SizeChangesByAnotherWriterAreCorrectedAfterInvalidateAndReopen) {
  auto c = Created(wfs, u"other.dat");
  auto p = c->NewPage();
  Put(*p, 1, 5);
  c->Flush();
  // Another writer shortens the file; invalidating reads the size again.
  wfs.PutContent("other.dat", Bytes(100, 9));
  c->Invalidate();
  EXPECT_EQ(c->PageCount(), 1);
  Put(*p, 0, 6);
  c->Flush();
  EXPECT_EQ(wfs.Find("other.dat")->Size, 8192);
  // After a reopen the size is asked again as well.
  wfs.PutContent("other.dat", Bytes(100, 9));
  c->Reopen();
  c->Flush();
  EXPECT_EQ(wfs.Find("other.dat")->Size, 8192);
}

TEST_F(PageCacheFlush, TilesPastAShrunkEndAreNeverWrittenAgain) {
  auto c = Created(wfs, u"cut.dat");
  auto p = c->NewPage();
  for (int32_t n = 0; n < 6; ++n) Put(*p, n, n + 1);
  c->SetPageCount(2);
  Put(*p, 1, 22);
  wfs.Log.clear();
  c->Flush();
  EXPECT_EQ(wfs.WritesOf("cut.dat"), (std::vector<std::pair<int64_t, int64_t>>{{0, 2 * 8192}}));
  EXPECT_EQ(wfs.Find("cut.dat")->Size, 2 * 8192);
  // Growing again brings zero pages, not the dropped changes.
  Put(*p, 5, 55);
  c->Flush();
  const Bytes file = wfs.Content("cut.dat");
  ASSERT_EQ(file.size(), 6u * 8192);
  EXPECT_EQ(IntAt(file, 8192), 22);
  EXPECT_EQ(IntAt(file, 3 * 8192), 0);
  EXPECT_EQ(IntAt(file, 5 * 8192), 55);
}

TEST_F(PageCacheFlush, ATileStraddlingAShrunkEndWritesOnlyTheBlocksInside) {
  auto a = Created(wfs, u"straddle.dat", 32768);
  auto b = Opened(wfs, u"straddle.dat", 8192);  // the storage's tiles become one block
  auto pa = a->NewPage();
  pa->SelectPageForWrite(0);  // a's own page still spans four blocks
  std::memset(pa->Data(), 0x33, 32768);
  pa->MarkModified();
  b->SetPageCount(2);
  a->Flush();
  const Bytes file = wfs.Content("straddle.dat");
  ASSERT_EQ(file.size(), 2u * 8192);
  EXPECT_EQ(file[16383], 0x33);
}

TEST_F(PageCacheFlush, DiscardedAndInvalidatedTilesAreNotWrittenLater) {
  fs.PutContent("dummy", Bytes{});  // the base fixture's file system stays unused
  auto c = Created(wfs, u"drop.dat");
  auto p = c->NewPage();
  for (int32_t n = 0; n < 4; ++n) Put(*p, n, n + 1);
  c->Flush();
  for (int32_t n = 0; n < 4; ++n) Put(*p, n, 90 + n);
  c->Discard();
  wfs.Log.clear();
  c->Flush();
  EXPECT_TRUE(wfs.Log.empty());
  Put(*p, 2, 33);
  c->Flush();
  EXPECT_EQ(wfs.OffsetsOf("drop.dat"), (std::vector<int64_t>{2 * 8192}));

  // A page still holding a discarded tile and writing to it again makes
  // the tile changed once more.
  Put(*p, 3, 70);
  c->Discard();
  p->PutInteger(4, 71);
  wfs.Log.clear();
  c->Flush();
  EXPECT_EQ(wfs.OffsetsOf("drop.dat"), (std::vector<int64_t>{3 * 8192}));

  c->Invalidate();
  Put(*p, 1, 44);  // read again, then changed
  wfs.Log.clear();
  c->Flush();
  EXPECT_EQ(wfs.OffsetsOf("drop.dat"), (std::vector<int64_t>{8192}));
  const Bytes file = wfs.Content("drop.dat");
  EXPECT_EQ(IntAt(file, 0), 1);
  EXPECT_EQ(IntAt(file, 8192), 44);
  EXPECT_EQ(IntAt(file, 2 * 8192), 33);
  EXPECT_EQ(IntAt(file, 3 * 8192), 70);
  EXPECT_EQ(IntAt(file, 3 * 8192 + 4), 71);
}

TEST_F(PageCacheFlush, TilesSweptByTheLimitComeBackAndAreWrittenOncePerChange) {
  pm.CacheLimit = 3 * 8192;
  auto c = Created(wfs, u"sweep.dat");
  auto p = c->NewPage();
  for (int round = 1; round <= 4; ++round) {
    for (int32_t n = 0; n < 8; ++n) Put(*p, n, round * 10 + n);
    wfs.Log.clear();
    c->Flush();
    // The eight tiles follow each other: one write.
    EXPECT_EQ(wfs.WritesOf("sweep.dat"),
              (std::vector<std::pair<int64_t, int64_t>>{{0, 8 * 8192}}));
    Put(*p, 9, 0);  // over the limit: the oldest clean tiles go
    p->Release();
    c->Flush();
    EXPECT_LE(pm.TileCount(), 3);  // what the limit holds
  }
  const Bytes file = wfs.Content("sweep.dat");
  for (int32_t n = 0; n < 8; ++n) EXPECT_EQ(IntAt(file, n * 8192), 40 + n);
}

TEST_F(PageCacheFlush, ChangedTilesThatFollowEachOtherAreWrittenTogetherInBlockOrder) {
  auto c = Created(wfs, u"runs.dat");
  auto p = c->NewPage();
  for (int32_t n = 0; n < 40; ++n) Put(*p, n, 0);
  c->Flush();
  // 3 to 22 are twenty tiles, more than one write takes (16 tiles of 8 KiB).
  for (int32_t n : {25, 1, 22, 21, 30, 31}) Put(*p, n, n);
  for (int32_t n = 3; n <= 20; ++n) Put(*p, n, n);
  p->Release();
  wfs.FailWrites = true;
  EXPECT_THROW(c->Flush(), EQlbPageManager);
  wfs.FailWrites = false;
  wfs.Log.clear();
  c->Flush();  // the failed write left every tile changed
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {8192, 8192}, {3 * 8192, 16 * 8192}, {19 * 8192, 4 * 8192}, {25 * 8192, 8192},
      {30 * 8192, 2 * 8192}};
  EXPECT_EQ(wfs.WritesOf("runs.dat"), expected);
  const Bytes file = wfs.Content("runs.dat");
  for (int32_t n = 0; n < 40; ++n) {
    const bool changed = n == 1 || (n >= 3 && n <= 22) || n == 25 || n == 30 || n == 31;
    EXPECT_EQ(IntAt(file, static_cast<size_t>(n) * 8192), changed ? n : 0) << n;
  }
}

TEST_F(PageCacheFlush, APageOutlivingItsStorageNeverWritesIntoTheNextStorageOfTheSameId) {
  auto a = Created(wfs, u"first.dat");
  auto pa = a->NewPage();
  Put(*pa, 0, 1);
  const int32_t id = a->StorageId();
  a->Close();
  auto b = Created(wfs, u"second.dat");
  ASSERT_EQ(b->StorageId(), id);
  auto pb = b->NewPage();
  Put(*pb, 0, 2);
  b->Flush();
  pa->PutInteger(0, 0x7777);  // a change to a tile no storage owns any more
  b->Flush();
  pa.reset();
  b->Flush();
  EXPECT_EQ(IntAt(wfs.Content("second.dat"), 0), 2);
  EXPECT_EQ(IntAt(wfs.Content("first.dat"), 0), 1);
}

TEST_F(PageCacheFlush, FlushAfterAGeometryChangeWritesHeldOldTilesThenTheNewOnes) {
  auto a = Created(wfs, u"geo.dat", 8192);
  auto pa = a->NewPage();
  Put(*pa, 2, 1);
  Put(*pa, 3, 1);  // held across the change
  auto b = Opened(wfs, u"geo.dat", 8192);
  b->SetPageSize(16384);
  pa->PutInteger(4, 0x4444);  // the detached tile changes again
  auto pb = b->NewPage();
  pb->SelectPageForWrite(0);
  pb->PutInteger(8192, 0x5555);  // block 1
  wfs.Log.clear();
  b->Flush();
  EXPECT_EQ(wfs.OffsetsOf("geo.dat"), (std::vector<int64_t>{3 * 8192, 0}));
  const Bytes file = wfs.Content("geo.dat");
  EXPECT_EQ(IntAt(file, 8192), 0x5555);
  EXPECT_EQ(IntAt(file, 2 * 8192), 1);
  EXPECT_EQ(IntAt(file, 3 * 8192 + 4), 0x4444);
  pa.reset();
  wfs.Log.clear();
  b->Flush();
  EXPECT_TRUE(wfs.Log.empty());
}

TEST_F(PageCacheFlush, AHeldPagePastAnEndShortenedByAnotherWriterGrowsTheFileAgain) {
  auto c = Created(wfs, u"short.dat");
  auto p = c->NewPage();
  Put(*p, 3, 1);
  c->Flush();
  wfs.PutContent("short.dat", Bytes(8192, 4));
  c->Invalidate();
  EXPECT_EQ(c->PageCount(), 1);
  Put(*p, 3, 2);  // the same page, still held
  EXPECT_EQ(c->PageCount(), 4);
  c->Flush();
  const Bytes file = wfs.Content("short.dat");
  ASSERT_EQ(file.size(), 4u * 8192);
  EXPECT_EQ(IntAt(file, 3 * 8192), 2);
  EXPECT_EQ(file[3 * 8192 + 4], 0);
  EXPECT_EQ(file[8192], 0);
}

// --- Eviction by recency, read-ahead and the memory bound ------------------

class PageCacheEviction : public PageCacheFlush {
 protected:
  // A file of `blocks` blocks whose block n begins with the integer n.
  std::unique_ptr<TQlbClientStorage> NumberedFile(const std::string& name, int32_t blocks) {
    Bytes bytes(static_cast<size_t>(blocks) * 8192, 0x5A);
    for (int32_t n = 0; n < blocks; ++n) std::memcpy(bytes.data() + n * 8192, &n, 4);
    wfs.PutContent(name, bytes);
    return Opened(wfs, std::u16string(name.begin(), name.end()));
  }
  // Selects page n for reading and returns its first integer.
  static int32_t ReadAt(TQlbClientStoragePage& p, int32_t n) {
    p.SelectPage(n);
    const int32_t v = p.GetInteger(0);
    p.Release();
    return v;
  }
};

TEST_F(PageCacheEviction, NeitherAChangedNorAHeldTileIsEvicted) {
  pm.CacheLimit = 3 * 8192;
  auto c = NumberedFile("keep.dat", 40);
  auto changed = c->NewPage();
  Put(*changed, 0, 1234);
  changed->Release();
  auto held = c->NewPage();
  held->SelectPage(1);
  const uint8_t* heldBytes = held->Data();
  auto p = c->NewPage();
  // Out of order, so every page is a read of its own; two rounds over a
  // range far above the limit.
  for (int round = 0; round < 2; ++round) {
    for (int32_t n = 39; n >= 2; n -= 3) EXPECT_EQ(ReadAt(*p, n), n);
  }
  EXPECT_TRUE(wfs.Log.empty());  // the cache wrote nothing on its own
  EXPECT_EQ(held->Data(), heldBytes);
  EXPECT_EQ(held->GetInteger(0), 1);
  wfs.Reads.clear();
  EXPECT_EQ(ReadAt(*p, 0), 1234);
  EXPECT_TRUE(wfs.Reads.empty());
  EXPECT_LE(pm.CacheSize(), pm.CacheLimit);
  c->Flush();
  EXPECT_EQ(IntAt(wfs.Content("keep.dat"), 0), 1234);
}

TEST_F(PageCacheEviction, TheOldestTileNotUsedAgainGoesFirst) {
  pm.CacheLimit = 4 * 8192;
  auto c = NumberedFile("lru.dat", 8);
  auto p = c->NewPage();
  for (int32_t n : {0, 2, 4, 6}) ReadAt(*p, n);  // no two in a row: no read-ahead
  ReadAt(*p, 0);                                  // 2 is now the oldest
  wfs.Reads.clear();
  EXPECT_EQ(ReadAt(*p, 3), 3);
  EXPECT_EQ(wfs.Reads, (std::vector<std::pair<int64_t, int64_t>>{{3 * 8192, 8192}}));
  wfs.Reads.clear();
  for (int32_t n : {6, 4, 0, 3}) EXPECT_EQ(ReadAt(*p, n), n);
  EXPECT_TRUE(wfs.Reads.empty());
  EXPECT_EQ(ReadAt(*p, 2), 2);  // evicted, so read again
  EXPECT_EQ(wfs.Reads.size(), 1u);
  EXPECT_EQ(pm.TileCount(), 4);
}

TEST_F(PageCacheEviction, ReadingInOrderReadsAheadInGrowingRunsUpToTheEnd) {
  pm.CacheLimit = 64 * 8192;
  auto c = NumberedFile("scan.dat", 40);
  auto p = c->NewPage();
  for (int32_t n = 0; n < 40; ++n) ASSERT_EQ(ReadAt(*p, n), n);
  // One tile, then runs of 2, 4, 8 and 16 tiles; the last run stops at the
  // end of the file.
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {0, 8192}, {8192, 2 * 8192}, {3 * 8192, 4 * 8192}, {7 * 8192, 8 * 8192},
      {15 * 8192, 16 * 8192}, {31 * 8192, 9 * 8192}};
  EXPECT_EQ(wfs.Reads, expected);
  EXPECT_EQ(pm.TileCount(), 40);
}

TEST_F(PageCacheEviction, ReadAheadStopsAtACachedTileAndZeroesWhatLiesPastTheEnd) {
  pm.CacheLimit = 6 * 8192;
  // Reused buffers of an earlier file hold 0xCD, so zeros must be written.
  auto other = Created(wfs, u"dirty.dat");
  auto q = other->NewPage();
  for (int32_t n = 0; n < 6; ++n) {
    q->SelectPageForWrite(n);
    const Bytes dirty(8192, 0xCD);
    q->Write(dirty.data(), 0, 8192, 0);
  }
  q.reset();
  other->Flush();
  other->Close();

  // Five whole blocks and 100 bytes of a sixth.
  wfs.PutContent("short.dat", Bytes(5 * 8192 + 100, 0xAB));
  auto c = Opened(wfs, u"short.dat");
  auto p = c->NewPage();
  Put(*p, 2, 77);  // changed in the cache, not yet in the file
  p->Release();
  wfs.Reads.clear();
  ReadAt(*p, 0);
  ReadAt(*p, 1);  // in order, but the run of two stops before the changed tile
  EXPECT_EQ(ReadAt(*p, 2), 77);
  ReadAt(*p, 3);  // out of order after the run that ended at 2
  ReadAt(*p, 4);  // in order: a run of two over the end of the file
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {0, 8192}, {8192, 8192}, {3 * 8192, 8192}, {4 * 8192, 2 * 8192}};
  EXPECT_EQ(wfs.Reads, expected);
  p->SelectPage(5);
  for (int32_t i = 0; i < 8192; ++i) {
    ASSERT_EQ(p->Data()[i], i < 100 ? 0xAB : 0) << i;
  }
  EXPECT_EQ(wfs.Reads.size(), expected.size());
}

TEST_F(PageCacheEviction, AScanLargerThanTheCacheKeepsTheTilesUsedBeforeIt) {
  pm.CacheLimit = 8 * 8192;
  auto hot = NumberedFile("hot.dat", 8);
  auto scanned = NumberedFile("big.dat", 40);
  auto h = hot->NewPage();
  for (int32_t n : {0, 2, 4}) ReadAt(*h, n);
  auto p = scanned->NewPage();
  for (int32_t round = 0; round < 2; ++round) {
    for (int32_t n = 0; n < 40; ++n) ASSERT_EQ(ReadAt(*p, n), n);
  }
  EXPECT_LE(pm.CacheSize(), pm.CacheLimit);
  wfs.Reads.clear();
  for (int32_t n : {0, 2, 4}) EXPECT_EQ(ReadAt(*h, n), n);
  EXPECT_TRUE(wfs.Reads.empty());
}

TEST_F(PageCacheEviction, OverLimitWhenChangedOrHeldTilesAloneExceedTheLimit) {
  pm.CacheLimit = 2 * 8192;
  auto c = Created(wfs, u"over.dat");
  auto p = c->NewPage();
  Put(*p, 0, 1);
  Put(*p, 1, 2);
  EXPECT_FALSE(pm.OverLimit());
  Put(*p, 2, 3);
  EXPECT_TRUE(pm.OverLimit());
  EXPECT_EQ(pm.CacheSize(), 3 * 8192);
  c->Flush();  // clean now, and only page 2 is held
  EXPECT_FALSE(pm.OverLimit());
  std::vector<std::unique_ptr<TQlbClientStoragePage>> held;
  for (int32_t n = 0; n < 3; ++n) {
    held.push_back(c->NewPage());
    held.back()->SelectPage(n);
  }
  EXPECT_TRUE(pm.OverLimit());
  held.clear();
  EXPECT_FALSE(pm.OverLimit());
}

TEST_F(PageCacheEviction, ASpillWritesTheGivenFilesTilesUsedLongestAgoAndLeavesTheRest) {
  pm.CacheLimit = 8 * 8192;  // a spill goes a little under it
  auto a = Created(wfs, u"a.dat");
  auto b = Created(wfs, u"b.dat");
  auto pa = a->NewPage();
  auto pb = b->NewPage();
  // b's changes are the oldest, but b is not spilled.
  Put(*pb, 0, 70);
  Put(*pb, 1, 71);
  pb->Release();
  for (int32_t n = 0; n < 10; ++n) Put(*pa, n, 100 + n);
  Put(*pa, 0, 200);  // page 0 is busy again
  pa->Release();
  auto held = a->NewPage();
  held->SelectPage(5);
  ASSERT_TRUE(pm.OverLimit());  // 12 changed tiles

  wfs.Log.clear();
  const int32_t ids[] = {a->StorageId()};
  EXPECT_TRUE(pm.Spill(ids));
  // The five oldest of a that no page holds, runs in one write each.
  EXPECT_EQ(wfs.WritesOf("a.dat"),
            (std::vector<std::pair<int64_t, int64_t>>{{8192, 4 * 8192}, {6 * 8192, 8192}}));
  EXPECT_TRUE(wfs.WritesOf("b.dat").empty());
  EXPECT_FALSE(pm.OverLimit());
  const Bytes spilled = wfs.Content("a.dat");
  for (int32_t n : {1, 2, 3, 4, 6}) EXPECT_EQ(IntAt(spilled, n * 8192), 100 + n) << n;
  EXPECT_EQ(IntAt(spilled, 0), 0);

  // The spilled tiles are clean: a flush writes only the others.
  wfs.Log.clear();
  a->Flush();
  EXPECT_EQ(wfs.WritesOf("a.dat"), (std::vector<std::pair<int64_t, int64_t>>{
                                       {0, 8192}, {5 * 8192, 8192}, {7 * 8192, 3 * 8192}}));
  const Bytes flushed = wfs.Content("a.dat");
  EXPECT_EQ(IntAt(flushed, 0), 200);
  for (int32_t n = 1; n < 10; ++n) EXPECT_EQ(IntAt(flushed, n * 8192), 100 + n) << n;
}

// A spill keeps a tile used again in a later operation over tiles used once
// since, even when those were used last; takes close together are one use.
TEST_F(PageCacheEviction, ASpillKeepsATileUsedAgainLaterOverTilesUsedOnce) {
  struct Case {
    const char* name;
    bool againLater;  // page 0 taken again after many other takes, else at once
    std::vector<std::pair<int64_t, int64_t>> spilled;
  };
  const Case cases[] = {
      {"used again later", true, {{8192, 3 * 8192}}},
      {"taken twice at once", false, {{0, 3 * 8192}}},
  };
  pm.CacheLimit = 8 * 8192;  // a spill goes a little under it
  wfs.PutContent("other.dat", Bytes(2 * 8192, 0));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = std::string(k.againLater ? "later" : "atonce") + ".dat";
    auto a = Created(wfs, std::u16string(name.begin(), name.end()));
    auto other = Opened(wfs, u"other.dat");
    auto pa = a->NewPage();
    auto po = other->NewPage();
    auto put = [&](int32_t n, int32_t value) {
      Put(*pa, n, value);
      pa->Release();
    };
    put(0, 100);
    if (!k.againLater) put(0, 100);
    for (int32_t i = 0; i < 200; ++i) {
      po->SelectPage(i % 2);
      po->Release();
    }
    if (k.againLater) put(0, 100);
    for (int32_t n = 1; n < 10; ++n) put(n, 100 + n);
    ASSERT_TRUE(pm.OverLimit());  // 10 changed tiles
    wfs.Log.clear();
    const int32_t ids[] = {a->StorageId()};
    EXPECT_TRUE(pm.Spill(ids));
    EXPECT_EQ(wfs.WritesOf(name), k.spilled);
    a->Flush();
    for (int32_t n = 0; n < 10; ++n) EXPECT_EQ(IntAt(wfs.Content(name), n * 8192), 100 + n) << n;
  }
}

TEST_F(PageCacheEviction, ASpillThatCannotGetUnderTheLimitSaysSo) {
  pm.CacheLimit = 2 * 8192;
  auto c = Created(wfs, u"held.dat");
  std::vector<std::unique_ptr<TQlbClientStoragePage>> held;
  for (int32_t n = 0; n < 3; ++n) {
    held.push_back(c->NewPage());
    Put(*held.back(), n, n);
  }
  wfs.Log.clear();
  const int32_t ids[] = {c->StorageId()};
  EXPECT_FALSE(pm.Spill(ids));
  EXPECT_TRUE(wfs.Log.empty());  // held tiles stay in the cache, changed
  held.clear();
  c->Flush();
  for (int32_t n = 0; n < 3; ++n) EXPECT_EQ(IntAt(wfs.Content("held.dat"), n * 8192), n);
}

TEST_F(PageCacheEviction, ThousandsOfTilesAreAllFoundAgain) {
  pm.CacheLimit = int64_t{1} << 30;
  constexpr int32_t kTiles = 2500;  // more than the table's first size
  auto c = Created(wfs, u"many.dat");
  auto p = c->NewPage();
  for (int32_t n = 0; n < kTiles; ++n) Put(*p, n, n * 3);
  c->Flush();
  EXPECT_EQ(pm.TileCount(), kTiles);
  wfs.Reads.clear();
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) {
    const auto n = static_cast<int32_t>(rng() % kTiles);
    ASSERT_EQ(ReadAt(*p, n), n * 3);
  }
  EXPECT_TRUE(wfs.Reads.empty());
}

// Random writes, flushes, shrinks, discards, reopenings, outside changes and
// page-size changes over three storages, checked at every flush against a
// model of each file's bytes.
TEST_F(PageCacheFlush, RandomOperationsKeepEveryFileEqualToItsModel) {
  constexpr int64_t kBlock = 8192;
  constexpr int64_t kMaxBlocks = 12;
  struct Model {
    std::string Name;
    std::unique_ptr<TQlbClientStorage> Client;
    std::unique_ptr<TQlbClientStoragePage> Page;
    std::unique_ptr<TQlbClientStoragePage> Held;
    Bytes File;     // what the file holds after the last flush
    Bytes Logical;  // what the cache shows: BlockCount blocks
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    pm.CacheLimit = 6 * kBlock;
    std::mt19937 rng(seed);
    auto below = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
    std::vector<Model> models(3);
    const int32_t pageSizes[] = {512, 8192, 16384};
    for (int i = 0; i < 3; ++i) {
      Model& m = models[static_cast<size_t>(i)];
      m.Name = "model" + std::to_string(seed) + "_" + std::to_string(i) + ".dat";
      m.Client = Created(wfs, std::u16string(m.Name.begin(), m.Name.end()), pageSizes[i]);
      m.Page = m.Client->NewPage();
      m.Held = m.Client->NewPage();
    }
    auto flushAndCheck = [&](Model& m, int step) {
      m.Client->Flush();
      m.File = m.Logical;
      const Bytes got = wfs.Content(m.Name);
      ASSERT_EQ(got.size(), m.File.size()) << m.Name << " step " << step;
      const auto diff = std::mismatch(got.begin(), got.end(), m.File.begin());
      ASSERT_TRUE(diff.first == got.end())
          << m.Name << " step " << step << " first difference at " << (diff.first - got.begin());
    };
    for (int step = 0; step < 1500; ++step) {
      Model& m = models[static_cast<size_t>(below(3))];
      TQlbClientStorage& c = *m.Client;
      const int64_t blocks = static_cast<int64_t>(m.Logical.size()) / kBlock;
      const int64_t op = below(100);
      if (op < 55) {
        // A run of bytes inside one page; writes to the part of a tile past
        // the end are left out, as no page holder may rely on them.
        const int32_t ps = c.PageSize();
        const int64_t offset = below(kMaxBlocks * kBlock);
        const auto page = static_cast<int32_t>(offset / ps);
        const int64_t inPage = offset % ps;
        const int64_t count = std::min<int64_t>(1 + below(64), ps - inPage);
        const int64_t perTile = std::max<int64_t>(1, ps / kBlock);
        const int64_t tileFirst = offset / kBlock / perTile * perTile;
        if (tileFirst < blocks && (offset + count - 1) / kBlock >= blocks) continue;
        Bytes data(static_cast<size_t>(count));
        for (auto& byte : data) byte = static_cast<uint8_t>(rng());
        m.Page->SelectPageForWrite(page);
        m.Page->Write(data.data(), 0, static_cast<int32_t>(count), static_cast<int32_t>(inPage));
        if (tileFirst >= blocks) m.Logical.resize(static_cast<size_t>((tileFirst + perTile) * kBlock), 0);
        std::copy(data.begin(), data.end(), m.Logical.begin() + offset);
      } else if (op < 70) {
        flushAndCheck(m, step);
      } else if (op < 75) {
        if (blocks > 0 && below(2) == 0) {
          m.Held->SelectPage(static_cast<int32_t>(below(blocks * kBlock / c.PageSize())));
        } else {
          m.Held->Release();
        }
      } else if (op < 81) {
        // Shrink to whole runs of four blocks, so no tile straddles the end.
        const int64_t keep = 4 * (1 + below(2)) * kBlock;
        if (keep >= static_cast<int64_t>(m.Logical.size())) continue;
        c.SetPageCount(static_cast<int32_t>(keep / c.PageSize()));
        m.Logical.resize(static_cast<size_t>(keep));
        flushAndCheck(m, step);
      } else if (op < 87) {
        c.Discard();
        Bytes view = m.File;
        view.resize(m.Logical.size(), 0);
        m.Logical = std::move(view);
      } else if (op < 92) {
        // Another writer changes the file; invalidating reads it again.
        flushAndCheck(m, step);
        Bytes outside = m.File;
        outside.resize(static_cast<size_t>(below(kMaxBlocks * kBlock)), 0);
        for (int i = 0; i < 20 && !outside.empty(); ++i) {
          outside[static_cast<size_t>(below(static_cast<int64_t>(outside.size())))] =
              static_cast<uint8_t>(rng());
        }
        wfs.PutContent(m.Name, outside);
        c.Invalidate();
        m.File = outside;
        const int64_t newBlocks = (static_cast<int64_t>(outside.size()) + kBlock - 1) / kBlock;
        outside.resize(static_cast<size_t>(newBlocks * kBlock), 0);
        m.Logical = std::move(outside);
      } else if (op < 95) {
        c.Reopen();
      } else if (&m == &models[2]) {
        const int32_t sizes[] = {8192, 16384, 32768};
        const int32_t before = c.PageSize();
        c.SetPageSize(sizes[below(3)]);
        m.Held->Release();
        if (c.PageSize() != before) {
          // The old tiles' changes went to the file; it may have grown.
          m.File = m.Logical;
          m.File.resize(static_cast<size_t>(wfs.Find(m.Name)->Size), 0);
          ASSERT_EQ(wfs.Content(m.Name), m.File) << m.Name << " step " << step;
        }
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (Model& m : models) {
      flushAndCheck(m, -1);
      if (::testing::Test::HasFatalFailure()) return;
      m.Page.reset();
      m.Held.reset();
      m.Client->Close();
    }
    EXPECT_EQ(pm.TileCount(), 0);
  }
}

// Storages of real files, whose open modes the operating system enforces.
class PageCacheReopen : public PageCache {
 protected:
  PageCacheReopen() {
    osfs.SetRootDirectory(dir.Path());
    std::ofstream(DiskPath(), std::ios::binary) << std::string(8192, 'a');
  }
  std::string DiskPath() const { return dir.Path() + "/reopen.dat"; }
  std::unique_ptr<TQlbClientStorage> OpenedAs(bool readOnly, bool exclusive) {
    auto c = Client(osfs, u"reopen.dat");
    c->OpenStorage(readOnly, exclusive);
    return c;
  }
  // True when another handle of the given mode can be had on the file now.
  bool OthersMayOpen(uint32_t mode) const {
    const platform::FileHandle h = platform::FileOpen(DiskPath(), mode);
    if (h == platform::kInvalidHandle) return false;
    platform::FileClose(h);
    return true;
  }
  std::string DiskContent() const {
    std::ifstream in(DiskPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir;
  TvrOSFileSystem osfs;
};

TEST_F(PageCacheReopen, ExclusiveStorageStillKeepsOthersOutAfterAReopen) {
  auto c = OpenedAs(false, true);
  ASSERT_FALSE(OthersMayOpen(platform::kOpenRead | platform::kShareDenyNone));
  c->Reopen();
  EXPECT_FALSE(OthersMayOpen(platform::kOpenRead | platform::kShareDenyNone));
  auto p = c->NewPage();
  p->SelectPage(0);
  EXPECT_EQ(p->Data()[0], 'a');
}

TEST_F(PageCacheReopen, ReadOnlyStorageStillCannotWriteAfterAReopen) {
  auto c = OpenedAs(true, false);
  c->Reopen();
  // A reader that denies writers gets in only while nobody holds write access.
  EXPECT_TRUE(OthersMayOpen(platform::kOpenRead | platform::kShareDenyWrite));
  auto p = c->NewPage();
  p->SelectPageForWrite(0);
  p->PutInteger(0, 12345);
  EXPECT_THROW(c->Flush(), EQlbPageManager);
  c->Discard();
  p.reset();
  c->Close();
  EXPECT_EQ(DiskContent(), std::string(8192, 'a'));
}

TEST_F(PageCacheReopen, ReopenOfAVanishedFileRaisesAndTheStorageStillCloses) {
  auto c = OpenedAs(false, false);
  std::filesystem::remove(DiskPath());
  EXPECT_THROW(c->Reopen(), EQlbPMStorageNotFound);
  EXPECT_NO_THROW(c->Close());
  EXPECT_EQ(pm.TileCount(), 0);
}

TEST(PageManagerInstance, IsOneObjectPerProcess) { EXPECT_EQ(&PageManager(), &PageManager()); }

}  // namespace
}  // namespace qlb
