/*
 * Runs local sessions against real temporary folders and container files, with fake tables and
 * accessors in place of the real ones, and checks result codes, slots and what is left on disk. A
 * typical test writes a table file as text, opens the database, opens the table by name and then
 * uses the returned slot number to look at the fake table behind it. Opens and closes give 0 on
 * success and a negative code on refusal, while a table open gives a positive slot. Open options
 * and the system password are set before the database is opened, because the open already uses
 * them. The later groups cover temporary tables, system tables and the thread that releases idle
 * locks.
 */
#include "tables/QlbLocSess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "SessionTestSupport.h"
#include "TableTestSupport.h"
#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformFile.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using testing::FakeAccessor;
using testing::FakeTable;
using testing::FakeTableFile;
using testing::TempDir;

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string rather than an error, so a missing file shows up as a content mismatch in the
// caller.
std::string ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A local session registered in the process's session list, connected, with
// the doubles installed; removed (and so disconnected) at the end.
class RegisteredSession : public testing::RegisteredSession {
 public:
  // The base constructor has already run here, so the doubles go into a session that exists and is
  // connected. The first star gives this object, the second the session it wraps.
  RegisteredSession() { testing::InstallDoubles(**this); }
};

// GoogleTest builds a new fixture for each test, so tables written by one test are not seen by the
// next.
class LocalSessionTest : public ::testing::Test {
 protected:
  // A table file in the directory database.
  void MakeTable(const std::string& name, const FakeTableFile& file = {}) {
    // The assertion returns only from this helper, not from the calling test. The failure is still
    // recorded, but the test body goes on with its next statement.
    ASSERT_TRUE(testing::WriteOsFile(dir_.Path() + "/" + name, file.Text()));
  }
  // Sets the location first, since OpenDatabase works from it. As in MakeTable, a failed assertion
  // leaves only this helper, so later lines of the test may then run on a closed session.
  void OpenDirectory(TQlbLocalSession& session) {
    session.SetDatabasePath(dir_.Path());
    ASSERT_EQ(session.OpenDatabase(), 0);
  }
  // Gives null when the slot's relation is not a FakeTable or there is none. Callers dereference
  // the result directly, so use it only on a slot that a successful open has just filled.
  FakeTable* Table(TQlbLocalSession& session, int32_t slot) {
    return dynamic_cast<FakeTable*>(session.Relation(slot));
  }

