// The CGI module: the parameter store, the writers through the write hook,
// the default environment hook and hooks a host leaves unassigned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "script/QlbCgi.h"

namespace qlb {
namespace {

// Collects what the writers send, one entry per call of the write hook; the
// previous hooks and an empty store come back at the end.
class CgiTest : public ::testing::Test {
 protected:
  CgiTest() {
    previousWrite_ = SetCgiWriteHook([this](const char* text) {
      Pieces.emplace_back(text);
      return 0;
    });
  }
  ~CgiTest() override {
    SetCgiWriteHook(std::move(previousWrite_));
    CgiFreeParams(CgiParamRoot());
  }

  std::vector<std::string> Pieces;

 private:
  TCgiWriteHook previousWrite_;
};

TEST_F(CgiTest, StoredParametersAreFoundIgnoringLetterCase) {
  for (const char* name : {"m", "c", "x", "a", "e", "z"}) CgiAddParam(name, std::string(name) + "-value");
  CgiAddParam("Name", "first");
  CgiAddParam("NAME", "second");  // the same name: the value is replaced
  EXPECT_EQ(CgiParamValue("name"), "second");
  EXPECT_EQ(CgiParamValue("E"), "e-value");
  EXPECT_EQ(CgiParamValue("z"), "z-value");
  EXPECT_EQ(CgiParamValue("missing"), "");
  ASSERT_NE(CgiParamRoot(), nullptr);
  EXPECT_EQ(CgiParamRoot()->Name, "m");
  EXPECT_EQ(CgiParamRoot()->Left->Name, "c");
  CgiFreeParams(CgiParamRoot());
  EXPECT_EQ(CgiParamRoot(), nullptr);
  EXPECT_EQ(CgiParamValue("m"), "");
}

TEST_F(CgiTest, NamesCompareOnTheirFirst255Characters) {
  const std::string stored = std::string(255, 'k') + "stored";
  CgiAddParam(stored, "v");
  EXPECT_EQ(CgiParamValue(std::string(255, 'K') + "other"), "v");
  EXPECT_EQ(CgiParamValue(std::string(254, 'k')), "");
}

TEST_F(CgiTest, AStoreFilledInOrderIsFreedWithoutDeepRecursion) {
  // Names added in ascending order make a chain of right children; built here
  // directly, as adding a million names in order would take quadratic time.
  std::unique_ptr<TCgiParamNode>* link = &CgiParamRoot();
  for (int i = 0; i < 1'000'000; ++i) {
    *link = std::make_unique<TCgiParamNode>();
    (*link)->Name = std::to_string(1'000'000 + i);
    (*link)->Value = "v";
    link = &(*link)->Right;
  }
  std::string value;
  CgiFindParam(CgiParamRoot().get(), "1999999", value);
  EXPECT_EQ(value, "v");
  CgiFreeParams(CgiParamRoot());
  EXPECT_EQ(CgiParamRoot(), nullptr);
}

TEST_F(CgiTest, WritersSendTheWholeText) {
  const std::string longText = std::string(300, 'a') + "end";
  CgiWriteText(longText);
  CgiWriteLine("line");
  EXPECT_EQ(Pieces, (std::vector<std::string>{longText, "line", "\r\n"}));
}

TEST_F(CgiTest, CgiWriteHtmlSendsEachCharacterInItsHtmlForm) {
  CgiWriteHtml("a<b");
  EXPECT_EQ(Pieces, (std::vector<std::string>{"a", "&lt;", "b"}));
}

TEST_F(CgiTest, UnassignedHooksAreNotCalledAndGiveZero) {
  const TCgiWriteHook write = SetCgiWriteHook(nullptr);
  const TCgiReadHook read = SetCgiReadHook(nullptr);
  const TCgiEnvironmentHook env = SetCgiEnvironmentHook(nullptr);
  char buffer[8] = "unset";
  EXPECT_EQ(CgiCallWrite("x"), 0);
  EXPECT_EQ(CgiCallRead(buffer, 4), 0);
  EXPECT_EQ(CgiCallGetEnv("PATH", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "unset");
  CgiWriteLine("nothing");
  SetCgiReadHook(read);
  SetCgiEnvironmentHook(env);
  SetCgiWriteHook(write);
  EXPECT_TRUE(Pieces.empty());
}

TEST(CgiEnvironmentTest, TheDefaultHookCopiesAtMostTheCallersBufferSize) {
  ASSERT_EQ(setenv("QLB_CGI_TEST", "0123456789", 1), 0);
  char buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  // Too small: nothing beyond the buffer, the size it needs comes back.
  EXPECT_EQ(CgiDefaultGetEnv("QLB_CGI_TEST", buffer, 4), 11);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#'));
  EXPECT_EQ(CgiDefaultGetEnv("QLB_CGI_TEST", buffer, 11), 10);
  EXPECT_STREQ(buffer, "0123456789");
  EXPECT_EQ(buffer[11], '#');
  EXPECT_EQ(CgiDefaultGetEnv("QLB_CGI_TEST_UNSET", buffer, 16), 0);
  unsetenv("QLB_CGI_TEST");
}

}  // namespace
}  // namespace qlb
