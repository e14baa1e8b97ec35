#include "tables/QlbLocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LockWaitTestSupport.h"
#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrFileSystem.h"
#include "platform/PlatformTime.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using qlb::testing::RaisedError;
using qlb::testing::TempDir;
using qlb::testing::WaitSeen;
using Bytes = std::vector<uint8_t>;

Bytes ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Overwrites bytes of a file in place, as another program could.
void PatchDiskFile(const std::string& path, int64_t offset, const Bytes& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void AppendDiskFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Lock files of the table "orders.dat" in a fresh folder, with short waits.
class LockFileTest : public ::testing::Test {
 protected:
  LockFileTest() : step_(LockFileWaitStep.load()), attempts_(LockFileAttempts.load()) {
    fs_.SetRootDirectory(dir_.Path());
    LockFileWaitStep = 1;
    LockFileAttempts = 20;
  }
  ~LockFileTest() override {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }

  std::unique_ptr<TQlbLockFile> Client(uint64_t id, const std::string& user,
                                       TvrFileSystem* fileSystem = nullptr) {
    auto client = std::make_unique<TQlbLockFile>(fileSystem ? *fileSystem : fs_);
    client->OwnerId = id;
    client->UserName = user;
    client->Open("orders.dat", false);
    return client;
  }
  // A client that asks for the read level with its entry, as a table's open does.
  std::unique_ptr<TQlbLockFile> Reader(uint64_t id, const std::string& user) {
    auto client = std::make_unique<TQlbLockFile>(fs_);
    client->OwnerId = id;
    client->UserName = user;
    client->Open("orders.dat", false, true);
    return client;
  }
  std::string LockPath() const { return dir_.Path() + "/orders.net"; }
  std::string MovePath() const { return dir_.Path() + "/orders.mov"; }
  TQlbLockStatus Status(TQlbLockFile& client) {
    TQlbLockStatus status;
    client.GetStatus(status);
    return status;
  }

  TempDir dir_;
  TvrOSFileSystem fs_;

 private:
  int32_t step_, attempts_;
};

// ---------------------------------------------------------------------------
// Layouts

TEST(LockFileLayoutTest, HeaderFieldsSitAtTheirOffsets) {
  TQlbLockHeader header;
  header.ChangeCounter = 0x0102030405060708;
  header.IndexCount = 0x0A0B;
  header.State = -1;
  header.Waiting = 2;
  header.WriteWaiters = 1;
  header.EntrySlots = 3;
  header.ActiveClients = 0x0102;
  const Bytes want = {
      0x55, 0xCF, 0x4B, 0x83,                         // signature
      0x05, 0x00,                                     // version
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // change counter
      0x0B, 0x0A,                                     // index count
      0xFF, 0xFF,                                     // state -1
      0x02, 0x00, 0x01, 0x00,                         // waiting, write waiters
      0x03, 0x00, 0x02, 0x01,                         // entry slots, active
  };
  Bytes got(TQlbLockHeader::kSize);
  header.Encode(got.data());
  EXPECT_EQ(got, want);
  EXPECT_EQ(TQlbLockHeader::Decode(want.data()), header);
}

TEST(LockFileLayoutTest, EntryFieldsSitAtTheirOffsets) {
  TQlbLockEntry entry;
  entry.OwnerId = 0x1122334455667788;
  entry.UserName = "Anna";
  entry.Held = 1;
  entry.Wanted = 2;
  entry.Record = 0xDEADBEEF;
  Bytes want = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 4, 'A', 'n', 'n', 'a'};
  want.resize(49, 0);  // the rest of the 41-byte name field
  want.insert(want.end(), {1, 2, 0xEF, 0xBE, 0xAD, 0xDE});
  ASSERT_EQ(want.size(), 55u);
  Bytes got(TQlbLockEntry::kStoredSize, 0xCC);
  entry.Encode(got.data());
  EXPECT_EQ(got, want);
  EXPECT_EQ(TQlbLockEntry::Decode(want.data()), entry);
}

TEST(LockFileLayoutTest, UserNamesAreCutToFortyBytes) {
  TQlbLockEntry entry;
  entry.UserName = std::string(60, 'u');
  Bytes image(TQlbLockEntry::kStoredSize);
  entry.Encode(image.data());
  EXPECT_EQ(image[8], 40);
  EXPECT_EQ(TQlbLockEntry::Decode(image.data()).UserName, std::string(40, 'u'));
  image[8] = 200;  // a stored length that overruns the field
  EXPECT_EQ(TQlbLockEntry::Decode(image.data()).UserName.size(), 40u);
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(LockFileTest, FirstClientCreatesTheLockFileAndTakesSlotZero) {
  auto a = Client(0x0A0B0C0D, "alice");
  Bytes want = {0x55, 0xCF, 0x4B, 0x83, 5, 0, 0, 0, 0, 0, 0, 0, 0,
                0,    0,    0,    0,    0, 0, 0, 0, 0, 1, 0, 1, 0};  // one slot, one client
  Bytes slot = {0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 5, 'a', 'l', 'i', 'c', 'e'};
  slot.resize(55, 0);
  slot.push_back(0xFF);  // liveness byte
  want.insert(want.end(), slot.begin(), slot.end());
  EXPECT_EQ(ReadDiskFile(LockPath()), want);
  EXPECT_FALSE(fs::exists(MovePath()));  // made by the first move
  EXPECT_EQ(a->OwnSlot(), 0);
  EXPECT_EQ(a->GetActiveCount(), 1);
  EXPECT_EQ(a->Nesting(), 0);
}

TEST_F(LockFileTest, RelationTablesUseTheirOwnExtensions) {
  TQlbLockFile client(fs_);
  client.OwnerId = 1;
  client.Open("links", true);
  EXPECT_TRUE(fs::exists(dir_.Path() + "/links.rnt"));
  client.LogMove(1, 2);
  EXPECT_TRUE(fs::exists(dir_.Path() + "/links.rmv"));
}

TEST_F(LockFileTest, NewFilesGetThePermissionsTheUmaskLeaves) {
  const mode_t old = ::umask(077);
  auto a = Client(1, "a");
  a->LogMove(1, 2);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(MovePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LockFileTest, FreedSlotsAreReusedAndTheSlotCountNeverShrinks) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  EXPECT_EQ(b->OwnSlot(), 1);
  a->Close();
  auto status = Status(*b);
  EXPECT_EQ(status.EntrySlots, 2);
  EXPECT_EQ(status.ActiveClients, 1);
  EXPECT_FALSE(status.Entries[0].InUse);
  const Bytes file = ReadDiskFile(LockPath());
  EXPECT_EQ(Bytes(file.begin() + 26, file.begin() + 81), Bytes(55, 0));
  auto c = Client(3, "c");
  EXPECT_EQ(c->OwnSlot(), 0);
  EXPECT_EQ(Status(*c).EntrySlots, 2);
}

TEST_F(LockFileTest, TheLastClientDeletesBothFiles) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  a->LogMove(1, 2);
  a->Close();
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_TRUE(fs::exists(MovePath()));
  b.reset();  // the destructor closes, though b never opened the move file
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(MovePath()));
}

