/*
 * Tests a registry that gives sessions numbers, looks them up, removes them and tears itself down.
 * A session enters through Add as a unique_ptr, is reached by number as a shared_ptr, and leaves
 * through Remove or the list's destruction, which disconnect it before it can be freed. Fake
 * sessions write those two steps into a journal that outlives them, so that their order can be
 * checked. One test goes through the process-wide list, and the last one covers the drawing of
 * session ids.
 */
#include "foundation/QlbEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qlb {
namespace {

// A session that writes what happens to it into a shared journal.
class JournalSession : public TQlbSession {
 public:
  JournalSession(std::shared_ptr<std::vector<std::string>> journal, std::string name)
      : journal_(std::move(journal)), name_(std::move(name)) {}
  // Written when the last owner lets go, so it marks the real end of the object and not its
  // removal from a list.
  ~JournalSession() override { journal_->push_back(name_ + " freed"); }
  bool IsConnected() override { return connected_; }
  int16_t Connect(uint16_t) override {
    connected_ = true;
    return 0;
  }
  void Disconnect() override {
    journal_->push_back(name_ + " disconnected");
    connected_ = false;
  }

 private:
  std::shared_ptr<std::vector<std::string>> journal_;
  std::string name_;
  std::atomic<bool> connected_{false};
};

// A session with no journal, for counting and threading tests.
class PlainSession : public TQlbSession {
 public:
  bool IsConnected() override { return connected_; }
  int16_t Connect(uint16_t number) override {
    number_ = number;
    connected_ = true;
    return 0;
  }
  void Disconnect() override { connected_ = false; }
  uint16_t Number() const { return number_; }

 private:
  // Atomic because the racing test reads it on one thread while Remove clears it through
  // Disconnect on another.
  std::atomic<bool> connected_{false};
  uint16_t number_ = 0;
};

// Returns the number that Add gave. A refused session would stay in the local pointer and be freed
// on return.
int32_t AddPlain(TSessionList& list) {
  std::unique_ptr<TQlbSession> session = std::make_unique<PlainSession>();
  return list.Add(session);
}

TEST(SessionList, NumbersStartAtOneAndFreedNumbersAreReused) {
  TSessionList list;
  EXPECT_EQ(AddPlain(list), 1);
  EXPECT_EQ(AddPlain(list), 2);
  EXPECT_EQ(AddPlain(list), 3);
  list.Remove(2);
  EXPECT_FALSE(list.Exists(2));
  // With 1 and 3 taken, the gap at 2 is filled first; only then does the list grow to 4.
  EXPECT_EQ(AddPlain(list), 2);
  EXPECT_EQ(AddPlain(list), 4);
}

TEST(SessionList, NumbersOutsideTheListDoNotExist) {
  TSessionList list;
  AddPlain(list);
  // 0 and -1 lie below the first number, 2 is the next one to be given out, and 101 is far above
  // the single number in use.
  for (const int32_t number : {0, -1, 2, 101}) {
    EXPECT_FALSE(list.Exists(number)) << number;
    EXPECT_EQ(list.GetSession(number), nullptr) << number;
    EXPECT_FALSE(list.IsConnected(number)) << number;
    list.Remove(number);  // ignored
  }
  EXPECT_TRUE(list.Exists(1));
}

TEST(SessionList, RemoveDisconnectsBeforeFreeing) {
  auto journal = std::make_shared<std::vector<std::string>>();
  TSessionList list;
  std::unique_ptr<TQlbSession> session = std::make_unique<JournalSession>(journal, "s");
  const int32_t number = list.Add(session);
  EXPECT_EQ(session, nullptr);  // taken over
  list.Remove(number);
  EXPECT_EQ(*journal, (std::vector<std::string>{"s disconnected", "s freed"}));
}

TEST(SessionList, AHundredAndFirstSessionIsRefusedAndStaysWithTheCaller) {
  TSessionList list;
  // The assertion stops at the first wrong number, since the rest needs a full list in which 57 is
  // taken.
  for (int32_t i = 1; i <= TSessionList::kMaxSessions; ++i) ASSERT_EQ(AddPlain(list), i);
  std::unique_ptr<TQlbSession> extra = std::make_unique<PlainSession>();
  EXPECT_EQ(list.Add(extra), -1);
  // The refused session was not consumed, so the same object can be offered again once 57, now the
  // one free number, is released.
  EXPECT_NE(extra, nullptr);
  list.Remove(57);
  EXPECT_EQ(list.Add(extra), 57);
}

TEST(SessionList, IsConnectedAsksTheSession) {
  TSessionList list;
  std::unique_ptr<TQlbSession> session = std::make_unique<PlainSession>();
  // Taken before Add empties the unique_ptr; it stays valid while the list owns the session.
  TQlbSession* raw = session.get();
  const int32_t number = list.Add(session);
  EXPECT_TRUE(list.Exists(number));
  EXPECT_FALSE(list.IsConnected(number));
  EXPECT_EQ(raw->Connect(static_cast<uint16_t>(number)), 0);
  // The answer changed without a call on the list in between, so it comes from the session and not
  // from a stored copy.
  EXPECT_TRUE(list.IsConnected(number));
  EXPECT_EQ(list.GetSession(number).get(), raw);
}

TEST(SessionList, ASessionInUseOutlivesItsRemoval) {
  auto journal = std::make_shared<std::vector<std::string>>();
  TSessionList list;
  std::unique_ptr<TQlbSession> session = std::make_unique<JournalSession>(journal, "s");
  const int32_t number = list.Add(session);
  // A second owner. Remove still disconnects at once, but "s freed" cannot appear until this
  // pointer is reset.
  std::shared_ptr<TQlbSession> inUse = list.GetSession(number);
  list.Remove(number);
  EXPECT_FALSE(list.Exists(number));
  EXPECT_EQ(*journal, std::vector<std::string>{"s disconnected"});
  EXPECT_FALSE(inUse->IsConnected());  // still a valid object
  inUse.reset();
  EXPECT_EQ(journal->back(), "s freed");
}

// The reader looks up numbers 1 to 4 while the main thread adds and removes one session per round.
// The shared_ptr from GetSession keeps a session alive during the call on it, even if Remove runs
// in between. Lookup results are not checked, as either outcome is valid; a failure would show as
// a crash or a sanitizer report.
TEST(SessionList, LookupsRacingRemovalsNeverSeeAFreedSession) {
  TSessionList list;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (int32_t number = 1; number <= 4; ++number) {
        if (std::shared_ptr<TQlbSession> s = list.GetSession(number)) s->IsConnected();
        list.IsConnected(number);
      }
    }
  });
  for (int round = 0; round < 2000; ++round) {
    std::unique_ptr<TQlbSession> session = std::make_unique<PlainSession>();
    // Connected before it is listed, so Remove has a flag to clear while the reader may be reading
    // it.
    session->Connect(0);
    const int32_t number = list.Add(session);
    ASSERT_GE(number, 1);
    list.Remove(number);
  }
  stop = true;
  reader.join();
}

