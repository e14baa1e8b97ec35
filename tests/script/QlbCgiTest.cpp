// The CGI module: the parameter store, the writers through the write hook,
// the default environment hook and hooks a host leaves unassigned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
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

// The character entities of HTML 4.01 that an 8-bit text can need: the
// markup-significant ones and the Latin-1 set, 160..255 in order.
const std::map<std::string, char32_t>& Html401Entities() {
  static const std::map<std::string, char32_t> entities = [] {
    std::map<std::string, char32_t> m = {{"quot", 34}, {"amp", 38}, {"lt", 60}, {"gt", 62}};
    const char* latin1[] = {
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
        "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
        "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
        "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
        "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
        "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
        "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
        "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
        "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
        "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    char32_t code = 160;
    for (const char* name : latin1) m.emplace(name, code++);
    return m;
  }();
  return entities;
}

// The character one piece of HTML stands for, read as HTML 4.01 reads it
// (numeric references are code points); 0xFFFF for an unknown entity.
char32_t DecodeHtml401(const std::string& piece) {
  if (piece.size() == 1) return AnsiCharToWide(static_cast<unsigned char>(piece[0]));
  if (piece.size() < 3 || piece.front() != '&' || piece.back() != ';') return 0xFFFF;
  if (piece[1] == '#') return static_cast<char32_t>(std::stoul(piece.substr(2, piece.size() - 3)));
  const auto found = Html401Entities().find(piece.substr(1, piece.size() - 2));
  return found == Html401Entities().end() ? 0xFFFF : found->second;
}

TEST_F(CgiTest, CgiWriteHtmlWritesWhatHtml401ReadsBack) {
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    Pieces.clear();
    CgiWriteHtml(std::string(1, static_cast<char>(c)));
    ASSERT_EQ(Pieces.size(), 1u);
    const char32_t expected = AnsiCharToWide(static_cast<unsigned char>(c));
    const std::string& piece = Pieces[0];
    if (c == 162) {
      // The engine's own name for the cent sign, which its full-text scanner
      // reads back; HTML 4.01 calls it "cent".
      EXPECT_EQ(piece, "&cslash;");
    } else if (c >= 128 && c < 160 && expected != static_cast<char32_t>(c)) {
      // Windows-1252's own characters (the euro sign, typographic quotes ...)
      // go out as references to their byte codes, which HTML 4.01 reads as
      // control characters; browsers read them as Windows-1252.
      EXPECT_EQ(piece, "&#" + std::to_string(c) + ";");
    } else {
      EXPECT_EQ(DecodeHtml401(piece), expected) << piece;
      // Markup characters and everything above ASCII never go out as they are.
      const bool plain = c < 128 && c != '"' && c != '&' && c != '<' && c != '>';
      EXPECT_EQ(piece.size() == 1, plain) << piece;
    }
  }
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

TEST(CgiModuleTest, TheFirstStartInstallsTheDefaultsAndTheLastStopFreesTheStore) {
  StartCgiModule();
  SetCgiWriteHook(nullptr);
  SetCgiEnvironmentHook(nullptr);
  CgiAddParam("kept", "1");
  StartCgiModule();  // nested: nothing changes
  StopCgiModule();
  EXPECT_EQ(CgiParamValue("kept"), "1");
  StopCgiModule();
  EXPECT_EQ(CgiParamRoot(), nullptr);
  StartCgiModule();
  const TCgiWriteHook write = SetCgiWriteHook(CgiDefaultWrite);
  ASSERT_NE(write.target<int32_t (*)(const char*)>(), nullptr);
  EXPECT_EQ(*write.target<int32_t (*)(const char*)>(), &CgiDefaultWrite);
  const TCgiEnvironmentHook env = SetCgiEnvironmentHook(CgiDefaultGetEnv);
  ASSERT_NE(env.target<int32_t (*)(const char*, char*, int32_t)>(), nullptr);
  EXPECT_EQ(*env.target<int32_t (*)(const char*, char*, int32_t)>(), &CgiDefaultGetEnv);
  StopCgiModule();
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
