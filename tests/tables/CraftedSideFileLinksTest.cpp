// A directory database whose folder holds symbolic links where a table's
// files belong: every file of the table (data, memo, blob, index, full-text
// index), whenever it is opened, created or opened again, is opened beneath
// the folder. A link that stays inside is followed where the kernel judges
// links at the open; one that leads out, dangles out or is swapped in by a
// second thread is refused, and the kernel's watch on the outside folder
// sees no file there opened, read or made.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TableTestSupport.h"
#include "LinkSwapper.h"
#include "TestTempDir.h"
#include "platform/PlatformPathScope.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace crafted_side_file_links_test {

namespace fs = std::filesystem;
using namespace qlb::testing;

enum : int32_t { kNoteId = 1, kNoteTitle, kNoteBody, kNotePhoto, kNoteKey };

// Every open, read or creation of a file in a folder while it lives, as the
// kernel's watch reports them.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS | IN_CREATE), 0);
  }
  ~FolderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The names of the files touched since the last call.
  std::vector<std::string> Touched() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return names;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events of the folder itself carry no name.
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

class CraftedSideFileLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = dir_.Path() + "/out";
    fs::create_directories(outside_);
    // The same table outside, its memo, blob and words marked: a file read
    // from there would show it.
    {
      RegisteredSession maker;
      OpenDatabaseAt(*maker, outside_);
      MakeNotes(*maker, "OUTSIDE");
    }
    location_ = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
    OpenDatabaseAt(*session_, location_);
    MakeNotes(*session_, "inside");
  }

  std::string Error() const { return session_->Services()->GetErrorText(); }
  TQlbTable& Table(int16_t slot) { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }

  // Notes (Id, Title, Body memo, Photo blob, Key, whose system index the
  // table opens with it) with an index on Title, a
  // full-text index over Title and Body into the dictionary Words, and one
  // record whose title, memo and blob carry the mark; left closed.
  static void MakeNotes(TQlbLocalSession& session, const std::string& mark) {
    auto error = [&] { return session.Services()->GetErrorText(); };
    const std::vector<TableColumn> words{{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(session, u"Words", ColumnInfos(words)), 0) << error();
    const int16_t dictionary = session.OpenTableByName(u"Words", u"", 15, true, false);
    ASSERT_GT(dictionary, 0) << error();
    auto& wordTable = dynamic_cast<TQlbTable&>(*session.Relation(dictionary));
    TQlbIndexDef keyword;
    keyword.Clear();
    keyword.SetPart(1, 1, static_cast<uint16_t>(wordTable.GetColumnSize(1)), kColumnString);
    ASSERT_GE(wordTable.CreateIndexFile("Keyword", keyword, nullptr, 0, false), 0) << error();

    const std::vector<TableColumn> columns{{"Id", kColumnLongInt},
                                           {"Title", kColumnString, 40},
                                           {"Body", kColumnMemo},
                                           {"Photo", kColumnBlob},
                                           {"Key", kColumnRecordId, 1}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(session, u"Notes", ColumnInfos(columns)), 0) << error();
    const int16_t slot = session.OpenTableByName(u"Notes", u"", 15, true, false);
    ASSERT_GT(slot, 0) << error();
    auto& table = dynamic_cast<TQlbTable&>(*session.Relation(slot));
    TQlbIndexDef title;
    title.Clear();
    title.SetPart(1, kNoteTitle, static_cast<uint16_t>(table.GetColumnSize(kNoteTitle)), kColumnString);
    ASSERT_GE(table.CreateIndexFile("ByTitle", title, nullptr, 0, false), 0) << error();
    ASSERT_EQ(table.AddFulltextIndex("Text", "Title,Body", {}, "Words"), 0) << error();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    ASSERT_EQ(table.InitRecord(record.data()), 0);
    table.SetColumnFromText(record.data(), kNoteId, false, "1");
    table.SetColumnFromText(record.data(), kNoteTitle, false, mark + " title");
    const TQlbPendingBlobs pending{{kNoteBody, mark + " body", u""}, {kNotePhoto, mark + " photo", u""}};
    int32_t recordNo = 0;
    ASSERT_EQ(table.AppendRecord(record.data(), recordNo, &pending), 0) << error();
    ASSERT_EQ(session.CloseRelation(slot, true, true), 0);
    ASSERT_EQ(session.CloseRelation(dictionary, true, true), 0);
  }

  // Title, memo and blob of the first record of the open table, whether the
  // full-text search finds the word there, and whether the index on Title
  // can be used.
  static std::string Contents(TQlbTable& table, const std::u16string& word = u"inside") {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    std::string title;
    std::string body;
    std::string photo;
    if (table.ReadRecord(1, record.data()) < 0) return "(unreadable)";
    table.GetColumnAsText(record.data(), kNoteTitle, title);
    if (table.ReadMemoOfRecord(record.data(), kNoteBody, false, -1, body) < 0) body = "(no memo)";
    if (table.ReadBlobOfRecord(record.data(), kNotePhoto, photo) < 0) photo = "(no blob)";
    bool found = false;
    {
      TQlbReadLock lock(table);
      TQlbFulltextResult result("", word, table.GetRecordCount());
      found = table.FulltextSearch("", word, 1, result) == 0 && result.Contains(1);
    }
    const int16_t index = table.IndexNoByName("ByTitle");
    const bool indexed = index >= 0 && table.IsIndexOpen(index, true);
    return title + "|" + body + "|" + photo + "|" + (found ? "found" : "not found") + "|" +
           (indexed ? "indexed" : "no index");
  }

  std::string Inside(const std::string& name) const { return location_ + "/" + name; }
  std::string Outside(const std::string& name) const { return outside_ + "/" + name; }
  // The title index's file moved aside and a link out of the folder in its
  // place; the link's path.
  std::string PlantTitleIndexLink() const {
    const std::string file = Inside("Notes!ByTitle.ind");
    fs::rename(file, file + ".kept");
    fs::create_symlink("../out/Notes!ByTitle.ind", file);
    return file;
  }

  TempDir dir_;
  RegisteredSession session_;
  std::string location_;
  std::string outside_;
};

