// A database opened by a name relative to the working folder behaves as by
// its absolute name: the alteration, the full-text index and its dictionary,
// in the writer and in fresh processes, some opening it relatively and some
// absolutely. Each process changes its working folder in a forked child.

#include <unistd.h>

#include <filesystem>
#include <set>

#include "CrashTestSupport.h"
#include "NotesTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;
using namespace qlb::testing::notes;

// Runs `body` in a child whose working folder is `folder`.
std::string InFolder(const std::string& folder, const std::function<std::string()>& body) {
  return crash::InChild([&]() -> std::string {
    if (::chdir(folder.c_str()) != 0) return "no chdir";
    return body();
  });
}

class RelativeLocationTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  // The database's name relative to the test's folder, made there.
  std::string RelativeName() {
    fs::create_directories(dir_.Path() + "/runs/x");
    const std::string absolute = DatabaseLocation(dir_.Path() + "/runs/x", GetParam());
    return absolute.substr(dir_.Path().size() + 1);
  }

  ShortLockWaits waits_;
  TempDir dir_;
};

TEST_P(RelativeLocationTest, AlterationAndFulltextWorkAsByTheAbsoluteName) {
  const std::string relative = RelativeName();
  const std::string absolute = dir_.Path() + "/" + relative;
  ASSERT_EQ(InFolder(dir_.Path(), [&] { return MakeNotes(relative); }), "");

  // The writer: its own words, before and after an alteration, found at once.
  ASSERT_EQ(InFolder(dir_.Path(),
                     [&]() -> std::string {
                       Notes notes(relative);
                       if (!notes.Failure().empty()) return notes.Failure();
                       if (notes.Append(1, "alpha bravo") != 0) return "append: " + notes.Error();
                       if (std::string found = notes.Finds("alpha", 1); !found.empty()) return found;
                       if (notes.AddColumn() != 0) return "alteration: " + notes.Error();
                       if (!notes.Failure().empty()) return notes.Failure();
                       if (notes.Table().GetColumnCount() != 3) return "the column was not added";
                       if (notes.Append(2, "charlie") != 0) return "append after alteration: " + notes.Error();
                       if (std::string found = notes.Finds("charlie", 1); !found.empty()) return found;
                       return notes.Finds("alpha", 1);
                     }),
            "");

  // Fresh processes, by either name: each finds the others' words and adds
  // its own, which the next finds.
  int32_t id = 10;
  for (const std::string& name : {relative, absolute, relative}) {
    SCOPED_TRACE(name);
    const std::string word = "delta" + std::to_string(id);
    ASSERT_EQ(InFolder(dir_.Path(),
                       [&]() -> std::string {
                         Notes notes(name);
                         if (!notes.Failure().empty()) return notes.Failure();
                         for (const char* known : {"alpha", "bravo", "charlie"}) {
                           if (std::string found = notes.Finds(known, 1); !found.empty()) return found;
                         }
                         if (id > 10) {
                           if (std::string found = notes.Finds("delta" + std::to_string(id - 1), 1); !found.empty()) {
                             return "a fresh process: " + found;
                           }
                         }
                         if (notes.Append(id, word) != 0) return "append: " + notes.Error();
                         if (std::string found = notes.Finds(word, 1); !found.empty()) return "the writer: " + found;
                         if (notes.AddColumn() != 0) return "alteration: " + notes.Error();
                         return notes.Failure();
                       }),
              "");
    ++id;
  }
}

// The working folder changes after the open: the open database stays where
// it was opened.
TEST_P(RelativeLocationTest, ALaterChangeOfTheWorkingFolderMovesNothing) {
  const std::string relative = RelativeName();
  ASSERT_EQ(InFolder(dir_.Path(), [&] { return MakeNotes(relative); }), "");
  fs::create_directories(dir_.Path() + "/elsewhere");
  ASSERT_EQ(InFolder(dir_.Path(),
                     [&]() -> std::string {
                       Notes notes(relative);
                       if (!notes.Failure().empty()) return notes.Failure();
                       if (::chdir("elsewhere") != 0) return "no chdir";
                       if (notes.Append(1, "echo") != 0) return "append: " + notes.Error();
                       if (notes.AddColumn() != 0) return "alteration: " + notes.Error();
                       if (!notes.Failure().empty()) return notes.Failure();
                       return notes.Finds("echo", 1);
                     }),
            "");
  EXPECT_TRUE(fs::is_empty(dir_.Path() + "/elsewhere"));
}

// A full-text index whose dictionary is gone: the change and the search
// that need it fail, nothing is written past it, and the word of a refused
// append is never missing from an index that holds its record.
TEST(FulltextIndexThatDoesNotOpen, FailsTheChangeAndTheSearchThatNeedIt) {
  ShortLockWaits waits;
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kDirectory);
  ASSERT_EQ(crash::InChild([&] { return MakeNotes(location); }), "");
  for (const auto& entry : fs::directory_iterator(location)) {
    if (entry.path().filename().string().starts_with("Words")) fs::remove(entry.path());
  }
  ASSERT_EQ(crash::InChild([&]() -> std::string {
              Notes notes(location);
              if (!notes.Failure().empty()) return notes.Failure();
              const int32_t before = notes.Table().GetRecordCount();
              if (notes.Append(1, "foxtrot") >= 0) return "the append passed the index by";
              if (notes.Table().GetRecordCount() != before) return "the refused append left its record";
              if (notes.Finds("foxtrot", 0).find("gives -") == std::string::npos) return "the search passed";
              if (notes.AddColumn() >= 0) return "the alteration dropped the index";
              return "";
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RelativeLocationTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