// Kept files: the entry is freed as by Close, the files stay for the next Open.
TEST_F(LockFileTest, AKeptClientHoldsNothingAndItsFilesGoWhenItLetsGo) {
  auto a = Client(1, "a");
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  a->LowerLevel(1, 0);
  a->CloseKeepingFiles();
  EXPECT_TRUE(a->IsKept());
  EXPECT_FALSE(a->IsOpen());
  const Bytes file = ReadDiskFile(LockPath());
  ASSERT_EQ(file.size(), 26u + 56u);
  const TQlbLockHeader header = TQlbLockHeader::Decode(file.data());
  EXPECT_EQ(header.ActiveClients, 0);
  EXPECT_EQ(header.State, 0);
  EXPECT_EQ(Bytes(file.begin() + 26, file.begin() + 81), Bytes(55, 0));
  // Another client is alone beside it.
  auto b = Client(2, "b");
  EXPECT_EQ(b->OwnSlot(), 0);
  EXPECT_TRUE(b->EnterExclusive());
  b->LeaveExclusive();
  b->Close();  // the last client: it deletes the files the kept one holds
  EXPECT_FALSE(fs::exists(LockPath()));

  // The kept handles lead nowhere now: Open makes the files again.
  a->Open("orders.dat", false);
  EXPECT_TRUE(fs::exists(LockPath()));
  a->LogMove(1, 2);
  EXPECT_TRUE(fs::exists(MovePath()));
  EXPECT_EQ(a->GetActiveCount(), 1);
  a->CloseKeepingFiles();
  EXPECT_TRUE(fs::exists(LockPath()));
  a->Close();
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(MovePath()));
}

TEST_F(LockFileTest, AKeptClientWhoseMoveFileWentMakesItAgainAndSeesNewMoves) {
  auto a = Client(1, "a");
  a->LogMove(1, 2);
  a->CloseKeepingFiles();
  // A client that died between deleting the two files left the lock file.
  fs::remove(MovePath());
  a->Open("orders.dat", false);
  EXPECT_FALSE(fs::exists(MovePath()));
  auto b = Client(2, "b");
  b->LogMove(5, 6);
  EXPECT_TRUE(fs::exists(MovePath()));
  uint32_t first = 0, last = 0;
  ASSERT_TRUE(a->ReadMove(first, last));
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(last, 6u);
}

TEST_F(LockFileTest, KeptFilesAreTakenBackByNameAndLetGoTogether) {
  TQlbKeptLockFiles kept;
  auto a = Client(1, "a");
  a->CloseKeepingFiles();
  kept.Keep(std::move(a));
  auto twin = Client(2, "b");
  twin->CloseKeepingFiles();
  kept.Keep(std::move(twin));  // the same files: only one object stays
  EXPECT_EQ(kept.Count(), 1u);
  EXPECT_EQ(kept.Take(fs_, "other.dat", false), nullptr);
  EXPECT_EQ(kept.Take(fs_, "orders.dat", true), nullptr);
  std::unique_ptr<TQlbLockFile> back = kept.Take(fs_, "orders.dat", false);
  ASSERT_NE(back, nullptr);
  back->Open("orders.dat", false);
  EXPECT_EQ(back->GetActiveCount(), 1);
  back->CloseKeepingFiles();
  kept.Keep(std::move(back));
  EXPECT_TRUE(fs::exists(LockPath()));
  kept.Release();
  EXPECT_EQ(kept.Count(), 0u);
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(MovePath()));
}

TEST_F(LockFileTest, AFileOfAnotherKindIsRefusedAndLeftClosed) {
  std::ofstream(LockPath(), std::ios::binary) << std::string(26, 'x');
  TQlbLockFile client(fs_);
  EXPECT_EQ(RaisedError([&] { client.Open("orders.dat", false); }), 185);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_TRUE(fs_.DeleteFile("orders.net"));  // no handle is left open on it
}

TEST_F(LockFileTest, AnEmptyFileLeftByACreatorGetsItsHeader) {
  std::ofstream(LockPath(), std::ios::binary).flush();
  auto a = Client(1, "a");
  EXPECT_EQ(ReadDiskFile(LockPath()).size(), 26u + 56u);
  EXPECT_EQ(Status(*a).ActiveClients, 1);
}