// Disconnect looks its own number up again, as a session closing its tables may.
class SelfLookupSession : public TQlbSession {
 public:
  SelfLookupSession(TSessionList& list, bool* sawItself) : list_(list), sawItself_(sawItself) {}
  bool IsConnected() override { return true; }
  int16_t Connect(uint16_t number) override {
    number_ = number;
    return 0;
  }
  // Runs inside Remove, so the lookup finds the session only if it is still listed at that point.
  // A non-recursive lock held across this call and taken again by GetSession would deadlock.
  void Disconnect() override { *sawItself_ = list_.GetSession(number_).get() == this; }

 private:
  TSessionList& list_;
  bool* sawItself_;
  uint16_t number_ = 0;
};

TEST(SessionList, DisconnectMayUseTheRegistry) {
  TSessionList list;
  bool sawItself = false;
  std::unique_ptr<TQlbSession> session = std::make_unique<SelfLookupSession>(list, &sawItself);
  TQlbSession* raw = session.get();
  const int32_t number = list.Add(session);
  // Tells the session its number. Without this, Disconnect would look up 0, which never exists.
  raw->Connect(static_cast<uint16_t>(number));
  list.Remove(number);
  EXPECT_TRUE(sawItself);
  EXPECT_FALSE(list.Exists(number));
}

TEST(SessionList, DestructionDisconnectsInNumberOrder) {
  auto journal = std::make_shared<std::vector<std::string>>();
  {
    TSessionList list;
    for (const char* name : {"a", "b", "c"}) {
      std::unique_ptr<TQlbSession> session = std::make_unique<JournalSession>(journal, name);
      list.Add(session);
    }
    // Leaves a gap at 2 that the teardown must step over; clearing the journal then drops the
    // entries for "b".
    list.Remove(2);
    journal->clear();
  }
  // Both sessions are disconnected before the first one is freed.
  EXPECT_EQ(*journal, (std::vector<std::string>{"a disconnected", "c disconnected", "a freed",
                                                "c freed"}));
}

TEST(SessionList, ProcessRegistryShortcuts) {
  std::unique_ptr<TQlbSession> session = std::make_unique<PlainSession>();
  TQlbSession* raw = session.get();
  const int32_t number = SessionList().Add(session);
  // The process-wide list may already hold sessions, so no exact number is expected.
  ASSERT_GE(number, 1);
  EXPECT_TRUE(SessionExists(number));
  EXPECT_EQ(GetSession(number).get(), raw);
  EXPECT_FALSE(SessionConnected(number));
  raw->Connect(static_cast<uint16_t>(number));
  EXPECT_TRUE(SessionConnected(number));
  SessionList().Remove(number);
  EXPECT_FALSE(SessionExists(number));
}

// Repeats are allowed, but more than 90 of 100 draws must differ. The largest int32_t value is
// itself excluded.
TEST(SessionId, IsNonZeroPositiveAndVaries) {
  std::set<int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    const int32_t id = DrawSessionId();
    EXPECT_GT(id, 0);
    EXPECT_LT(id, 2147483647);
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 90u);
}

}  // namespace
}  // namespace qlb