  // Outlives the sessions, which are locals of the test bodies and are gone before the fixture is
  // destroyed. The sessions can therefore still close files and remove temporary tables in the
  // folder.
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Database open and close.

TEST_F(LocalSessionTest, DirectoryDatabaseGetsItsControlFileOnce) {
  RegisteredSession session;
  OpenDirectory(*session);
  EXPECT_TRUE(session->IsConnected());
  EXPECT_FALSE(session->IsSingleFile());
  EXPECT_FALSE(session->UnlockThreadRunning());  // no table has locked yet
  // Starting the thread is a separate step from opening the database, and closing the database
  // must stop it again, as checked below.
  session->NeedUnlockThread();
  EXPECT_TRUE(session->UnlockThreadRunning());
  // The control file sits inside the directory and takes the directory's own name: a folder
  // /tmp/abc gets /tmp/abc/abc.qlbd.
  const std::string control = dir_.Path() + "/" + fs::path(dir_.Path()).filename().string() + ".qlbd";
  const std::string text = ReadDiskFile(control);
  EXPECT_EQ(text, "Quillbase database control file for directory-based database");
  EXPECT_EQ(text.size(), 60u);
  EXPECT_EQ(session->CloseDatabase(), 0);
  EXPECT_FALSE(session->IsConnected());
  EXPECT_FALSE(session->UnlockThreadRunning());

  // An existing control file is left as it is.
  { std::ofstream(control, std::ios::binary | std::ios::trunc) << "mine"; }
  // The same session object is opened a second time, so this also shows that CloseDatabase leaves
  // it ready for another open.
  OpenDirectory(*session);
  EXPECT_EQ(ReadDiskFile(control), "mine");
}

TEST_F(LocalSessionTest, OrdinaryFileLocationOpensItsDirectory) {
  RegisteredSession session;
  ASSERT_TRUE(testing::WriteOsFile(dir_.Path() + "/notes.txt", "plain text"));
  session->SetDatabasePath(dir_.Path() + "/notes.txt");
  ASSERT_EQ(session->OpenDatabase(), 0);
  EXPECT_FALSE(session->IsSingleFile());
  // The location is rewritten to the folder, so names are later resolved beside notes.txt and not
  // against the file's own path.
  EXPECT_EQ(session->Location(), dir_.Path());
}

TEST_F(LocalSessionTest, MissingLocationFailsWithoutThreadOrFileSystems) {
  RegisteredSession session;
  session->SetDatabasePath(dir_.Path() + "/nowhere/db");
  // The failed open has to leave the session as if it had not been tried: the error names the
  // path, no thread runs, and neither a file system nor a coder remains.
  EXPECT_EQ(session->OpenDatabase(), -37);
  EXPECT_EQ(session->Services()->ErrorCode(), -37);
  EXPECT_EQ(session->Services()->ErrorDetail(), dir_.Path() + "/nowhere/db");
  EXPECT_FALSE(session->IsConnected());
  EXPECT_FALSE(session->UnlockThreadRunning());
  EXPECT_EQ(session->Services()->OSFileSystem(), nullptr);
  EXPECT_EQ(session->Coder(), nullptr);
  // Closing after a failed open is harmless and returns 0, so a caller may clean up without first
  // checking whether the open succeeded.
  EXPECT_EQ(session->CloseDatabase(), 0);
}

TEST_F(LocalSessionTest, SecondOpenOnAnOpenSessionIsRefused) {
  RegisteredSession session;
  OpenDirectory(*session);
  // Kept to compare after the refused open. An unchanged pointer shows that the second call
  // returned -135 before it touched the state of the running session.
  TQlbUnlockThread* thread = session->UnlockThread();
  EXPECT_EQ(session->OpenDatabase(), -135);
  EXPECT_EQ(session->UnlockThread(), thread);
  EXPECT_TRUE(session->IsConnected());
}

TEST_F(LocalSessionTest, ContainerDatabaseOpensTablesInside) {
  const std::string container = dir_.Path() + "/shop.qlbd";
  ASSERT_TRUE(testing::WriteContainerFile(container, "orders.dat", FakeTableFile{}.Text()));
  RegisteredSession session;
  session->SetDatabasePath(container);
  ASSERT_EQ(session->OpenDatabase(), 0);
  EXPECT_TRUE(session->IsSingleFile());
  // For a container, the database location is the folder that holds it, while the container itself
  // is reached through the session's file system.
  EXPECT_EQ(session->Services()->DatabaseLocation(), dir_.Path());
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  ASSERT_EQ(slot, 1);
  // A path inside the container starts with a backslash and has no host folder in it. The name was
  // given without an extension, so the session added ".dat".
  EXPECT_EQ(Table(*session, slot)->Path, u"\\orders.dat");
  // The lookup ignores case and the missing extension, just as the open did.
  EXPECT_EQ(session->RelationNumberByName("Orders"), 1);
  EXPECT_EQ(session->CloseRelation(slot, true, true), 0);
  EXPECT_EQ(session->RelationNumberByName("orders"), 0);
  // No control file beside a container.
  EXPECT_FALSE(fs::exists(dir_.Path() + "/" + fs::path(dir_.Path()).filename().string() + ".qlbd"));
}

TEST_F(LocalSessionTest, ContainerThatCannotOpenLeavesNothingRunning) {
  const std::string container = dir_.Path() + "/shop.qlbd";
  ASSERT_TRUE(testing::WriteContainerFile(container, "orders.dat", FakeTableFile{}.Text()));
  RegisteredSession first;
  // The exclusive option must be set before OpenDatabase, since it decides how the container file
  // itself is opened.
  first->SetOpenOptions(TQlbLocalSession::kOptionExclusive);
  first->SetDatabasePath(container);
  ASSERT_EQ(first->OpenDatabase(), 0);
  RegisteredSession second;
  second->SetDatabasePath(container);
  // The held container gives -37, the same code as a missing location. Opening the folder as a
  // directory database instead would return 0 here.
  EXPECT_EQ(second->OpenDatabase(), -37);
  EXPECT_FALSE(second->IsConnected());
  EXPECT_FALSE(second->UnlockThreadRunning());
}

// The container's own open tells a container from another file, before it
// locks the file or looks for a journal beside it.
TEST_F(LocalSessionTest, AFileThatIsNoContainerOpensItsFolderAsADirectoryDatabase) {
  const std::string file = dir_.Path() + "/notes.txt";
  // Tries a one-byte file as well as a longer one, so that a file too short to hold much of a
  // header takes the same way as one with the wrong content.
  for (const std::string& content : {std::string("x"), std::string("notes, not a container")}) {
    SCOPED_TRACE(content);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    RegisteredSession session;
    session->SetDatabasePath(file);
    ASSERT_EQ(session->OpenDatabase(), 0);
    EXPECT_FALSE(session->IsSingleFile());
    EXPECT_EQ(session->Services()->DatabaseLocation(), dir_.Path());
    std::ifstream in(file, std::ios::binary);
    // The probe must leave the user's file as it was: same bytes, and no journal created next to
    // it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    EXPECT_FALSE(fs::exists(file + "-journal"));
  }
}

TEST_F(LocalSessionTest, TwoSessionsShareOneContainer) {
  const std::string container = dir_.Path() + "/shop.qlbd";
  ASSERT_TRUE(testing::WriteContainerFile(container, "orders.dat", FakeTableFile{}.Text()));
  RegisteredSession a;
  RegisteredSession b;
  // Opens both sessions and leaves them open until the end of the test, so the second open happens
  // while the first still has the container and the table in use.
  for (auto* s : {&a, &b}) {
    (*s)->SetDatabasePath(container);
    ASSERT_EQ((*s)->OpenDatabase(), 0);
    EXPECT_GT((*s)->OpenTableByName(u"orders", u"", 15, true, false), 0);
  }
  EXPECT_NE(a->Services()->SessionId(), b->Services()->SessionId());
}

// The child is forked before the parent opens anything (no thread of the
// parent runs at the fork); pipes keep both sessions open at the same time,
// and an alarm ends the child should the test break.
using testing::Child;
using testing::Pipe;

// Opens the container and its table in a session of its own: 0, or the step
// that failed.
int OpenSharedTable(const std::string& container, uint16_t number) {
  TQlbLocalSession session(TQlbEngine::Default());
  session.Connect(number);
  testing::InstallDoubles(session);
  session.SetDatabasePath(container);
  if (session.OpenDatabase() != 0) return 1;
  if (session.OpenTableByName(u"orders", u"", 15, true, false) <= 0) return 2;
  session.Disconnect();
  return 0;
}

TEST_F(LocalSessionTest, TwoProcessesShareOneContainer) {
  const std::string container = dir_.Path() + "/shop.qlbd";
  ASSERT_TRUE(testing::WriteContainerFile(container, "orders.dat", FakeTableFile{}.Text()));
  // The pipes are created before the child so that both processes inherit them. The child sends
  // 'o' or 'x' once it has tried to open, then waits for 'd' before it disconnects.
  Pipe opened, done;
  Child child([&] {
    int code = 0;
    TQlbLocalSession session(TQlbEngine::Default());
    session.Connect(1);
    testing::InstallDoubles(session);
    session.SetDatabasePath(container);
    if (session.OpenDatabase() != 0) code = 1;
    if (code == 0 && session.OpenTableByName(u"orders", u"", 15, true, false) <= 0) code = 2;
    // Sent after a failure as well, because the parent is blocked in Receive and needs an answer
    // either way.
    opened.Send(code == 0 ? 'o' : 'x');
    if (done.Receive() != 'd') code = 3;
    session.Disconnect();
    // The returned code is what the parent reads through Wait, so a failure in the child becomes a
    // failed expectation in the parent.
    return code;
  });
  EXPECT_EQ(opened.Receive(), 'o');
  // Uses session number 1, as the child does. Numbers are given per process, so two sessions with
  // the same number must still be able to share the container.
  EXPECT_EQ(OpenSharedTable(container, 1), 0);  // while the child holds it open
  // Has to come before Wait: the child stays in Receive until this byte arrives, and waiting first
  // would leave both processes blocked.
  done.Send('d');
  EXPECT_EQ(child.Wait(), 0);
}

// A container another process holds for itself is refused: never taken
// for a stray file whose folder would open as a directory database.
TEST_F(LocalSessionTest, AContainerAnotherProcessHoldsExclusivelyIsRefused) {
  const std::string container = dir_.Path() + "/shop.qlbd";
  ASSERT_TRUE(testing::WriteContainerFile(container, "orders.dat", FakeTableFile{}.Text()));
  Pipe opened, done;
  Child child([&] {
    TQlbLocalSession session(TQlbEngine::Default());
    session.Connect(1);
    testing::InstallDoubles(session);
    session.SetOpenOptions(TQlbLocalSession::kOptionExclusive);
    session.SetDatabasePath(container);
    // Exclusive access is taken on the database open alone; no table is needed for the container
    // to be closed to others.
    const int code = session.OpenDatabase() == 0 ? 0 : 1;
    opened.Send(code == 0 ? 'o' : 'x');
    if (done.Receive() != 'd') return 3;
    session.Disconnect();
    return code;
  });
  ASSERT_EQ(opened.Receive(), 'o');
  {
    // The inner block ends this session before the child is released, so the refusal is tested
    // wholly within the time the child holds the container.
    RegisteredSession second;
    second->SetDatabasePath(container);
    EXPECT_EQ(second->OpenDatabase(), -37);
    EXPECT_FALSE(second->IsSingleFile());
    EXPECT_FALSE(second->UnlockThreadRunning());
  }
  done.Send('d');
  EXPECT_EQ(child.Wait(), 0);
  RegisteredSession third;  // free again once the holder has gone
  third->SetDatabasePath(container);
  EXPECT_EQ(third->OpenDatabase(), 0);
  EXPECT_TRUE(third->IsSingleFile());
}

TEST(LocalSessionIdTest, SessionIdsAreUniqueInTheProcess) {
  std::vector<std::unique_ptr<TQlbLocalSession>> sessions;
  std::set<int32_t> ids;
  // The sessions are kept in the vector so that all 50 are alive together. Ids that were merely
  // reused after a session ended would not be noticed here.
  for (int i = 1; i <= 50; ++i) {
    sessions.push_back(std::make_unique<TQlbLocalSession>(TQlbEngine::Default()));
    sessions.back()->Connect(static_cast<uint16_t>(i));
    const int32_t id = sessions.back()->Services()->SessionId();
    EXPECT_GT(id, 0);
    EXPECT_EQ(sessions.back()->Services()->ModeText(), std::to_string(id));
    ids.insert(id);
  }
  // The set drops duplicates, so 50 entries after 50 inserts mean that no id came twice.
  EXPECT_EQ(ids.size(), 50u);
}

// ---------------------------------------------------------------------------
// Slots.

TEST_F(LocalSessionTest, TablesOpenIntoSlotsAndAreFoundByName) {
  MakeTable("orders.dat");
  MakeTable("items.dat");
  MakeTable("Tags.rel");
  RegisteredSession session;
  OpenDirectory(*session);
  // Slots are numbered from 1 and filled in order of opening. The three opens cover a bare name, a
  // name with its extension and a relation table, which is recognised by ".rel".
  EXPECT_EQ(session->OpenTableByName(u"orders", u"", 15, true, false), 1);
  EXPECT_EQ(session->OpenTableByName(u"items.dat", u"", 15, true, false), 2);
  EXPECT_EQ(session->OpenTableByName(u"Tags.rel", u"", 15, true, false), 3);
  EXPECT_TRUE(Table(*session, 3)->RelationTable);
  EXPECT_FALSE(Table(*session, 1)->RelationTable);
  EXPECT_EQ(Table(*session, 1)->OpenedWith, 0);  // no repair

  // Reuse by name, duplicates refused.
  EXPECT_EQ(session->OpenTableByName(u"ORDERS", u"", 15, true, false), 1);
  // OpenTableByName hands back the slot of a table that is already open, while OpenRelation treats
  // the same name as an error and returns -35.
  EXPECT_EQ(session->OpenRelation(u"orders", u"", 15, true, 0, false, false), -35);
  EXPECT_EQ(session->Services()->ErrorDetail(), "orders");

  // Lookups.
  EXPECT_EQ(session->RelationNumberByName("Tags"), 3);  // ".rel" tried for a name without extension
  // A name with a folder must match the folder too: the full path finds slot 2, but the same file
  // name under /elsewhere gives 0, which stands for not found.
  EXPECT_EQ(session->RelationNumberByName(dir_.Path() + "/items.dat"), 2);
  EXPECT_EQ(session->RelationNumberByName("/elsewhere/items.dat"), 0);
  EXPECT_EQ(session->HighestRelationSlot(), 3);
  EXPECT_EQ(session->FirstFreeSlot(), 4);
  EXPECT_EQ(session->CountHandles(), 3);
  EXPECT_TRUE(session->TableFileExists("items"));
  EXPECT_FALSE(session->TableFileExists("missing"));
  // Compares only the table name: folder, case and the ".dat" extension make no difference.
  EXPECT_TRUE(session->SameTableName("a/Orders.dat", "orders"));
  TQlbRelationSet set;
  session->GetOpenRelations(set);
  EXPECT_EQ(set, session->OpenRelations());
  EXPECT_TRUE(RelationSetContains(set, 3));
  // The handle leads from the process-wide relation list to the same object as the slot does.
  // After the close below, that lookup must give null and not a dangling pointer.
  EXPECT_EQ(RelationList().GetRelation(session->RelationHandle(2)), session->Relation(2));
  EXPECT_NE(session->DefaultAccessor(2), nullptr);

  int16_t column = 0;
  int16_t slot = 0;
  // A name qualified with a table searches that table only, giving column 2 in slot 2. The
  // unqualified "Password" is found in slot 1, the first of three tables made from the same
  // default content.
  EXPECT_TRUE(session->FindColumn("items.Path", set, column, slot));
  EXPECT_EQ(column, 2);
  EXPECT_EQ(slot, 2);
  EXPECT_TRUE(session->FindColumn("Password", set, column, slot));
  EXPECT_EQ(slot, 1);
  EXPECT_FALSE(session->FindColumn("nothing.Path", set, column, slot));

  EXPECT_EQ(session->CloseTable(2), 0);
  EXPECT_FALSE(session->RelationExists(2));
  EXPECT_EQ(RelationList().GetRelation(session->RelationHandle(2)), nullptr);
  EXPECT_EQ(session->DefaultAccessor(2), nullptr);
  // Slot 3 is still taken, so the first free slot is the gap at 2 and not the one after the
  // highest.
  EXPECT_EQ(session->FirstFreeSlot(), 2);
}

TEST_F(LocalSessionTest, DefaultAccessorIsTheRecordAccessorUnlessADoubleIsInstalled) {
  FakeTableFile file;
  file.Rows = {{"a", "b", "c"}, {"d", "e", "f"}};
  MakeTable("items.dat", file);
  // Built by hand instead of through RegisteredSession, because that class installs the accessor
  // double as well. Here only the table maker is replaced, so the session creates its standard
  // accessor.
  std::unique_ptr<TQlbSession> owned = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
  const int32_t number = SessionList().Add(owned);
  ASSERT_GT(number, 0);
  TQlbLocalSession& session = *FindLocalSession(TQlbEngine::Default(), number);
  session.Connect(static_cast<uint16_t>(number));
  session.SetTableMaker([](TQlbServices& services) { return std::make_unique<FakeTable>(&services); });
  OpenDirectory(session);
  const int16_t slot = session.OpenTableByName(u"items", u"", 15, true, false);
  ASSERT_GT(slot, 0);
  TQlbAccessor* standard = session.DefaultAccessor(slot);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(dynamic_cast<FakeAccessor*>(standard), nullptr);
  EXPECT_EQ(standard->Name(), "Session_Default");
  EXPECT_EQ(standard->GetSlot(), slot);
  EXPECT_EQ(standard->RecordNo(), 1);  // moved to the first record
  // The session's own accessor is the only observer of the table. CheckNotInUse has to tell this
  // one from the accessors of callers.
  EXPECT_EQ(session.Relation(slot)->GetObserverCount(), 1);
  EXPECT_EQ(session.CloseTable(slot), 0);
  SessionList().Remove(number);
}

TEST_F(LocalSessionTest, MissingTableFreesItsSlotAgain) {
  RegisteredSession session;
  OpenDirectory(*session);
  // Counted after the database is open, so the comparison covers only the table object made for
  // the failed open. That object must be destroyed along with its slot.
  const int before = FakeTable::Alive;
  EXPECT_EQ(session->OpenTableByName(u"missing", u"", 15, true, false), -37);
  EXPECT_EQ(session->FirstFreeSlot(), 1);
  EXPECT_EQ(FakeTable::Alive, before);
}

TEST_F(LocalSessionTest, OpenOptionsChangeTheAccessFlags) {
  MakeTable("orders.dat");
  // Each case opens the same table with one option and compares the flags that reach it. Exclusive
  // adds 0x0100 to the request, so 3 becomes 0x0103; flush adds 0x0200, so 15 becomes 0x020F.
  // Read-only takes all four low bits away. The no-lock-file option adds 0x0400 to a request of 0,
  // but drops it from 0x0401, where a right is requested.
  struct Case {
    uint16_t options;
    uint16_t requested;
    uint16_t expected;
  };
  const Case cases[] = {
      {0, 15, 15},
      {TQlbLocalSession::kOptionReadOnly, 15, 0},
      {TQlbLocalSession::kOptionExclusive, 3, 0x0103},
      {TQlbLocalSession::kOptionNoLockFileReadOnly, 0, 0x0400},
      {TQlbLocalSession::kOptionNoLockFileReadOnly, 0x0401, 0x0001},
      {TQlbLocalSession::kOptionFlush, 15, 0x020F},
  };
  for (const Case& c : cases) {
    // A new session for each case, since the options are read when the database is opened and must
    // not carry over to the next row.
    RegisteredSession session;
    session->SetOpenOptions(c.options);
    OpenDirectory(*session);
    const int16_t slot = session->OpenTableByName(u"orders", u"", c.requested, true, false);
    ASSERT_GT(slot, 0);
    EXPECT_EQ(session->Relation(slot)->GetAccessFlags(), c.expected) << c.options;
  }
}

TEST_F(LocalSessionTest, ReadOnlyFileIsRetriedWithoutRights) {
  FakeTableFile file;
  file.ReadOnly = true;
  MakeTable("orders.dat", file);
  RegisteredSession session;
  OpenDirectory(*session);
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  ASSERT_GT(slot, 0);
  // The first attempt with 15 is refused by the file, so the session tries again with the four low
  // bits cleared. The caller gets a usable slot and must read the flags to learn that its rights
  // are gone.
  EXPECT_EQ(session->Relation(slot)->GetAccessFlags() & 15, 0);
}

TEST_F(LocalSessionTest, PasswordCallbackIsAskedUntilItDeclines) {
  FakeTableFile file;
  file.Password = "secret";
  MakeTable("orders.dat", file);
  RegisteredSession session;
  OpenDirectory(*session);
  EXPECT_EQ(session->OpenTableByName(u"orders", u"", 15, true, false), -38);  // no callback

  std::vector<std::u16string> asked;
  int calls = 0;
  session->SetPasswordCallback([&](uint16_t number, const char16_t* table, char16_t* buffer) -> uint16_t {
    EXPECT_EQ(number, session->SessionNumber());
    // The callback may write up to 255 characters: the buffer has at least 256 places and the last
    // one arrives as zero.
    EXPECT_EQ(buffer[255], 0);
    // Holds on the second call too, although the first wrote "wrong" into the buffer, so an
    // earlier answer is not passed back to the callback.
    EXPECT_EQ(buffer[0], 0x5858);
    asked.push_back(table);
    // The first answer fails and makes the session ask again; the second is right and ends the
    // loop, which is why exactly two calls are expected.
    const std::u16string answer = ++calls == 1 ? u"wrong" : u"secret";
    std::copy(answer.begin(), answer.end(), buffer);
    buffer[answer.size()] = 0;
    return 0;
  });
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  EXPECT_GT(slot, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(asked.front(), u"orders");
  EXPECT_EQ(session->CloseRelation(slot, true, true), 0);

  // A nonzero return declines. The session then stops asking and reports -38, as it does with no
  // callback at all.
  session->SetPasswordCallback([](uint16_t, const char16_t*, char16_t*) -> uint16_t { return 1; });
  EXPECT_EQ(session->OpenTableByName(u"orders", u"", 15, true, false), -38);
}

TEST_F(LocalSessionTest, SecondAccessorKeepsARelationOpen) {
  MakeTable("orders.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  ASSERT_GT(slot, 0);
  {
    // The accessor counts as a user of the table for as long as it lives. The end of this block
    // destroys it, and only then does the close below succeed.
    FakeAccessor cursor(*session, "Cursor", static_cast<uint16_t>(slot));
    EXPECT_EQ(session->CheckNotInUse(slot), -175);
    EXPECT_EQ(session->CloseRelation(slot, true, true), -175);
    EXPECT_EQ(session->Services()->GetErrorText(), "The table \"orders\" is still accessed by this session");
    EXPECT_TRUE(session->IsRelationOpen(slot));
  }
  EXPECT_EQ(session->CloseRelation(slot, true, true), 0);
}

TEST_F(LocalSessionTest, AliasHoldsItsBaseOpen) {
  MakeTable("orders.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  const int16_t base = session->OpenTableByName(u"orders", u"", 15, true, false);
  const int16_t alias = session->OpenAlias("o2", base);
  // The alias takes a slot of its own and shows the columns of its base, but it depends on the
  // base staying open: the base is refused with -175 until the alias is closed.
  ASSERT_GT(alias, base);
  EXPECT_EQ(session->Relation(alias)->GetColumnCount(), session->Relation(base)->GetColumnCount());
  EXPECT_EQ(session->RelationNumberByName("o2"), alias);
  EXPECT_EQ(session->CloseRelation(base, true, true), -175);
  EXPECT_EQ(session->CloseRelation(alias, true, true), 0);
  EXPECT_EQ(session->CloseRelation(base, true, true), 0);
  // The slot number in base is stale by now, and an alias on an empty slot is refused with -88.
  EXPECT_EQ(session->OpenAlias("o3", base), -88);
}

TEST_F(LocalSessionTest, FullSlotsCloseUnusedRelationsFirst) {
  MakeTable("sys_Keep.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  ASSERT_EQ(session->OpenTableByName(u"sys_Keep", u"", 15, true, false), 1);
  // Declared after the session, so these accessors are destroyed before it even if an assertion
  // ends the test early.
  std::vector<std::unique_ptr<FakeAccessor>> cursors;
  // Fills slots 2 to 254 behind the system table in slot 1. Cursors hold 2 to 253, which leaves
  // slot 254 as the only table that may be closed to make room.
  for (int i = 2; i <= 254; ++i) {
    const std::string name = "t" + std::to_string(i) + ".dat";
    MakeTable(name);
    ASSERT_EQ(session->OpenTableByName(AnsiToWide(name), u"", 15, true, false), i);
    // Every table but the last is held by a cursor of the caller.
    if (i < 254) cursors.push_back(std::make_unique<FakeAccessor>(*session, "Cursor", static_cast<uint16_t>(i)));
  }
  // With all 254 slots in use there is no free one, and 0 says so; it can't be mistaken for a slot
  // since numbering starts at 1.
  EXPECT_EQ(session->FirstFreeSlot(), 0);
  MakeTable("extra.dat");
  // The one unused table (not a system one) makes room.
  EXPECT_EQ(session->OpenTableByName(u"extra", u"", 15, true, false), 254);
  MakeTable("more.dat");
  EXPECT_EQ(session->OpenTableByName(u"more", u"", 15, true, false), 254);  // "extra" was unused too
  cursors.push_back(std::make_unique<FakeAccessor>(*session, "Cursor", static_cast<uint16_t>(254)));
  MakeTable("last.dat");
  // Now slot 254 has a cursor too, and slot 1 has none but belongs to a system table. Nothing may
  // be closed, so the open fails with -94 and slot 1 must still be there.
  EXPECT_EQ(session->OpenTableByName(u"last", u"", 15, true, false), -94);
  EXPECT_TRUE(session->RelationExists(1));
  cursors.clear();
}

TEST_F(LocalSessionTest, RelationTablesOpenWithTheirTableAndHoldIt) {
  FakeTableFile orders;
  // The second column has type 12 and names "tags" as its relation table, so opening orders also
  // looks for Tags.rel.
  orders.Columns = {"Name:1", "Tags:12:tags"};
  MakeTable("orders.dat", orders);
  MakeTable("Tags.rel");
  RegisteredSession session;
  OpenDirectory(*session);
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  ASSERT_EQ(slot, 1);
  const int32_t tags = session->RelationNumberByName("Tags");
  ASSERT_EQ(tags, 2);
  EXPECT_TRUE(Table(*session, tags)->RelationTable);
  // The relation table was opened on behalf of orders and got the same rights that were asked for
  // orders.
  EXPECT_EQ(session->Relation(tags)->GetAccessFlags(), 15);
  // Once the link is resolved, the relation table is in use by its owner.
  dynamic_cast<TQlbAdlColumnDef&>(session->Relation(slot)->GetColumnDef(2)).FirstSlot = static_cast<uint16_t>(tags);
  // The owner's column now points at this slot, so the relation table can't be closed on its own.
  // Closing the owner closes both, which empties the slot list.
  EXPECT_EQ(session->CheckNotInUse(tags), -175);
  EXPECT_EQ(session->CloseRelation(slot, true, true), 0);
  EXPECT_EQ(session->HighestRelationSlot(), 0);  // closed together
}

TEST_F(LocalSessionTest, MissingRelationTableUndoesTheOpening) {
  FakeTableFile orders;
  orders.Columns = {"Name:1", "Tags:12:tags"};
  MakeTable("orders.dat", orders);
  RegisteredSession session;
  OpenDirectory(*session);
  // The code is that of the missing relation table. The main table had opened by itself, but it is
  // taken back so that no half-linked table stays in a slot.
  EXPECT_EQ(session->OpenTableByName(u"orders", u"", 15, true, false), -37);
  EXPECT_EQ(session->HighestRelationSlot(), 0);
  // Without linked tables it opens.
  EXPECT_EQ(session->OpenTableByName(u"orders", u"", 15, false, false), 1);
}

TEST_F(LocalSessionTest, ReopenedRelationStaysInItsSlot) {
  MakeTable("orders.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  // The last argument decides about the slot: false closes the file but keeps the relation where
  // it is, true also frees the slot. Reopening relies on the relation still being there.
  ASSERT_EQ(session->CloseRelation(slot, true, false), 0);
  EXPECT_TRUE(session->RelationExists(slot));
  EXPECT_FALSE(session->IsRelationOpen(slot));
  EXPECT_EQ(session->ReopenRelation(slot, true), 0);
  EXPECT_TRUE(session->IsRelationOpen(slot));
  // ReopenRelation was asked to repair, and the 1 recorded by the fake table shows that the
  // request reached its Open.
  EXPECT_EQ(Table(*session, slot)->OpenedWith, 1);
}

TEST_F(LocalSessionTest, UniqueRelationNameKeepsAFreeBase) {
  MakeTable("orders.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  std::string name;
  session->UniqueRelationName("result", name);
  EXPECT_EQ(name, "result");
  ASSERT_GT(session->OpenTableByName(u"orders", u"", 15, true, false), 0);
  session->UniqueRelationName("orders", name);
  EXPECT_NE(name, "orders");
  // Only the start of the new name is fixed. What is added to make it unique is left open, so
  // callers should not depend on its form.
  EXPECT_EQ(name.rfind("orders", 0), 0u);
}

TEST_F(LocalSessionTest, AddedRelationTakesAFreeSlot) {
  MakeTable("orders.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  auto relation = std::make_unique<FakeTable>(session->Services());
  relation->Path = AnsiToWide(dir_.Path() + "/orders.dat");
  // The table is opened by the caller before it is handed over. AddRelation takes ownership, puts
  // it in the first free slot and gives it a default accessor like a table opened by name.
  ASSERT_EQ(relation->Open(0), 0);
  EXPECT_EQ(session->AddRelation(std::move(relation)), 1);
  EXPECT_NE(session->DefaultAccessor(1), nullptr);
  EXPECT_TRUE(session->IsRelationOpen(1));
}

// ---------------------------------------------------------------------------
// Temporary tables.

TQlbColumnInfo Column(const char* name, uint16_t type) {
  TQlbColumnInfo info;
  std::snprintf(info.Name, sizeof info.Name, "%s", name);
  info.Type = type;
  return info;
}

TEST_F(LocalSessionTest, TemporaryTablesLiveInAPrivateFolderAndGoWhenClosed) {
  RegisteredSession session;
  OpenDirectory(*session);
  const TQlbColumnInfo columns[] = {Column("Name", 1), Column("Count", 4)};
  const int16_t slot = session->CreateTempTable("work", columns);
  ASSERT_GT(slot, 0);
  FakeTable* table = Table(*session, slot);
  EXPECT_TRUE(table->Temporary);
  EXPECT_EQ(table->OpenedWith, 1);  // opened with repair
  // A temporary table gets fixed flags: 0x0109 is 0x0100, the exclusive bit, together with 8 and
  // 1.
  EXPECT_EQ(session->Relation(slot)->GetAccessFlags(), 0x0109);
  const std::string path = WideToAnsi(table->Path);
  const std::string folder = session->TempDirectory();
  EXPECT_EQ(path.rfind(folder, 0), 0u);
  // Eight characters stand between the folder text and "_work.dat". They vary from table to table,
  // so the test skips them and checks only the part that comes from the given base name.
  EXPECT_EQ(path.substr(folder.size() + 8), "_work.dat");
  struct stat st;
  ASSERT_EQ(::stat(platform::ToDiskPath(folder).c_str(), &st), 0);
  // Only the owner may enter the folder, since temporary tables can hold data from protected ones.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(session->Relation(slot)->GetColumnCount(), 2);
  const std::string disk = platform::ToDiskPath(path);
  EXPECT_TRUE(fs::exists(disk));

  // Closing the table deletes its file but not the folder, which further temporary tables may
  // need. The folder goes with CloseDatabase.
  EXPECT_EQ(session->CloseRelation(slot, true, true), 0);
  EXPECT_FALSE(fs::exists(disk));
  EXPECT_FALSE(session->RelationExists(slot));
  session->CloseDatabase();
  EXPECT_FALSE(fs::exists(platform::ToDiskPath(folder)));
}

TEST_F(LocalSessionTest, TemporaryTableNameClashesAreRetriedABoundedNumberOfTimes) {
  RegisteredSession session;
  OpenDirectory(*session);
  int calls = 0;
  session->SetTableCreator([&](TQlbLocalSession&, std::u16string_view, std::span<const TQlbColumnInfo>) {
    ++calls;
    // This result makes CreateTempTable try again with another name. As it is returned each time,
    // the attempts run up to the limit and the caller gets the last code.
    return TQlbResult{-72};
  });
  const TQlbColumnInfo columns[] = {Column("Name", 1)};
  EXPECT_EQ(session->CreateTempTable("work", columns), -72);
  EXPECT_EQ(calls, TQlbLocalSession::kMaxTempNameAttempts);
  // Nothing is left behind in the folder.
  EXPECT_TRUE(fs::is_empty(platform::ToDiskPath(session->TempDirectory())));
}

TEST_F(LocalSessionTest, TemporaryTableInAFolderThatTakesNoFileFails) {
  RegisteredSession session;
  OpenDirectory(*session);
  // The folder vanished: every create fails the same way, which ends the
  // attempts at once.
  const std::string folder = platform::ToDiskPath(session->TempDirectory());
  // Asking for the temporary folder above created it, so it can be removed here behind the
  // session's back.
  ASSERT_TRUE(fs::remove(folder));
  int calls = 0;
  session->SetTableCreator([&](TQlbLocalSession&, std::u16string_view, std::span<const TQlbColumnInfo>) {
    ++calls;
    return TQlbResult{0};
  });
  const TQlbColumnInfo columns[] = {Column("Name", 1)};
  EXPECT_EQ(session->CreateTempTable("work", columns), -3);
  // CreateTempTable makes the file on disk before it calls the table creator. With the folder gone
  // that step fails, so the creator is not reached at all.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(session->Services()->ErrorCode(), -3);
}

TEST_F(LocalSessionTest, TemporaryTableWriteErrorIsNotRetried) {
  RegisteredSession session;
  OpenDirectory(*session);
  int calls = 0;
  session->SetTableCreator([&](TQlbLocalSession&, std::u16string_view, std::span<const TQlbColumnInfo>) {
    ++calls;
    return TQlbResult{-3};
  });
  const TQlbColumnInfo columns[] = {Column("Name", 1)};
  EXPECT_EQ(session->CreateTempTable("work", columns), -3);
  // Only a name clash is worth another name. A write error would come back under any name, so one
  // call is enough and the code is passed on.
  EXPECT_EQ(calls, 1);
}

TEST_F(LocalSessionTest, TemporaryTableBaseMayNotNameAFolder) {
  RegisteredSession session;
  OpenDirectory(*session);
  const TQlbColumnInfo columns[] = {Column("Name", 1)};
  // The base becomes part of a file name in the private folder, so both kinds of slash are
  // refused, and so is ".." without any slash. Otherwise the file could end up outside that
  // folder.
  for (const char* base : {"../x", "a/b", "a\\b", ".."}) {
    EXPECT_EQ(session->CreateTempTable(base, columns), -173) << base;
  }
}

// ---------------------------------------------------------------------------
// System tables.

class SystemTablesTest : public LocalSessionTest {
 protected:
  // Writes the pair of system tables, which must both be there to count. Each row gives a table's
  // name, its path and a third text. Both files share one password, since the session opens them
  // with the same one.
  void MakeSystemTables(const std::vector<std::vector<std::string>>& rows, const std::string& password = "") {
    FakeTableFile tables;
    tables.Password = password;
    tables.Rows = rows;
    MakeTable("sys_UserTables.dat", tables);
    FakeTableFile columns;
    columns.Password = password;
    MakeTable("sys_UserColumns.dat", columns);
  }
};

TEST_F(SystemTablesTest, ListedTablesAreOpenedAndUnsafePathsSkipped) {
  MakeTable("orders.dat");
  MakeTable("items.dat");
  // The table in this second folder really exists and has valid content. A lookup of 0 for "evil"
  // therefore comes from its path being refused and not from a failed open.
  TempDir outside;
  ASSERT_TRUE(testing::WriteOsFile(outside.Path() + "/evil.dat", FakeTableFile{}.Text()));
  MakeSystemTables({
      {"orders", dir_.Path() + "/orders.dat", ""},
      {"items", "items.dat", ""},
      {"missing", "missing.dat", ""},
      {"evil", outside.Path() + "/evil.dat", ""},
      {"up", "../" + fs::path(outside.Path()).filename().string() + "/evil.dat", ""},
  });
  RegisteredSession session;
  OpenDirectory(*session);
  EXPECT_TRUE(session->SystemTables());
  EXPECT_EQ(session->RelationNumberByName("sys_UserTables"), 1);
  EXPECT_EQ(session->RelationNumberByName("sys_UserColumns"), 2);
  // Listed tables are opened during OpenDatabase, after the two system tables and in row order. A
  // relative path such as items.dat is taken from the database folder.
  EXPECT_EQ(session->RelationNumberByName("orders"), 3);
  EXPECT_EQ(session->RelationNumberByName("items"), 4);
  EXPECT_EQ(session->RelationNumberByName("missing"), 0);
  EXPECT_EQ(session->RelationNumberByName("evil"), 0);
  // Skipped rows neither fail the open nor leave empty slots behind: two system tables and two
  // listed ones make 4.
  EXPECT_EQ(session->HighestRelationSlot(), 4);
  EXPECT_EQ(session->SystemTablesProtection(), 1);
}

TEST_F(SystemTablesTest, ContainerPathsStayInsideTheContainer) {
  const std::string container = dir_.Path() + "/shop.qlbd";
  FakeTableFile tables;
  // Inside a container only the first row is a path of its own. The host path and the one that
  // climbs with ".." are passed over, so the highest slot stays 3.
  tables.Rows = {{"orders", "\\orders.dat", ""}, {"host", "/etc/hostname", ""}, {"up", "..\\x.dat", ""}};
  ASSERT_TRUE(testing::WriteContainerFile(container, "sys_UserTables.dat", tables.Text()));
  ASSERT_TRUE(testing::WriteContainerFile(container, "sys_UserColumns.dat", FakeTableFile{}.Text()));
  ASSERT_TRUE(testing::WriteContainerFile(container, "orders.dat", FakeTableFile{}.Text()));
  RegisteredSession session;
  session->SetDatabasePath(container);
  ASSERT_EQ(session->OpenDatabase(), 0);
  EXPECT_EQ(session->RelationNumberByName("orders"), 3);
  EXPECT_EQ(session->HighestRelationSlot(), 3);
}

TEST_F(SystemTablesTest, OnlyOneSystemTableMeansNone) {
  MakeTable("sys_UserTables.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  EXPECT_FALSE(session->SystemTables());
  EXPECT_EQ(session->SystemTablesProtection(), 1);
  // The single system table found is not kept open either; the database opens as an ordinary one
  // without system tables.
  EXPECT_EQ(session->HighestRelationSlot(), 0);
}

TEST_F(SystemTablesTest, SystemPasswordServesTablesOpenedWithout) {
  MakeTable("orders.dat");
  MakeSystemTables({}, "pw");
  RegisteredSession session;
  // Must be set before the open, because OpenDatabase already needs it to read the system tables.
  session->Password = u"pw";
  OpenDirectory(*session);
  ASSERT_TRUE(session->SystemTables());
  // Protection is 3 when the system tables have a password, against 1 in the tests above where
  // they have none.
  EXPECT_EQ(session->SystemTablesProtection(), 3);
  std::u16string password;
  session->SystemTablesPassword(password);
  EXPECT_EQ(password, u"pw");
  const int16_t slot = session->OpenTableByName(u"orders", u"", 15, true, false);
  ASSERT_GT(slot, 0);
  // The caller gave no password for orders, so the session passed on the one of the system tables.
  EXPECT_EQ(Table(*session, slot)->PasswordGiven, u"pw");
}

TEST_F(SystemTablesTest, UnopenableSystemTableFailsTheOpen) {
  MakeSystemTables({}, "pw");
  RegisteredSession session;
  session->SetDatabasePath(dir_.Path());
  // System tables that exist but can't be opened are an error, unlike missing ones. The password
  // failure -38 is returned, and the session is taken back to its closed state with no thread and
  // no slots.
  EXPECT_EQ(session->OpenDatabase(), -38);
  EXPECT_FALSE(session->IsConnected());
  EXPECT_FALSE(session->UnlockThreadRunning());
  EXPECT_EQ(session->HighestRelationSlot(), 0);
}

// ---------------------------------------------------------------------------
// Unlock thread.

TEST_F(LocalSessionTest, UnlockThreadOffersOpenTablesTheirIdleRelease) {
  MakeTable("orders.dat");
  MakeTable("items.dat");
  RegisteredSession session;
  OpenDirectory(*session);
  const int16_t a = session->OpenTableByName(u"orders", u"", 15, true, false);
  const int16_t b = session->OpenTableByName(u"items", u"", 15, true, false);
  FakeTable* first = Table(*session, a);
  // The counter is shared by all fake tables, so its value before the test is kept and only the
  // difference matters.
  FakeTable* second = Table(*session, b);
  session->NeedUnlockThread();  // as a real table's first lock does
  const int closedBefore = FakeTable::ReleasesWhileClosed;
  // Starts from a clean error state, so the check at the end shows whether the background scans or
  // the repeated opens and closes left an error.
  session->Services()->ClearError();
  // Bounded wait for a few scans; no timing is asserted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops as soon as both tables have been offered three releases. The deadline of ten seconds
  // only keeps a stuck thread from hanging the test; the expectations after the loop then report
  // it.
  while ((first->Releases < 3 || second->Releases < 3) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(first->Releases, 3);
  EXPECT_GE(second->Releases, 3);
  EXPECT_GT(session->UnlockThread()->ScanCount(), 0u);
  // Open and close tables while the thread runs.
  for (int i = 0; i < 20; ++i) {
    // The full close destroys the table, so the pointer in second is stale from the first turn on
    // and must not be used below. The slot number stays good, because the freed slot is the first
    // free one again.
    ASSERT_EQ(session->CloseRelation(b, true, true), 0);
    ASSERT_EQ(session->OpenTableByName(u"items", u"", 15, true, false), b);
  }
  EXPECT_EQ(session->CloseDatabase(), 0);
  EXPECT_FALSE(session->UnlockThreadRunning());
  // A release offered to a table that was already closed would raise this counter, so equality
  // shows that scans and closes did not overlap.
  EXPECT_EQ(FakeTable::ReleasesWhileClosed, closedBefore);
  EXPECT_EQ(session->Services()->ErrorLevel(), TQlbServices::kNoError);
}

TEST_F(LocalSessionTest, DisconnectWhileTheThreadRunsIsClean) {
  MakeTable("orders.dat");
  for (int i = 0; i < 5; ++i) {
    RegisteredSession session;
    OpenDirectory(*session);
    ASSERT_GT(session->OpenTableByName(u"orders", u"", 15, true, false), 0);
    // Keeps the table open for 0, 10, 20, 30 and 40 milliseconds in turn. There is no
    // CloseDatabase call, so the end of the scope has to close everything.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 10));
  }
  EXPECT_EQ(FakeTable::ReleasesWhileClosed, 0);
}

}  // namespace
}  // namespace qlb