TEST_F(LockFileTest, ATornHeaderIsAReadError) {
  std::ofstream(LockPath(), std::ios::binary) << std::string(10, '\0');
  TQlbLockFile client(fs_);
  EXPECT_EQ(RaisedError([&] { client.Open("orders.dat", false); }), 2);
  EXPECT_FALSE(client.IsOpen());
}

TEST(LockFileOtherFileSystemTest, FilesAreCreatedAndDeletedByName) {
  qlb::testing::MemoryFileSystemFake memory;
  {
    TQlbLockFile client(memory);
    client.OwnerId = 1;
    client.Open("orders.dat", false);
    EXPECT_TRUE(memory.FileExists("orders.net"));
    EXPECT_TRUE(memory.FileExists("orders.mov"));
    EXPECT_EQ(client.GetActiveCount(), 1);
    client.Close();
  }
  EXPECT_FALSE(memory.FileExists("orders.net"));
  EXPECT_FALSE(memory.FileExists("orders.mov"));
  EXPECT_EQ(memory.OpenHandles(), 0);

  memory.FailCreates = true;
  TQlbLockFile refused(memory);
  EXPECT_EQ(RaisedError([&] { refused.Open("orders.dat", false); }), 3);
  EXPECT_FALSE(refused.IsOpen());
}

// ---------------------------------------------------------------------------
// Levels

TEST_F(LockFileTest, ReadersShareAndAWriteRequestFailsWhileTheyStay) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  auto c = Client(3, "c");
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  ASSERT_TRUE(b->RaiseLevel(0, 1, true));
  EXPECT_EQ(Status(*a).State, 2);
  EXPECT_FALSE(c->RaiseLevel(0, 2, true));
  EXPECT_FALSE(c->RaiseLevel(0, 2, false));  // after the waiting budget
  const auto status = Status(*a);
  EXPECT_EQ(status.Waiting, 0);  // the request's counts are withdrawn
  EXPECT_EQ(status.WriteWaiters, 0);
  EXPECT_EQ(status.State, 2);
  EXPECT_EQ(c->OwnLevel(), 0);
  EXPECT_EQ(status.Entries[2].Level, 0);
}

TEST_F(LockFileTest, AnOpenerTakesTheReadLevelWithItsEntryWhileNoWriterHoldsIt) {
  auto a = Reader(1, "a");
  auto b = Reader(2, "b");
  EXPECT_EQ(a->OwnLevel(), 1);
  EXPECT_EQ(b->OwnLevel(), 1);
  auto status = Status(*a);
  EXPECT_EQ(status.State, 2);
  EXPECT_EQ(status.Entries[0].Level, 1);
  EXPECT_EQ(status.Entries[1].Level, 1);
  a->LowerLevel(1, 0);
  b->LowerLevel(1, 0);
  auto w = Client(3, "w");
  ASSERT_TRUE(w->RaiseLevel(0, 2, true));
  auto c = Reader(4, "c");  // registered, holding nothing
  EXPECT_EQ(c->OwnLevel(), 0);
  status = Status(*c);
  EXPECT_EQ(status.State, -1);
  EXPECT_EQ(status.ActiveClients, 4);
  EXPECT_EQ(status.Entries[3].Level, 0);
  w->LowerLevel(2, 0);
  EXPECT_TRUE(c->RaiseLevel(0, 1, true));
}

// A kept close writes no scan after it: the header must lose the level with
// the entry, or a writer asking without waiting would find a reader nobody is.
TEST_F(LockFileTest, AFreedEntryGivesBackItsReadLevel) {
  auto a = Reader(1, "a");
  auto b = Client(2, "b");
  ASSERT_EQ(a->OwnLevel(), 1);
  a->CloseKeepingFiles();
  EXPECT_EQ(Status(*b).State, 0);
  EXPECT_TRUE(b->RaiseLevel(0, 2, true));
  b->LowerLevel(2, 0);
  auto c = Reader(3, "c");
  ASSERT_EQ(c->OwnLevel(), 1);
  c->Close();
  EXPECT_EQ(Status(*b).State, 0);
  EXPECT_EQ(Status(*b).ActiveClients, 1);
}

