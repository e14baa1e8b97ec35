// A container's lock, move and journal files, beside it in its folder,
// planted as links to a file elsewhere: every use of the table refuses with a message
// naming the side file, and the link's target is neither read nor written
// (its bytes stay, and the kernel's watch on its folder sees no open).

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// Whether any file of the folder was opened, read or made since the watch
// began.
class FolderTouched {
 public:
  explicit FolderTouched(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS | IN_CREATE | IN_MODIFY), 0);
  }
  ~FolderTouched() { ::close(fd_); }
  FolderTouched(const FolderTouched&) = delete;
  FolderTouched& operator=(const FolderTouched&) = delete;
  bool Any() {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

std::string Contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct PlantedCase {
  const char* Name;    // of the side file
  const char* Target;  // what the linked file holds
};

class ContainerSideFileLinksTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(ContainerSideFileLinksTest, APlantedLinkIsRefusedByNameAndItsTargetIsUntouched) {
  ShortLockWaits waits;
  TempDir dir;
  const std::string outside = dir.Path() + "/out";
  fs::create_directories(outside);
  const std::string target = outside + "/target";
  std::ofstream(target, std::ios::binary) << GetParam().Target;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kContainer);
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 40}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"T", ColumnInfos(columns)), 0);
  }
  const std::string side = GetParam().Name;
  fs::remove(dir.Path() + "/" + side);
  fs::create_symlink(target, dir.Path() + "/" + side);

  FolderTouched touched(outside);
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  std::string refusals;
  const int16_t slot = session->OpenTableByName(u"T", u"", 15, true, false);
  if (slot <= 0) {
    refusals = session->Services()->GetErrorText();
  } else {
    auto& table = dynamic_cast<TQlbTable&>(*session->Relation(slot));
    // Every way to the side files: appends, a deletion that moves a record,
    // and a transaction.
    for (int32_t id = 1; id <= 3; ++id) {
      std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
      ASSERT_EQ(table.InitRecord(record.data()), 0);
      table.SetColumnFromText(record.data(), 1, false, std::to_string(id));
      int32_t recordNo = 0;
      if (table.AppendRecord(record.data(), recordNo, nullptr) < 0) refusals += session->Services()->GetErrorText() + "\n";
    }
    if (table.GetRecordCount() > 1 && table.DeleteRecord(1, 0) < 0) {
      refusals += session->Services()->GetErrorText() + "\n";
    }
    if (session->StartTransaction() == 0) {
      std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
      ASSERT_EQ(table.InitRecord(record.data()), 0);
      int32_t recordNo = 0;
      if (table.AppendRecord(record.data(), recordNo, nullptr) < 0) refusals += session->Services()->GetErrorText() + "\n";
      if (session->EndTransaction(true) != 0) refusals += session->Services()->GetErrorText() + "\n";
    }
  }
  SCOPED_TRACE(refusals);
  EXPECT_FALSE(touched.Any());
  EXPECT_EQ(Contents(target), GetParam().Target);
  // A link is either refused by its name or taken away without a look at
  // its target; it is never used.
  if (fs::is_symlink(dir.Path() + "/" + side)) {
    EXPECT_NE(refusals.find(side), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, ContainerSideFileLinksTest,
                         ::testing::Values(PlantedCase{"shop!T.net", ""},
                                           PlantedCase{"shop!T.net", "someone else's bytes"},
                                           PlantedCase{"shop!T.mov", ""},
                                           PlantedCase{"shop!T.mov", "someone else's bytes"},
                                           PlantedCase{"shop.qlbd-journal", ""},
                                           PlantedCase{"shop.qlbd-journal", "someone else's bytes"}),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) {
                           std::string name = info.param.Name;
                           name = name.substr(name.find_last_of(".-") + 1);
                           return name + (*info.param.Target != '\0' ? "Filled" : "Empty");
                         });

}  // namespace
}  // namespace qlb