constexpr char kInsideContents[] = "inside title|inside body|inside photo|found|indexed";

// The files of Notes, one of each kind: without one the table does not open,
// or opens without the index whose file it is.
const struct SideFile {
  const char* Name;
  const char* OpensWithout;  // the table's contents then, or nullptr
} kSideFiles[] = {
    {"Notes.dat", nullptr},
    {"Notes.mmo", nullptr},
    {"Notes.blb", nullptr},
    {"Notes!sys_Inr.ind", nullptr},
    {"Notes!ByTitle.ind", "inside title|inside body|inside photo|found|no index"},
    {"Notes!Text.ift", "inside title|inside body|inside photo|not found|indexed"},
};

TEST_F(CraftedSideFileLinksTest, EachFileOfTheTableIsOpenedBeneathTheFolder) {
  ASSERT_TRUE(fs::is_regular_file(Inside("Notes!sys_Inr.ind")));
  enum class TLink { kInside, kOutside, kDangling };
  for (const SideFile& side : kSideFiles) {
    for (const TLink link : {TLink::kInside, TLink::kOutside, TLink::kDangling}) {
      SCOPED_TRACE(std::string(side.Name) + " " + std::to_string(static_cast<int>(link)));
      const std::string file = Inside(side.Name);
      const std::string kept = file + ".kept";
      fs::rename(file, kept);
      switch (link) {
        case TLink::kInside:
          fs::create_symlink(fs::path(kept).filename(), file);
          break;
        case TLink::kOutside:
          fs::create_symlink("../out/" + std::string(side.Name), file);
          break;
        case TLink::kDangling:
          fs::create_symlink(Outside("missing"), file);
          break;
      }
      FolderWatch watch(outside_);
      session_->Services()->ClearError();
      const int16_t slot = session_->OpenTableByName(u"Notes", u"", 15, true, false);
      const bool followed = link == TLink::kInside && platform::BeneathFollowsLinks();
      if (followed) {
        ASSERT_GT(slot, 0) << Error();
        EXPECT_EQ(Contents(Table(slot)), kInsideContents);
      } else if (side.OpensWithout != nullptr) {
        ASSERT_GT(slot, 0) << Error();
        EXPECT_EQ(Contents(Table(slot)), side.OpensWithout);
      } else {
        EXPECT_LT(slot, 1);
        EXPECT_LT(session_->Services()->ErrorCode(), 0);
        // A link out is refused naming the file; one that dangles is a file
        // the table misses.
        if (link == TLink::kOutside) {
          EXPECT_EQ(session_->Services()->ErrorCode(), -kMsgFileNotFoundOrDenied);
          EXPECT_TRUE(session_->Services()->ErrorDetail().ends_with(side.Name)) << Error();
        }
      }
      if (slot > 0) {
        EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
      }
      EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(Outside("missing")));
      fs::remove(file);
      fs::rename(kept, file);
    }
  }
}