TEST_F(LockFileTest, AWaitingRequestShowsInTheHeaderUntilItIsGranted) {
  LockFileAttempts = 20000;
  WaitSeen waiting(TQlbLockWait::kLevel);
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  ASSERT_TRUE(b->RaiseLevel(0, 1, true));
  TvrOSFileSystem otherFs;
  otherFs.SetRootDirectory(dir_.Path());
  auto c = Client(3, "c", &otherFs);
  c->SetWaitHook(waiting.Hook());
  std::future<bool> granted =
      std::async(std::launch::async, [&] { return c->RaiseLevel(0, 2, false); });
  ASSERT_TRUE(waiting.Await());
  {
    const auto status = Status(*a);
    EXPECT_EQ(status.Waiting, 1);
    EXPECT_EQ(status.WriteWaiters, 0);
    EXPECT_TRUE(status.Entries[2].InUse);
  }
  a->LowerLevel(1, 0);
  b->LowerLevel(1, 0);
  ASSERT_EQ(granted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(granted.get());
  const auto status = Status(*a);
  EXPECT_EQ(status.State, -1);
  EXPECT_EQ(status.Waiting, 0);
  EXPECT_EQ(status.Entries[2].Level, -1);
}

TEST_F(LockFileTest, TheSoleReaderTurnsToWriteAtOnce) {
  auto a = Client(1, "a");
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  EXPECT_TRUE(a->RaiseLevel(1, 2, true));
  EXPECT_EQ(a->OwnLevel(), 2);
  EXPECT_EQ(Status(*a).State, -1);
}

TEST_F(LockFileTest, OneOfTwoReadersWaitingForWriteIsAWriteWaiter) {
  LockFileAttempts = 20000;
  WaitSeen waiting(TQlbLockWait::kLevel);
  auto a = Client(1, "a");
  TvrOSFileSystem otherFs;
  otherFs.SetRootDirectory(dir_.Path());
  auto b = Client(2, "b", &otherFs);
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  ASSERT_TRUE(b->RaiseLevel(0, 1, true));
  b->SetWaitHook(waiting.Hook());
  std::future<bool> granted =
      std::async(std::launch::async, [&] { return b->RaiseLevel(1, 2, false); });
  ASSERT_TRUE(waiting.Await());
  {
    const auto status = Status(*a);
    EXPECT_EQ(status.Waiting, 1);
    EXPECT_EQ(status.WriteWaiters, 1);
  }
  EXPECT_TRUE(a->LowerLevelIfWaited(1, 0));
  ASSERT_EQ(granted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(granted.get());
  const auto status = Status(*a);
  EXPECT_EQ(status.State, -1);
  EXPECT_EQ(status.WriteWaiters, 0);
}

TEST_F(LockFileTest, LowerLevelIfWaitedKeepsTheLevelWhenNobodyWaits) {
  auto a = Client(1, "a");
  ASSERT_TRUE(a->RaiseLevel(0, 2, true));
  EXPECT_FALSE(a->LowerLevelIfWaited(2, 0));
  EXPECT_EQ(a->OwnLevel(), 2);
  EXPECT_EQ(Status(*a).State, -1);
}

TEST_F(LockFileTest, ReleasingWriteAdvancesTheCounterThatOthersSee) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  ASSERT_TRUE(a->RaiseLevel(0, 2, true));
  a->LowerLevel(2, 1);
  EXPECT_EQ(a->GetChangeCounter(), 1u);
  EXPECT_EQ(a->OwnLevel(), 1);
  EXPECT_EQ(Status(*a).State, 1);
  EXPECT_FALSE(a->HasChanged());
  EXPECT_TRUE(b->HasChanged());
  b->LastSeenCounter = b->GetChangeCounter();
  EXPECT_FALSE(b->HasChanged());
  a->LowerLevel(1, 0);
  EXPECT_EQ(Status(*a).State, 0);
  EXPECT_EQ(a->GetChangeCounter(), 1u);  // releasing read changes nothing
}

TEST_F(LockFileTest, TheIndexCountIsPublishedToTheOtherClients) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  a->SetIndexCount(7);
  EXPECT_EQ(a->GetIndexCount(), 7);
  EXPECT_EQ(b->GetIndexCount(), 0);  // the image, until b enters the section
  b->HasChanged();
  EXPECT_EQ(b->GetIndexCount(), 7);
  EXPECT_EQ(b->GetReservedValue(), 0);
}

// ---------------------------------------------------------------------------
// Record marks and status

TEST_F(LockFileTest, RecordMarksExcludeOtherClientsAndMoveWithTheirRecord) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  ASSERT_TRUE(a->LockRecord(5));
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_TRUE(b->LockRecord(6));
  a->RenumberRecord(6, 2);  // another client's mark
  a->RenumberRecord(5, 9);  // the own mark
  EXPECT_EQ(a->OwnEntry().Record, 9u);
  auto status = Status(*b);
  EXPECT_EQ(status.Entries[0].Record, 9u);
  EXPECT_EQ(status.Entries[1].Record, 2u);
  EXPECT_EQ(b->OwnEntry().Record, 2u);
  EXPECT_TRUE(b->LockRecord(5));
  a->UnlockRecord();
  EXPECT_TRUE(b->LockRecord(9));
}

TEST_F(LockFileTest, StatusListsEveryClient) {
  auto a = Client(0x100000007, "alice");
  auto b = Client(8, "bob");
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  ASSERT_TRUE(a->LockRecord(3));
  const auto status = Status(*b);
  EXPECT_EQ(status.EntrySlots, 2);
  EXPECT_EQ(status.ActiveClients, 2);
  EXPECT_EQ(status.State, 1);
  ASSERT_EQ(status.Entries.size(), 2u);
  EXPECT_EQ(status.Entries[0].UserName, "alice");
  EXPECT_EQ(status.Entries[0].OwnerId, 7u);  // the low 32 bits
  EXPECT_TRUE(status.Entries[0].InUse);
  EXPECT_EQ(status.Entries[0].Level, 1);
  EXPECT_EQ(status.Entries[0].Record, 3u);
  EXPECT_EQ(status.Entries[1].UserName, "bob");
  EXPECT_EQ(status.Entries[1].Level, 0);
}

// ---------------------------------------------------------------------------
// Scanning

// Writes a slot whose owner holds no liveness lock, as a client that died
// leaves it, and raises the header's counts to match.
void PlantGoneClient(const std::string& lockPath, uint8_t held) {
  TQlbLockEntry entry;
  entry.OwnerId = 77;
  entry.UserName = "gone";
  entry.Held = held;
  entry.Record = 12;
  Bytes image(TQlbLockEntry::kSize);
  entry.Encode(image.data());
  image[55] = 0xFF;
  AppendDiskFile(lockPath, image);
  Bytes header = ReadDiskFile(lockPath);
  TQlbLockHeader h = TQlbLockHeader::Decode(header.data());
  ++h.EntrySlots;
  ++h.ActiveClients;
  h.State = held == 2 ? -1 : static_cast<int16_t>(h.State + (held == 1 ? 1 : 0));
  Bytes out(TQlbLockHeader::kSize);
  h.Encode(out.data());
  PatchDiskFile(lockPath, 0, out);
}

