#include "foundation/QlbPageMan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"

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
  EXPECT_NE(pm.Storage(a->StorageId()), nullptr);
  EXPECT_EQ(fs.OpenHandles(), 1);
}

TEST_F(PageCache, CacheOfModifiedTilesGrowsPastItsLimitAndCleanOnesAreSwept) {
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
  p->SelectPageForWrite(10);  // the sweep frees every clean, unused tile
  EXPECT_EQ(pm.TileCount(), 1);
  EXPECT_EQ(pm.CacheSize(), 8192);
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

TEST(PageManagerInstance, IsOneObjectPerProcess) { EXPECT_EQ(&PageManager(), &PageManager()); }

}  // namespace
}  // namespace qlb