// Files made while the table is open go beneath the folder as well: an index
// or a full-text index whose name is already a link out is not made there.
TEST_F(CraftedSideFileLinksTest, AFileMadeLaterIsMadeBeneathTheFolder) {
  const int16_t slot = session_->OpenTableByName(u"Notes", u"", 15, true, false);
  ASSERT_GT(slot, 0) << Error();
  TQlbTable& table = Table(slot);
  fs::create_symlink("../out/Later.ind", Inside("Notes!ByLater.ind"));
  fs::create_symlink(Outside("Later.ift"), Inside("Notes!Later.ift"));
  FolderWatch watch(outside_);
  TQlbIndexDef title;
  title.Clear();
  title.SetPart(1, kNoteTitle, static_cast<uint16_t>(table.GetColumnSize(kNoteTitle)), kColumnString);
  EXPECT_LT(table.CreateIndexFile("ByLater", title, nullptr, 0, false), 0);
  EXPECT_LT(table.AddFulltextIndex("Later", "Title", {}, "Words"), 0);
  EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Outside("Later.ind")));
  EXPECT_FALSE(fs::exists(Outside("Later.ift")));
  // A name that is free is made as always.
  EXPECT_GE(table.CreateIndexFile("ByTitle2", title, nullptr, 0, false), 0) << Error();
  EXPECT_TRUE(fs::is_regular_file(Inside("Notes!ByTitle2.ind")));
  EXPECT_EQ(Contents(table), kInsideContents);
  EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
}

// A second thread turns each file of the table into a link to its twin
// outside and back while the table is opened again and again: whenever the
// open goes through, what it reads is the table inside, and no file outside
// is ever opened.
TEST_F(CraftedSideFileLinksTest, AFileSwappedForALinkOutIsNeverOpened) {
  for (const SideFile& side : kSideFiles) {
    SCOPED_TRACE(side.Name);
    int opened = 0;
    {
      const testing::TLinkSwapper swapper(Inside(side.Name), Outside(side.Name));
      FolderWatch watch(outside_);
      for (int round = 0; round < 150; ++round) {
        const int16_t slot = session_->OpenTableByName(u"Notes", u"", 15, true, false);
        if (slot <= 0) continue;
        ++opened;
        const std::string contents = Contents(Table(slot));
        EXPECT_EQ(contents.find("OUTSIDE"), std::string::npos) << contents;
        session_->CloseRelation(slot, true, true);
      }
      EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
    }
    RecordProperty(std::string("opened ") + side.Name, opened);
  }
}

