// External libraries in a library folder that holds links: a library loads
// only when the file itself, opened beneath the folder, is inside it; a link
// that leads out of the folder loads nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestTempDir.h"
#include "platform/PlatformPathScope.h"
#include "script/QlbExtCalls.h"
#include "script/QlbMemberSignatures.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;

// Copies the test library to the given place, making the folders on the way and replacing a file
// already there.
void PlaceLibrary(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(QLB_TEST_EXTLIB, path, fs::copy_options::overwrite_existing);
}

TEST(CraftedLibraryLinksTest, LinksOutOfTheLibraryFolderLoadNothing) {
  TScriptModuleUse module;
  testing::TempDir dir;
  const fs::path lib = fs::path(dir.Path()) / "lib";
  const fs::path outside = fs::path(dir.Path()) / "outside";
  PlaceLibrary(lib / "good.so");
  PlaceLibrary(outside / "x.so");
  // A relative target is resolved from the folder that holds the link, so this leads from lib to
  // the real library in outside.
  fs::create_symlink("../outside/x.so", lib / "evil.so");
  fs::create_symlink(outside / "x.so", lib / "absolute.so");
  fs::create_symlink("../outside/none.so", lib / "dangling.so");
  fs::create_symlink("good.so", lib / "alias.so");
  // The alias stays inside the folder, so whether it loads depends on whether the platform's
  // beneath-the-folder open follows links at all. The expected result is taken from there.
  const bool follows = platform::BeneathFollowsLinks();
  const struct {
    const char* Library;
    bool Loads;
  } cases[] = {
      {"good.so", true},          {"evil.so", false},    {"absolute.so", false},
      {"dangling.so", false},     {"alias.so", follows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Library);
    // A new object for each case, so that the count of loaded libraries starts at zero.
    TQlbExternalCalls calls;
    calls.SetLibraryFolder(lib.string());
    // Declaring succeeds for every case, bad links included, and gives the number 1 that Call()
    // uses below. The file is judged at the call.
    ASSERT_EQ(calls.DeclareProcedure(TDllProcDeclaration{c.Library, "QxScale", "X: Real; F: Real", "Real"}), 1);
    TUserStackBuilder stack;
    stack.Init();
    ASSERT_TRUE(stack.PushLongInt(0) && stack.PushReal(0) && stack.PushReal(3) && stack.PushReal(3));
    EXPECT_EQ(calls.Call(TExternalCalls::kExternalKind, 1, stack),
              c.Loads ? TExternalCalls::kCallDone : TExternalCalls::kCallNoAddress);
    // Checked besides the call's result: a refused library must not stay loaded either.
    EXPECT_EQ(calls.LoadedLibraryCount(), c.Loads ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qlb