void CountCall(void* context) {
  ++*static_cast<int*>(context);
}

TEST_F(LockFileTest, AScanFreesTheSlotsOfGoneClientsAndCallsBack) {
  auto a = Client(1, "a");
  PlantGoneClient(LockPath(), 2);
  int calls = 0;
  a->SetChangeCallback(CountCall, &calls);
  EXPECT_FALSE(a->RaiseLevel(0, 1, true));  // the header still shows the writer
  EXPECT_TRUE(a->RaiseLevel(0, 1, false));  // after the budget, the scan frees it
  EXPECT_EQ(calls, 1);
  const auto status = Status(*a);
  EXPECT_EQ(status.EntrySlots, 2);
  EXPECT_EQ(status.ActiveClients, 1);
  EXPECT_EQ(status.State, 1);
  EXPECT_FALSE(status.Entries[1].InUse);
  EXPECT_EQ(status.Entries[1].Record, 0u);
}

TEST_F(LockFileTest, AnOpeningClientFreesGoneClientsAndTakesTheirSlot) {
  auto a = Client(1, "a");
  PlantGoneClient(LockPath(), 1);
  int calls = 0;
  TQlbLockFile b(fs_);
  b.OwnerId = 2;
  b.SetChangeCallback(CountCall, &calls);
  b.Open("orders.dat", false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.OwnSlot(), 1);
  const auto status = Status(b);
  EXPECT_EQ(status.State, 0);
  EXPECT_EQ(status.ActiveClients, 2);
  EXPECT_EQ(status.EntrySlots, 2);
}

// An opener reads the header with the entries in one go, up to a limit: a
// file with more entries than that is still scanned whole, and a client that
// lets go of kept files counts every entry before it deletes them.
TEST_F(LockFileTest, EntriesBeyondTheFirstReadAreScannedWhole) {
  constexpr int kClients = 70;
  std::vector<std::unique_ptr<TQlbLockFile>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client(static_cast<uint64_t>(i + 1), "c"));
  EXPECT_EQ(clients.back()->OwnSlot(), kClients - 1);
  clients[5]->Close();
  clients[67]->Close();
  PlantGoneClient(LockPath(), 1);  // slot 70, its owner gone
  auto first = Client(101, "n");
  EXPECT_EQ(first->OwnSlot(), 5);
  auto second = Client(102, "n");
  EXPECT_EQ(second->OwnSlot(), 67);
  auto third = Client(103, "n");
  EXPECT_EQ(third->OwnSlot(), 70);  // the gone client's entry was freed
  auto status = Status(*third);
  EXPECT_EQ(status.EntrySlots, 71);
  EXPECT_EQ(status.ActiveClients, 71);
  EXPECT_EQ(status.State, 0);

  // A kept client beside the others: its release deletes nothing while one
  // of them, however far in the file, is left.
  third->CloseKeepingFiles();
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i != 5 && i != 67) clients[i]->Close();
  }
  first->Close();
  third->Close();
  EXPECT_TRUE(fs::exists(LockPath()));
  second->Close();
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(LockFileTest, AFileEndingInsideAnEntryIsCutBackToWholeEntries) {
  auto a = Client(1, "a");
  AppendDiskFile(LockPath(), Bytes(30, 0));
  TQlbLockHeader h = TQlbLockHeader::Decode(ReadDiskFile(LockPath()).data());
  h.EntrySlots = 2;
  Bytes out(TQlbLockHeader::kSize);
  h.Encode(out.data());
  PatchDiskFile(LockPath(), 0, out);
  ASSERT_TRUE(a->EnterExclusive());
  a->LeaveExclusive();
  EXPECT_EQ(ReadDiskFile(LockPath()).size(), 26u + 56u);
  EXPECT_EQ(Status(*a).EntrySlots, 1);
}

TEST_F(LockFileTest, AReaderBesideAWriterIsAnError) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  ASSERT_TRUE(a->RaiseLevel(0, 1, true));
  PatchDiskFile(LockPath(), LockSlotOffset(1) + 49, {2});  // b "holds" write too
  a->Enter();
  try {
    a->Scan();
    ADD_FAILURE() << "no error";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, 109);
    EXPECT_EQ(e.Description, u"net file contains read and write locks");
  }
  a->Leave();
  EXPECT_FALSE(a->EnterExclusive());  // the error counts as not alone
  EXPECT_EQ(a->Nesting(), 0);
}

// ---------------------------------------------------------------------------
// The section

TEST_F(LockFileTest, EnterExclusiveSucceedsOnlyForASoleClient) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  EXPECT_FALSE(a->EnterExclusive());
  EXPECT_EQ(a->Nesting(), 0);
  b->Close();
  ASSERT_TRUE(a->EnterExclusive());
  EXPECT_EQ(a->Nesting(), 1);
  a->LeaveExclusive();
  EXPECT_EQ(a->Nesting(), 0);
}

TEST_F(LockFileTest, AnotherThreadWaitsForTheSectionOnlyWithinTheBudget) {
  auto a = Client(1, "a");
  ASSERT_TRUE(a->EnterExclusive());
  TvrOSFileSystem otherFs;
  otherFs.SetRootDirectory(dir_.Path());
  const int16_t error = std::async(std::launch::async, [&] {
                          TQlbLockFile b(otherFs);
                          return RaisedError([&] { b.Open("orders.dat", false); });
                        }).get();
  EXPECT_EQ(error, kMsgTableLocked);
  a->LeaveExclusive();
  EXPECT_EQ(Status(*a).ActiveClients, 1);  // the refused client left no entry
}

