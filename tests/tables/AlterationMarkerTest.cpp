// An alteration's marker is read back at the next open of its table: one
// that is not an alteration's own (written by another program, or damaged)
// must not have the open delete or replace the table's files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

using namespace qlb::testing;

struct TForeignMarker {
  const char* Name;
  const char* Lines; // after the head line
};

// Each names a file of the table where an alteration names only its work
// files ("~...") and its files aside ("...~").
const TForeignMarker kMarkers[] = {
    // The memo file as a work file: undone, the open would delete it.
    {"MemoFileAsWorkFile", "W\tItems.mmo\tOther.dat\n"},
    // Another file as the memo file's copy aside: put back over it.
    {"OtherFileAsideForTheMemoFile", "A\tItems.mmo\tOther.dat\n"},
    // The blob file as a copy aside, the work done: deleted as left over.
    {"BlobFileAsACopyAside", "A\tOld.blb\tItems.blb\nW\t~Items.dat\tItems.dat\n"},
    // The data file the same ways (the open holds it).
    {"DataFileAsWorkFile", "W\tItems.dat\tOther.dat\n"},
    {"DataFileAsACopyAside", "A\tOld.dat\tItems.dat\nW\t~Items.dat\tItems.dat\n"},
    // Names that are a folder's, not a file's.
    {"FolderNames", "A\tdir/\t..\nW\t~Items.dat\t.\n"},
};

class AlterationMarkerTest : public ::testing::TestWithParam<TForeignMarker> {};

TEST_P(AlterationMarkerTest, AForeignMarkerLeavesTheTableWhole) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kDirectory);
  MakeItemsDatabase(location, 3);
  const char* const files[] = {"/Items.dat", "/Items.mmo", "/Items.blb"};
  std::map<std::string, uintmax_t> sizes;
  for (const char* file : files)
    sizes[file] = std::filesystem::file_size(location + file);
  std::ofstream(location + "/Other.dat") << "another program's";
  std::ofstream(location + "/Items.alt") << "QLBALTER\n" << GetParam().Lines;
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    const int16_t slot = session->OpenTableByName(u"Items", u"", 15, true, false);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    EXPECT_EQ(session->Relation(slot)->GetRecordCount(), 3);
  }
  for (const char* file : files) {
    EXPECT_TRUE(std::filesystem::exists(location + file) &&
                std::filesystem::file_size(location + file) == sizes[file])
        << file;
  }
  std::ifstream other(location + "/Other.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "another program's");
  EXPECT_FALSE(std::filesystem::exists(location + "/Items.alt"));
}

INSTANTIATE_TEST_SUITE_P(Markers, AlterationMarkerTest, ::testing::ValuesIn(kMarkers),
                         [](const ::testing::TestParamInfo<TForeignMarker>& info) {
                           return info.param.Name;
                         });

} // namespace
} // namespace qlb