// The page cache opens a table's files again after each write when asked
// to; with a file swapped for a link out meanwhile, the open again is
// refused or finds the file inside, never the one outside.
TEST_F(CraftedSideFileLinksTest, AFileOpenedAgainIsOpenedBeneathTheFolder) {
  for (const SideFile& side : kSideFiles) {
    SCOPED_TRACE(side.Name);
    const int16_t slot = session_->OpenTableByName(u"Notes", u"", 15, true, false);
    ASSERT_GT(slot, 0) << Error();
    TQlbTable& table = Table(slot);
    table.SetAccessFlags(static_cast<uint16_t>(table.GetAccessFlags() | TQlbTable::kReopenOnFlushBit));
    {
      const testing::TLinkSwapper swapper(Inside(side.Name), Outside(side.Name));
      FolderWatch watch(outside_);
      for (int round = 0; round < 150; ++round) {
        table.Flush(true);
        const std::string contents = Contents(table);
        EXPECT_EQ(contents.find("OUTSIDE"), std::string::npos) << contents;
      }
      EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
    }
    session_->CloseRelation(slot, true, true);
  }
}

// An index whose file is a link out is told as refused (37, naming the file),
// not as damage of the index, each time it is asked for; nothing is made in
// its place.
TEST_F(CraftedSideFileLinksTest, AnIndexRefusedAsALinkIsToldAsRefused) {
  const std::string file = PlantTitleIndexLink();
  FolderWatch watch(outside_);
  const int16_t slot = session_->OpenTableByName(u"Notes", u"", 15, true, false);
  ASSERT_GT(slot, 0) << Error();
  TQlbTable& table = Table(slot);
  const int16_t index = table.IndexNoByName("ByTitle");
  ASSERT_GE(index, 0);
  for (int round = 0; round < 2; ++round) {
    session_->Services()->ClearError();
    EXPECT_EQ(table.EnsureIndexOpen(index, true), -kMsgFileNotFoundOrDenied);
    EXPECT_EQ(session_->Services()->ErrorCode(), -kMsgFileNotFoundOrDenied);
    EXPECT_TRUE(session_->Services()->ErrorDetail().ends_with("Notes!ByTitle.ind")) << Error();
  }
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
  EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
}

// A write that needs the index refused as a link is refused as the open
// refuses it, naming the file, not as damage; nothing is written.
TEST_F(CraftedSideFileLinksTest, AnAppendPastAnIndexRefusedAsALinkIsToldAsRefused) {
  const std::string file = PlantTitleIndexLink();
  FolderWatch watch(outside_);
  const int16_t slot = session_->OpenTableByName(u"Notes", u"", 15, true, false);
  ASSERT_GT(slot, 0) << Error();
  TQlbTable& table = Table(slot);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    ASSERT_EQ(table.InitRecord(record.data()), 0);
    table.SetColumnFromText(record.data(), kNoteId, false, "2");
    table.SetColumnFromText(record.data(), kNoteTitle, false, "second");
    int32_t recordNo = 0;
    session_->Services()->ClearError();
    EXPECT_EQ(table.AppendRecord(record.data(), recordNo, nullptr), -kMsgFileNotFoundOrDenied) << Error();
    EXPECT_TRUE(session_->Services()->ErrorDetail().ends_with("Notes!ByTitle.ind")) << Error();
    EXPECT_EQ(table.GetRecordCount(), 1);
  }
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
  EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
}

// Dropping a table whose side files are links out removes what it removes
// by name: no file outside is opened, and the files outside stay whole.
TEST_F(CraftedSideFileLinksTest, DroppingATableNeverOpensWhatItsLinksName) {
  const char* const names[] = {"Notes.mmo", "Notes.blb", "Notes!ByTitle.ind"};
  std::vector<uintmax_t> sizes;
  for (const char* name : names) {
    fs::remove(Inside(name));
    fs::create_symlink("../out/" + std::string(name), Inside(name));
    sizes.push_back(fs::file_size(Outside(name)));
  }
  FolderWatch watch(outside_);
  session_->DropTable(Inside("Notes.dat"), u"", 0, {}, 0);
  EXPECT_EQ(watch.Touched(), std::vector<std::string>{});
  for (size_t n = 0; n < std::size(names); ++n) {
    EXPECT_TRUE(fs::exists(Outside(names[n]))) << names[n];
    EXPECT_EQ(fs::file_size(Outside(names[n])), sizes[n]) << names[n];
  }
}

}  // namespace crafted_side_file_links_test
}  // namespace qlb