TEST_F(LockFileTest, AThreadNeverWaitsForASectionItHoldsThroughAnotherObject) {
  // With a budget this large only the check for the own thread ends the
  // wait; the watchdog below shortens the budget should that check fail.
  LockFileAttempts = INT32_MAX;
  std::promise<int16_t> result;
  std::future<int16_t> done = result.get_future();
  std::thread session([&] {
    auto a = Client(1, "a");
    if (!a->EnterExclusive()) {
      result.set_value(-1);
      return;
    }
    auto b = std::make_unique<TQlbLockFile>(fs_);
    const int16_t error = RaisedError([&] { b->Open("orders.dat", false); });
    a->LeaveExclusive();
    result.set_value(error);
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the thread waited for itself";
    LockFileAttempts = 0;
  }
  session.join();
  EXPECT_EQ(done.get(), kMsgTableLocked);
}

TEST_F(LockFileTest, AClientThatOpenedTheDeletedFileOpensAgain) {
  LockFileAttempts = 20000;
  WaitSeen waiting(TQlbLockWait::kSection);
  auto a = Client(1, "a");
  ASSERT_TRUE(a->EnterExclusive());
  TvrOSFileSystem otherFs;
  otherFs.SetRootDirectory(dir_.Path());
  TQlbLockFile b(otherFs);
  b.OwnerId = 2;
  b.SetWaitHook(waiting.Hook());
  std::future<void> opened = std::async(std::launch::async, [&] { b.Open("orders.dat", false); });
  ASSERT_TRUE(waiting.Await());  // b has the old file open and waits for its section
  a->Close();                    // alone: deletes both files while it holds the section
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  opened.get();
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(MovePath()));  // the deleted one is not taken up again
  EXPECT_EQ(b.OwnSlot(), 0);
  const auto status = Status(b);
  EXPECT_EQ(status.EntrySlots, 1);
  EXPECT_EQ(status.ActiveClients, 1);
  b.Close();
  EXPECT_FALSE(fs::exists(LockPath()));
}

// ---------------------------------------------------------------------------
// The move file

TEST_F(LockFileTest, MovesAreReadOnceAndOnlyThoseLoggedAfterOpening) {
  auto a = Client(1, "a");
  a->LogMove(1, 2);
  auto b = Client(2, "b");
  uint32_t first = 0, last = 0;
  EXPECT_FALSE(b->ReadMove(first, last));  // older ranges are not b's
  a->LogMove(10, 20);
  a->LogMove(30, 40);
  EXPECT_FALSE(a->ReadMove(first, last));  // the writer skips its own
  ASSERT_TRUE(b->ReadMove(first, last));
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(last, 20u);
  ASSERT_TRUE(b->ReadMove(first, last));
  EXPECT_EQ(first, 30u);
  EXPECT_EQ(last, 40u);
  EXPECT_FALSE(b->ReadMove(first, last));
  EXPECT_EQ(ReadDiskFile(MovePath()),
            (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0}));
}

// The move file comes with the first move: a client registered while it was
// missing reads it from its start, one registered after a move does not.
TEST_F(LockFileTest, TheMoveFileComesWithTheFirstMoveAndGoesWithTheLastClient) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  uint32_t first = 0, last = 0;
  EXPECT_FALSE(b->ReadMove(first, last));
  EXPECT_FALSE(fs::exists(MovePath()));
  a->LogMove(7, 8);
  auto c = Client(3, "c");
  a->LogMove(9, 10);
  ASSERT_TRUE(b->ReadMove(first, last));
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(last, 8u);
  ASSERT_TRUE(c->ReadMove(first, last));  // 7..8 came before c
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(last, 10u);
  EXPECT_FALSE(c->ReadMove(first, last));
  EXPECT_FALSE(a->ReadMove(first, last));
  a->Close();
  c->Close();
  EXPECT_TRUE(fs::exists(MovePath()));
  b->Close();  // never wrote: still deletes the file the others made
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(MovePath()));
}

TEST_F(LockFileTest, AHalfWrittenMoveIsNotReadUntilItIsWhole) {
  auto a = Client(1, "a");
  AppendDiskFile(MovePath(), {5, 0, 0, 0});
  uint32_t first = 0, last = 0;
  EXPECT_FALSE(a->ReadMove(first, last));
  AppendDiskFile(MovePath(), {6, 0, 0, 0});
  ASSERT_TRUE(a->ReadMove(first, last));
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(last, 6u);
}

// ---------------------------------------------------------------------------
// Several processes. Children are forked before the parent opens anything,
// so that no lock-file descriptor is shared; each child ends by _exit and
// dies by an alarm should the test break.

using testing::Child;
using testing::Pipe;

TEST_F(LockFileTest, ReadersInSeveralProcessesKeepAWriterOutUntilTheyLeave) {
  LockFileAttempts = 20000;
  Pipe ready, go;
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Child>([&, i] {
      auto client = Client(10 + i, "reader");
      if (!client->RaiseLevel(0, 1, false)) return 1;
      ready.Send('r');
      if (go.Receive() != 'g') return 2;
      client->LowerLevel(1, 0);
      client->Close();
      return 0;
    }));
  }
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ready.Receive(), 'r');
  auto writer = Client(1, "writer");
  auto status = Status(*writer);
  EXPECT_EQ(status.State, 3);
  EXPECT_EQ(status.ActiveClients, 4);
  EXPECT_FALSE(writer->RaiseLevel(0, 2, true));
  for (int i = 0; i < 3; ++i)
    go.Send('g');
  EXPECT_TRUE(writer->RaiseLevel(0, 2, false));
  for (auto& reader : readers)
    EXPECT_EQ(reader->Wait(), 0);
  status = Status(*writer);
  EXPECT_EQ(status.State, -1);
  EXPECT_EQ(status.ActiveClients, 1);
}

