// A crafted e-mail folder with symbolic links: a template or preview file is
// read only when it lies inside its folder at the moment it is opened. Links
// that lead out, dangle, or are swapped in by a second thread never reach the
// file outside.
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "app/platform/SafeFile.h"
#include "platform/PlatformPathScope.h"

namespace kestrix {
namespace crafted_template_links_test {
namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the text is written out before a
// caller renames the file.
void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class CraftedTemplateLinksTest : public ::testing::Test {
 protected:
  // Builds two sibling folders, email as the permitted one and cnfg with the secret. The link
  // targets are relative to email: near.htm stays inside, the others lead out.
  CraftedTemplateLinksTest() {
    WriteText(Email() / "shipped.htm", "<p>shipped</p>");
    WriteText(Email() / "sub" / "items.htm", "<tr>");
    WriteText(Config() / "config_global.ini", "password=secret");
    fs::create_symlink("shipped.htm", Email() / "near.htm");
    fs::create_symlink("../cnfg/config_global.ini", Email() / "far.htm");
    // The target is never created, so this link leads out and dangles as well.
    fs::create_symlink("../cnfg/new.htm", Email() / "dangling.htm");
    fs::create_symlink("../cnfg", Email() / "outside");
  }
  fs::path Email() const { return fs::path(dir_.Path()) / "email"; }
  fs::path Config() const { return fs::path(dir_.Path()) / "cnfg"; }

  qlb::testing::TempDir dir_;
};

TEST_F(CraftedTemplateLinksTest, OnlyFilesInsideTheFolderAreRead) {
  // Whether links that stay inside are followed depends on the platform, so near.htm may be read
  // or refused; the links that lead out are refused either way.
  const bool follows = qlb::platform::BeneathFollowsLinks();
  const struct {
    const char* Name;
    const char* Text;  // nullptr: refused
    bool NeedsLinks;
  } cases[] = {
      {"shipped.htm", "<p>shipped</p>", false},
      {"sub/items.htm", "<tr>", false},
      {"near.htm", "<p>shipped</p>", true},
      {"far.htm", nullptr, false},
      {"dangling.htm", nullptr, false},
      {"outside/config_global.ini", nullptr, false},
      {"../cnfg/config_global.ini", nullptr, false},
      {"missing.htm", nullptr, false},
      {"sub", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string text;
    const bool expected = c.Text != nullptr && (!c.NeedsLinks || follows);
    // The path is joined without being normalised, so the ".." parts reach ReadFileInside as
    // written.
    EXPECT_EQ(ReadFileInside(Email(), Email() / c.Name, text), expected);
    if (expected) {
      EXPECT_EQ(text, c.Text);
    }
  }
  std::string text;
  EXPECT_FALSE(ReadFileInside(Email(), Config() / "config_global.ini", text));
  EXPECT_EQ(text, "");
}

TEST_F(CraftedTemplateLinksTest, ALinkSwappedInBySecondThreadIsNeverRead) {
  const fs::path swap = Email() / "swap.htm";
  WriteText(swap, "<p>shipped</p>");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path plain = Email() / "swap.plain";
    const fs::path link = Email() / "swap.link";
    while (!stop.load()) {
      WriteText(plain, "<p>shipped</p>");
      // A rename replaces the target in one step, so swap.htm exists throughout and is either the
      // plain file or the link. A check made before the open could thus be outdated by the time of
      // the open.
      std::rename(plain.c_str(), swap.c_str());
      ::unlink(link.c_str());
      ::symlink((Config() / "config_global.ini").c_str(), link.c_str());
      std::rename(link.c_str(), swap.c_str());
    }
  });
  int read = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // A refused read is fine here, as the link may be in place; what counts is that a successful
    // one never returns the secret.
    if (ReadFileInside(Email(), swap, text)) {
      ++read;
      ASSERT_EQ(text.find("secret"), std::string::npos);
    }
  }
  stop = true;
  // The thread uses locals of this test and files in its folder, so it must end before they go.
  swapper.join();
  // Recorded but not checked, since the number depends on how the threads interleave.
  RecordProperty("read", read);
}

}  // namespace crafted_template_links_test
}  // namespace kestrix