// A reader of one process holds the table; a writer of another waits. A new
// reader of a third then waits behind the writer instead of joining the
// first, and gets its turn once the writer has had its own.
TEST_F(LockFileTest, ANewReaderWaitsBehindAWaitingWriter) {
  LockFileAttempts = 20000;
  Pipe held, release, waiting, written, done;
  Child reader([&] {
    auto client = Client(10, "reader");
    held.Send(client->RaiseLevel(0, 1, false) ? 'r' : 'x');
    if (release.Receive() != 'g') return 2;
    client->LowerLevel(1, 0);
    client->Close();
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'r');
  Child writer([&] {
    auto client = Client(11, "writer");
    bool told = false;
    client->SetWaitHook([&](TQlbLockWait reason) {
      if (reason == TQlbLockWait::kLevel && !told) waiting.Send('w');
      told = true;
    });
    if (!client->RaiseLevel(0, 2, false)) return 1;
    written.Send('W');
    if (done.Receive() != 'd') return 2;
    client->LowerLevel(2, 0);
    client->Close();
    return 0;
  });
  ASSERT_EQ(waiting.Receive(), 'w');
  auto late = Client(1, "late");
  LockFileAttempts = 20;
  EXPECT_FALSE(late->RaiseLevel(0, 1, false));  // the writer goes first
  EXPECT_EQ(Status(*late).State, 1);
  release.Send('g');
  EXPECT_EQ(written.Receive(), 'W');
  EXPECT_EQ(Status(*late).State, -1);
  done.Send('d');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_TRUE(late->RaiseLevel(0, 1, false));
}

// An opener that asks for the read level with its entry yields to a writer
// of another process that waits for the level, as a reader's request does.
TEST_F(LockFileTest, AnOpenerLeavesTheReadLevelToAWriterThatWaitsForIt) {
  LockFileAttempts = 20000;
  Pipe held, release, waiting, written, done;
  Child reader([&] {
    auto client = Client(10, "reader");
    held.Send(client->RaiseLevel(0, 1, false) ? 'r' : 'x');
    if (release.Receive() != 'g') return 2;
    client->LowerLevel(1, 0);
    client->Close();
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'r');
  Child writer([&] {
    auto client = Client(11, "writer");
    bool told = false;
    client->SetWaitHook([&](TQlbLockWait reason) {
      if (reason == TQlbLockWait::kLevel && !told) waiting.Send('w');
      told = true;
    });
    if (!client->RaiseLevel(0, 2, false)) return 1;
    written.Send('W');
    if (done.Receive() != 'd') return 2;
    client->LowerLevel(2, 0);
    client->Close();
    return 0;
  });
  ASSERT_EQ(waiting.Receive(), 'w');
  auto late = Reader(1, "late");
  EXPECT_EQ(late->OwnLevel(), 0);
  EXPECT_EQ(Status(*late).State, 1);  // the reader child's alone
  release.Send('g');
  EXPECT_EQ(written.Receive(), 'W');
  done.Send('d');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
}

// However long each attempt takes, a request gives up within its budget of
// LockFileAttempts x LockFileWaitStep ms: here each wait lasts five times
// its step, so it is refused after a fifth of its attempts or fewer.
TEST_F(LockFileTest, AWaitingRequestEndsWithinItsBudgetOfTime) {
  auto a = Client(1, "a");
  auto b = Client(2, "b");
  ASSERT_TRUE(a->RaiseLevel(0, 2, true));
  int32_t waits = 0;
  b->SetWaitHook([&](TQlbLockWait) {
    ++waits;
    platform::SleepMs(5 * static_cast<uint32_t>(LockFileWaitStep.load()));
  });
  EXPECT_FALSE(b->RaiseLevel(0, 1, false));
  EXPECT_GT(waits, 0);
  EXPECT_LE(waits, LockFileAttempts.load() / 5);
  EXPECT_EQ(Status(*a).Waiting, 0);
}

TEST_F(LockFileTest, AProcessThatDiesHoldingWriteIsClearedByTheSurvivors) {
  Pipe ready;
  Child holder([&] {
    auto client = Client(10, "doomed");
    if (!client->RaiseLevel(0, 2, true) || !client->LockRecord(42)) return 1;
    ready.Send('r');
    for (;;)
      ::pause();
  });
  ASSERT_EQ(ready.Receive(), 'r');
  int calls = 0;
  TQlbLockFile survivor(fs_);
  survivor.OwnerId = 1;
  survivor.SetChangeCallback(CountCall, &calls);
  survivor.Open("orders.dat", false);
  EXPECT_EQ(calls, 0);  // the holder is alive
  EXPECT_FALSE(survivor.RaiseLevel(0, 1, true));
  EXPECT_FALSE(survivor.LockRecord(42));
  holder.Kill();
  EXPECT_TRUE(survivor.RaiseLevel(0, 1, false));
  EXPECT_EQ(calls, 1);
  const auto status = Status(survivor);
  EXPECT_EQ(status.State, 1);
  EXPECT_EQ(status.ActiveClients, 1);
  EXPECT_FALSE(status.Entries[0].InUse);
  EXPECT_TRUE(survivor.LockRecord(42));
}

TEST_F(LockFileTest, AReadLevelOfADeadProcessDisappearsFromTheState) {
  // The two readers enter the section at once; under load the fixture's short
  // wait would make one of them give up.
  LockFileAttempts = 20000;
  Pipe ready, go;
  Child doomed([&] {
    auto client = Client(10, "doomed");
    if (!client->RaiseLevel(0, 1, true)) return 1;
    ready.Send('r');
    for (;;)
      ::pause();
  });
  Child stays([&] {
    auto client = Client(11, "stays");
    if (!client->RaiseLevel(0, 1, true)) return 1;
    ready.Send('r');
    if (go.Receive() != 'g') return 2;
    client->Close();
    return 0;
  });
  ASSERT_EQ(ready.Receive(), 'r');
  ASSERT_EQ(ready.Receive(), 'r');
  auto survivor = Client(1, "survivor");
  EXPECT_EQ(Status(*survivor).State, 2);
  doomed.Kill();
  EXPECT_FALSE(survivor->EnterExclusive());  // its scan frees the dead reader
  const auto status = Status(*survivor);
  EXPECT_EQ(status.State, 1);
  EXPECT_EQ(status.ActiveClients, 2);
  go.Send('g');
  EXPECT_EQ(stays.Wait(), 0);
  EXPECT_TRUE(survivor->EnterExclusive());
  survivor->LeaveExclusive();
}

TEST_F(LockFileTest, WriteHandsOverBetweenProcessesWithItsChangesAndMoves) {
  LockFileAttempts = 20000;
  Pipe toParent, toChild;
  Child first([&] {
    auto client = Client(10, "first");
    toParent.Send('o');
    if (toChild.Receive() != 'w') return 1;
    if (!client->RaiseLevel(0, 2, false)) return 2;
    client->LogMove(100, 200);
    toParent.Send('h');  // holds write
    if (toChild.Receive() != 'l') return 3;
    client->LowerLevel(2, 0);
    if (toChild.Receive() != 'c') return 4;
    client->Close();
    return 0;
  });
  ASSERT_EQ(toParent.Receive(), 'o');
  auto second = Client(1, "second");
  toChild.Send('w');
  ASSERT_EQ(toParent.Receive(), 'h');
  EXPECT_FALSE(second->RaiseLevel(0, 2, true));
  toChild.Send('l');
  EXPECT_TRUE(second->RaiseLevel(0, 2, false));  // granted once the first lowers
  EXPECT_TRUE(second->HasChanged());            // the first's release is news to the second
  EXPECT_EQ(second->GetChangeCounter(), 1u);
  uint32_t from = 0, to = 0;
  ASSERT_TRUE(second->ReadMove(from, to));
  EXPECT_EQ(from, 100u);
  EXPECT_EQ(to, 200u);
  EXPECT_FALSE(second->ReadMove(from, to));
  toChild.Send('c');
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_TRUE(fs::exists(LockPath()));  // the second client is still there
  second->Close();
  EXPECT_FALSE(fs::exists(LockPath()));
}

// A process registered before any move reads the moves another process makes
// it file for, and the last client, which never needed the file, deletes it.
TEST_F(LockFileTest, MovesOfAnotherProcessReachAClientThatOpenedBeforeTheFileExisted) {
  LockFileAttempts = 20000;
  Pipe toParent, toChild;
  Child reader([&] {
    auto client = Client(10, "reader");
    if (fs::exists(MovePath())) return 1;
    toParent.Send('o');
    if (toChild.Receive() != 'm') return 2;
    uint32_t from = 0, to = 0;
    if (!client->ReadMove(from, to) || from != 3 || to != 4) return 3;
    if (client->ReadMove(from, to)) return 4;
    toParent.Send('r');
    if (toChild.Receive() != 'c') return 5;
    client->Close();  // the last client
    return fs::exists(MovePath()) || fs::exists(LockPath()) ? 6 : 0;
  });
  ASSERT_EQ(toParent.Receive(), 'o');
  auto writer = Client(1, "writer");
  EXPECT_FALSE(fs::exists(MovePath()));
  ASSERT_TRUE(writer->RaiseLevel(0, 2, false));
  writer->LogMove(3, 4);
  writer->LowerLevel(2, 0);
  toChild.Send('m');
  ASSERT_EQ(toParent.Receive(), 'r');
  writer->Close();
  EXPECT_TRUE(fs::exists(MovePath()));  // the reader is still there
  toChild.Send('c');
  EXPECT_EQ(reader.Wait(), 0);
}

// Four processes open, write, close and reopen the table over and over while
// the lock and move files come and go: no two may ever hold write together.
TEST_F(LockFileTest, FourProcessesNeverHoldWriteTogether) {
  LockFileAttempts = 20000;
  constexpr int kRounds = 25;
  const std::string counterPath = dir_.Path() + "/counter";
  const std::string markerPath = dir_.Path() + "/inside";
  {
    const uint32_t zero = 0;
    std::ofstream(counterPath, std::ios::binary).write(reinterpret_cast<const char*>(&zero), 4);
  }
  std::vector<std::unique_ptr<Child>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::make_unique<Child>([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        auto client = Client(100 + w, "worker");
        if (!client->RaiseLevel(0, 2, false)) return 1;
        const int marker = ::open(markerPath.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (marker < 0) return 2;  // another process is inside
        const int counter = ::open(counterPath.c_str(), O_RDWR);
        uint32_t value = 0;
        if (::pread(counter, &value, 4, 0) != 4) return 3;
        ++value;
        if (::pwrite(counter, &value, 4, 0) != 4) return 3;
        ::close(counter);
        ::close(marker);
        ::unlink(markerPath.c_str());
        client->LowerLevel(2, round % 2);  // sometimes stay a reader until closing
        client->Close();
      }
      return 0;
    }));
  }
  for (auto& worker : workers)
    EXPECT_EQ(worker->Wait(60000), 0);
  const Bytes counter = ReadDiskFile(counterPath);
  ASSERT_EQ(counter.size(), 4u);
  EXPECT_EQ(counter[0], 4 * kRounds);
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(MovePath()));
}

}  // namespace
}  // namespace qlb
