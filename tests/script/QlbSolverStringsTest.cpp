// The string and system functions (category 201) on a real local session,
// the string and number routines SQL shares with them, and the runtime
// support routines: bit arrays, file sizes, Soundex, directories, columns at
// the code.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbStream.h"
#include "platform/PlatformProcess.h"
#include "script/QlbCgi.h"
#include "script/QlbCode.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

namespace qlb {
namespace solver_strings_test {

using testing::TRunOutcome;

// Folds the whole outcome into one failure message. The qualified call goes to the printer for
// values, since this function has the same name and takes the outcome.
std::string Describe(const TRunOutcome& o) {
  return "error " + std::to_string(o.Error) + " (" + WideToAnsi(o.Detail) + "), " + testing::Describe(o.Value);
}

// Both bases have a member called Run, the one in ::testing::Test being private, so the
// using-declaration settles which one a plain Run means. Protected members are enough for the
// tests, because TEST_F turns a test body into a member of a class derived from this one.
class SolverStringsTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;

  // Runs for the real value: full evaluation in mode 3.
  TRunOutcome Exec(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
  // Only checked: mode 3 without full evaluation.
  TRunOutcome Check(std::u16string_view source) { return Run(source, kFullEvaluationMode, false); }

  // Builds a text literal for a source line. The text must hold no single quote, since nothing
  // here doubles one and the literal would end early.
  static std::u16string Quoted(const std::string& text) { return u"'" + AnsiToWide(text) + u"'"; }

  // A new fixture object is made for each test, so files made in one test are not seen by the
  // next. File() gives the path as the system writes it; Name() gives the backslash form that
  // scripts may use.
  testing::TempDir dir_;
};

// Uses EXPECT rather than ASSERT, so one call can report a wrong error, tag and text together and
// the rows after it still run. The tag is compared on its own because an Integer 0 and a Real 0
// both read "0". The source is only a label here; the caller has already run it.
void ExpectValue(const TRunOutcome& o, TEasyType tag, const std::string& text, const std::u16string& source) {
  EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << Describe(o);
  EXPECT_EQ(o.Value.Tag, tag) << WideToAnsi(source) << ": " << Describe(o);
  EXPECT_EQ(QlbVarToText(o.Value), text) << WideToAnsi(source);
}

// ---------------------------------------------------------------------------
// The first group.

struct TValueCase {
  const char16_t* Source;
  TEasyType Tag;
  // The expected value as QlbVarToText writes it, so numbers are compared as text too.
  const char* Text;
};

TEST_F(SolverStringsTest, TextFunctionsGiveTheirValues) {
  // The rows pair a normal input with its edge case. Swap needs a "^" and otherwise gives its text
  // back; TestLn trims and adds a line end only if something is left, so three blanks give an
  // empty text. Val evaluates its text as an expression in the session: 'Qty * 2' gives 6 because
  // the current record's Qty is 3. An empty text gives Val a Real 0, while '1+2' keeps the Integer
  // type.
  const TValueCase cases[] = {
      {u"Upper('abcäx')", etString, "ABC\xC4X"},  // display texts are ANSI
      {u"Lower('ABCÄX')", etString, "abc\xE4x"},
      {u"Length('abc')", etInteger, "3"},
      {u"Length('')", etInteger, "0"},
      {u"Swap('first^second')", etString, "second^first"},
      {u"Swap('abc')", etString, "abc"},
      {u"Asc('')", etInteger, "0"},
      {u"Asc('AB')", etInteger, "65"},
      {u"TestLn('  x ')", etString, "x\r\n"},
      {u"TestLn('   ')", etString, ""},
      {u"Soundex('Robert')", etString, "R163"},
      {u"Soundex('')", etString, ""},
      {u"Val('1+2')", etInteger, "3"},
      {u"Val('Qty * 2')", etInteger, "6"},
      {u"Val('')", etReal, "0"},
      {u"ValStr('1+2')", etString, "3"},
      {u"ValStr('Name')", etString, "Apple"},
      {u"RealVal('2.5')", etReal, "2.5"},
      {u"RealVal('7')", etReal, "7"},
      {u"TestKeys('')", etString, ""},
  };
  for (const TValueCase& c : cases) ExpectValue(Exec(c.Source), c.Tag, c.Text, c.Source);
}

// The dispatcher reads "(", one String and ")" itself.
TEST_F(SolverStringsTest, ArgumentListErrorsStopTheFunction) {
  // Builds raw code byte by byte, so that a call can be malformed in ways a source text might not
  // get past the compiler. The int list lets constants, numbers and characters be mixed; each is
  // narrowed to one byte.
  auto code = [](std::initializer_list<int> bytes) {
    std::string out;
    for (const int b : bytes) out.push_back(static_cast<char>(b));
    return out;
  };
  // An opening parenthesis and a complete text operand, with the closing parenthesis left off on
  // purpose. EmitWideBlock appends the text after the 'A' and gives 0 on success.
  std::string open = code({kCodeStringFunctions, 5, '(', 'A'});
  ASSERT_EQ(EmitWideBlock(open, u"a"), 0);
  // The rows stop at successive points of the argument list: nothing follows the function number,
  // the text is read but no ")" comes, and the operand is read but is not a text.
  const struct {
    const char* Name;
    std::string Code;
    int16_t Error;
  } cases[] = {
      {"no argument list", code({kCodeStringFunctions, 5}), kMsgNotEnoughArguments},
      {"no closing parenthesis", open, kMsgExpected},
      {"not a text", code({kCodeStringFunctions, 5, '(', 'D', 1, ')'}), kMsgTypeMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCode(c.Code).Error, c.Error) << c.Name;
  // A number no function uses reads its argument and leaves it as the result.
  std::string unused = code({kCodeStringFunctions, 99, '(', 'A'});
  ASSERT_EQ(EmitWideBlock(unused, u"ab"), 0);
  unused += ')';
  const TRunOutcome o = RunCode(unused);
  EXPECT_EQ(o.Error, 0) << Describe(o);
  EXPECT_EQ(o.Value.Text, u"ab");
}

// Published American Soundex codes: H and W do not part equal digits, vowels
// do; the first letter's digit counts as the one before.
TEST_F(SolverStringsTest, SoundexCodesFollowTheAmericanRules) {
  // Ashcraft shows the H rule: s gives 2, h is passed over, c is 2 again and is dropped, r gives 6
  // and f gives 1, so A261. In Tymczak the vowel parts z and k, both 2, so the digit counts twice:
  // T522. In Pfister the f has the same digit as the leading P and is dropped. Short names are
  // filled with zeros, and lower case or an apostrophe makes no difference.
  const std::pair<const char16_t*, const char16_t*> vectors[] = {
      {u"Robert", u"R163"},   {u"Rupert", u"R163"},    {u"Rubin", u"R150"},  {u"Ashcraft", u"A261"},
      {u"Ashcroft", u"A261"}, {u"Tymczak", u"T522"},   {u"Pfister", u"P236"}, {u"Honeyman", u"H555"},
      {u"Lee", u"L000"},      {u"Gutierrez", u"G362"}, {u"Jackson", u"J250"}, {u"Washington", u"W252"},
      {u"lloyd", u"L300"},    {u"O'Hara", u"O600"},    {u"x", u"X000"},
  };
  for (const auto& [name, code] : vectors) EXPECT_EQ(SoundexCode(name), code) << WideToAnsi(name);
  EXPECT_TRUE(SoundexEqual(u"Robertson", u"Robertsen"));  // differ after the fourth position
  EXPECT_TRUE(SoundexEqual(u"", u""));
  EXPECT_FALSE(SoundexEqual(u"Robert", u"Rubin"));
}

// ---------------------------------------------------------------------------
// Val, ValStr and RealVal by mode.

TEST_F(SolverStringsTest, ValAndRealValWhileOnlyCheckedGiveZeroWithoutError) {
  // While only checked, Val and ValStr do not compile their text, so the broken '1+' passes like
  // '1+2'. Val then gives a Real 0, not the Integer it would give when executing. RealVal still
  // reads its text: '2.5' comes through, and 'abc' becomes 0 instead of an error.
  const TValueCase cases[] = {
      {u"Val('1+2')", etReal, "0"},
      {u"Val('1+')", etReal, "0"},
      {u"ValStr('1+2')", etString, ""},
      {u"RealVal('abc')", etReal, "0"},
      {u"RealVal('2.5')", etReal, "2.5"},
  };
  for (const TValueCase& c : cases) {
    // There are two ways to be only checked: mode 3 without full evaluation, and check mode even
    // with full evaluation asked for. Both have to give the same result.
    ExpectValue(Check(c.Source), c.Tag, c.Text, c.Source);
    ExpectValue(Run(c.Source, kCheckMode, true), c.Tag, c.Text, c.Source);
  }
}

TEST_F(SolverStringsTest, ValOfBrokenTextStopsWithTheCompilersError) {
  // An error inside the inner text must come out as the error of the outer run, whether the text
  // is incomplete or names something unknown.
  for (const char16_t* source : {u"Val('1+')", u"ValStr('1+')", u"Val('Nosuchname')"}) {
    const TRunOutcome o = Exec(source);
    EXPECT_GT(o.Error, 0) << WideToAnsi(source) << ": " << Describe(o);
  }
  // Beyond the number, the detail has to carry the name from the inner text, since that is what
  // tells the user which part of it is wrong.
  const TRunOutcome unknown = Exec(u"Val('Nosuchname')");
  EXPECT_EQ(unknown.Error, kMsgUnknownIdentifier) << Describe(unknown);
  EXPECT_NE(WideToAnsi(unknown.Detail).find("Nosuchname"), std::string::npos) << Describe(unknown);
  // This text compiles and fails only when it is evaluated, so it covers the other path by which
  // an inner error reaches the outer run.
  const TRunOutcome runtime = Exec(u"Val('1 div 0')");
  EXPECT_GT(runtime.Error, 0) << Describe(runtime);
}

TEST_F(SolverStringsTest, RealValOfUnreadableTextFailsOnlyWhenExecuting) {
  const TRunOutcome o = Exec(u"RealVal('abc')");
  EXPECT_GT(o.Error, 0) << Describe(o);
  EXPECT_EQ(WideToAnsi(o.Detail), "abc");

  // Called directly, the routine leaves the value at etNothing for unreadable text, with or
  // without an error. The Real 0 that a checked RealVal('abc') gives in a script is therefore not
  // made by this routine.
  TQlbVariant value;
  int16_t error = 0;
  FnRealVal(Routines(), u"abc", false, error, value);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(value.Tag, etNothing);
  FnRealVal(Routines(), u"abc", true, error, value);
  EXPECT_GT(error, 0);
  EXPECT_EQ(value.Tag, etNothing);
  // The code is passed by reference and still holds the failure of the call before, so it is
  // cleared to make the next check speak for its own call only.
  error = 0;
  FnRealVal(Routines(), u"1.25", true, error, value);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(value.Tag, etReal);
  // 1.25 has an exact binary form, so comparing with plain equality is sound.
  EXPECT_EQ(value.PayloadDouble(), 1.25);
}

// ---------------------------------------------------------------------------
// OEM and ANSI against the system's converter.

// The byte of `code` in code page `from` as a byte of code page `to`; -1 when
// the character has no exact counterpart.
int ConvertByte(const char* from, const char* to, unsigned char code) {
  // iconv_open takes the target first and the source second, the reverse of this helper's
  // parameters. A missing converter gives -2, which keeps it apart from -1 for a character without
  // a counterpart.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
  char in[1] = {static_cast<char>(code)};
  char out[8] = {};
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = 1;
  size_t outLeft = sizeof out;
  const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // Besides iconv's own failure, a result that is not exactly one byte counts as no counterpart:
  // out holds 8 bytes, so 7 must be left. The descriptor is closed before this test, so neither
  // way out leaks it.
  if (r == static_cast<size_t>(-1) || sizeof out - outLeft != 1) return -1;
  // Without the unsigned cast, bytes from 128 up could turn negative where char is signed and be
  // mistaken for the error results.
  return static_cast<unsigned char>(out[0]);
}

TEST_F(SolverStringsTest, OemAndAnsiConvertAsTheSystemConverterDoes) {
  // Probing with a plain letter gives -2 only when the converter itself is missing, as 'A' exists
  // in both code pages.
  if (ConvertByte("CP850", "CP1252", 'A') == -2) GTEST_SKIP() << "iconv lacks CP850 or CP1252";
  std::u16string oem;
  std::u16string expectedAnsi;
  std::u16string ansi;
  std::u16string expectedOem;
  // Starting at 128 leaves out the ASCII half, and with it the single quote, which would end the
  // literal these characters are put into below.
  for (int c = 128; c < 256; ++c) {
    // 255 is a fixed look-alike both ways (below).
    const int toAnsi = c == 255 ? -1 : ConvertByte("CP850", "CP1252", static_cast<unsigned char>(c));
    // Input and expectation grow together, so position n of one belongs to position n of the
    // other. Characters without an exact counterpart are left out of both.
    if (toAnsi >= 0) {
      oem += static_cast<char16_t>(c);
      expectedAnsi += static_cast<char16_t>(toAnsi);
    }
    // The second direction is collected separately because each code page has characters the other
    // lacks, so the two inputs are not the same set.
    const int toOem = c == 255 ? -1 : ConvertByte("CP1252", "CP850", static_cast<unsigned char>(c));
    if (toOem >= 0) {
      ansi += static_cast<char16_t>(c);
      expectedOem += static_cast<char16_t>(toOem);
    }
  }
  // Guards against an empty comparison: if hardly any character converted, the checks below would
  // pass while proving almost nothing.
  ASSERT_GT(oem.size(), 60u);
  ASSERT_GT(ansi.size(), 60u);
  // The texts are codes below 256; the literal carries them as they are.
  const TRunOutcome toAnsi = Exec(u"OemToAnsi('" + oem + u"')");
  ASSERT_EQ(toAnsi.Error, 0) << Describe(toAnsi);
  EXPECT_EQ(toAnsi.Value.Text, expectedAnsi);
  const TRunOutcome toOem = Exec(u"AnsiToOem('" + ansi + u"')");
  ASSERT_EQ(toOem.Error, 0) << Describe(toOem);
  EXPECT_EQ(toOem.Value.Text, expectedOem);
  // Units above 255 stay as they are; 255 maps to itself in both directions.
  EXPECT_EQ(Exec(u"OemToAnsi('\u20ACa\u00FF')").Value.Text, u"\u20ACa\u00FF");
  EXPECT_EQ(Exec(u"AnsiToOem('\u00FF')").Value.Text, u"\u00FF");
}

// ---------------------------------------------------------------------------
// Files and folders.

TEST_F(SolverStringsTest, GetSizeGivesTheSizeOrMinusOne) {
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // flushed and closed before its size is asked for.
  std::ofstream(dir_.File("five.txt"), std::ios::binary) << "12345";
  std::filesystem::create_directory(dir_.File("sub"));
  ExpectValue(Exec(u"GetSize(" + Quoted(dir_.File("five.txt")) + u")"), etInteger, "5", u"GetSize file");
  // The file is stored in lower case and asked for in upper case, so the lookup has to match names
  // without regard to case even on a file system that tells them apart.
  ExpectValue(Exec(u"GetSize(" + Quoted(dir_.Name("FIVE.TXT")) + u")"), etInteger, "5", u"GetSize other case");
  ExpectValue(Exec(u"GetSize(" + Quoted(dir_.File("missing")) + u")"), etInteger, "-1", u"GetSize missing");
  // The name is taken literally: a pattern names no file.
  ExpectValue(Exec(u"GetSize(" + Quoted(dir_.File("*.txt")) + u")"), etInteger, "-1", u"GetSize pattern");
  // Here a file really has a star in its name. It must be found as itself and give its own 2
  // bytes, not those of some file that fits the pattern.
  std::ofstream(dir_.File("a*b"), std::ios::binary) << "xy";
  EXPECT_EQ(FileSizeOf(dir_.File("a*b")), 2);
  // The special name, in any letter case, is the memory text.
  MemTextRewrite();
  // The memory text was emptied just before, so the length is exactly the 5 characters written
  // here. It is reached through free functions rather than the session, which is why the test
  // empties it again when done.
  MemTextWrite(u"hello");
  const int64_t length = MemTextLength();
  EXPECT_EQ(length, 5);
  ExpectValue(Exec(u"GetSize('ramtext')"), etInteger, std::to_string(length), u"GetSize ramtext");
  EXPECT_EQ(FileSizeOf("RamText"), length);
  MemTextRewrite();
  // GetSize acts while only checked too.
  ExpectValue(Check(u"GetSize(" + Quoted(dir_.File("five.txt")) + u")"), etInteger, "5", u"GetSize checked");
}

TEST_F(SolverStringsTest, IsFileAndDelFileWorkOnRealFiles) {
  std::ofstream(dir_.File("f"), std::ios::binary) << "x";
  std::filesystem::create_directory(dir_.File("d"));
  ExpectValue(Exec(u"IsFile(" + Quoted(dir_.File("f")) + u")"), etInteger, "1", u"IsFile file");
  ExpectValue(Exec(u"IsFile(" + Quoted(dir_.File("d")) + u")"), etInteger, "0", u"IsFile folder");
  ExpectValue(Exec(u"IsFile(" + Quoted(dir_.File("none")) + u")"), etInteger, "0", u"IsFile missing");
  // Both separators name the same file.
  ExpectValue(Exec(u"IsFile(" + Quoted(dir_.Name("f")) + u")"), etInteger, "1", u"IsFile backslash");

  // The result is a code, not a yes or no: 0 means deleted and 2 means there was no such file. A
  // script that reads it as a truth value gets it backwards, unlike with IsFile, where 1 means
  // yes.
  ExpectValue(Exec(u"DelFile(" + Quoted(dir_.File("none")) + u")"), etInteger, "2", u"DelFile missing");
  ExpectValue(Exec(u"DelFile(" + Quoted(dir_.File("f")) + u")"), etInteger, "0", u"DelFile");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("f")));
}

// Restores the process's current directory however a test ends.
class TCurrentDirectoryKeeper {
 public:
  TCurrentDirectoryKeeper() : saved_(std::filesystem::current_path()) {}
  // Locals of a test body are destroyed before the fixture, so the process has left the temporary
  // folder by the time dir_ goes away.
  ~TCurrentDirectoryKeeper() { std::filesystem::current_path(saved_); }
  // A copy would put the directory back a second time, at a moment nobody chose.
  TCurrentDirectoryKeeper(const TCurrentDirectoryKeeper&) = delete;
  TCurrentDirectoryKeeper& operator=(const TCurrentDirectoryKeeper&) = delete;

 private:
  std::filesystem::path saved_;
};

TEST_F(SolverStringsTest, DirectoryFunctionsGiveTheirCodesOnRealFolders) {
  TCurrentDirectoryKeeper keeper;
  const std::string made = dir_.File("made");
  std::filesystem::create_directory(dir_.File("full"));
  std::ofstream(dir_.File("full/x"), std::ios::binary) << "x";
  std::ofstream(dir_.File("plain"), std::ios::binary) << "x";
  struct TCase {
    std::u16string Source;
    const char* Code;
  };
  // The rows run in order and build on each other: the first makes the folder, the second is
  // refused because it exists, and a later RemDir takes it away. A code has a meaning only per
  // function: 1 is "exists" for MakeDir, "not empty" for RemDir and "missing" for ChDir. The
  // successful ChDir comes last, as the check after the loop looks at where it led.
  const TCase cases[] = {
      {u"MakeDir(" + Quoted(made) + u")", "0"},
      {u"MakeDir(" + Quoted(made) + u")", "1"},                           // exists
      {u"MakeDir(" + Quoted(dir_.File("no/such")) + u")", "2"},          // parent missing
      {u"RemDir(" + Quoted(dir_.File("full")) + u")", "1"},               // not empty
      {u"RemDir(" + Quoted(dir_.File("gone")) + u")", "2"},               // missing
      {u"RemDir(" + Quoted(dir_.File("plain")) + u")", "4"},              // a file
      {u"RemDir(" + Quoted(made) + u")", "0"},
      {u"ChDir(" + Quoted(dir_.File("gone")) + u")", "1"},                // missing
      {u"ChDir(" + Quoted(dir_.File("plain")) + u")", "3"},               // a file
      {u"ChDir(" + Quoted(dir_.Name("full")) + u")", "0"},
  };
  for (const TCase& c : cases) ExpectValue(Exec(c.Source), etInteger, c.Code, c.Source);
  // ChDir was given the backslash form, and the process itself must have moved, not just a
  // directory kept by the session.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_.File("full")));
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST_F(SolverStringsTest, DirectoryFunctionsReportAccessDenied) {
  if (::geteuid() == 0) {
    // Permissions do not bind the superuser; the kernel's own folders refuse
    // all the same.
    if (!std::filesystem::is_directory("/sys/kernel") || !std::filesystem::is_directory("/proc/1")) {
      GTEST_SKIP() << "no folder refuses the superuser here";
    }
    // No directory keeper is needed on this branch, because nothing here changes the current
    // directory.
    ExpectValue(Exec(u"MakeDir('/sys/qlbtest')"), etInteger, "3", u"MakeDir denied");
    ExpectValue(Exec(u"RemDir('/proc/1')"), etInteger, "3", u"RemDir denied");
    return;
  }
  TCurrentDirectoryKeeper keeper;
  const std::string locked = dir_.File("locked");
  std::filesystem::create_directory(locked);
  std::filesystem::create_directory(locked + "/inner");
  // Reading without the execute right lets the folder be listed but not entered or searched.
  // Making, removing or changing to something through it is therefore refused, although the folder
  // exists.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
  ExpectValue(Exec(u"MakeDir(" + Quoted(locked + "/new") + u")"), etInteger, "3", u"MakeDir denied");
  ExpectValue(Exec(u"RemDir(" + Quoted(locked + "/inner") + u")"), etInteger, "3", u"RemDir denied");
  // Denied is 2 for ChDir but 3 for MakeDir and RemDir.
  ExpectValue(Exec(u"ChDir(" + Quoted(locked) + u")"), etInteger, "2", u"ChDir denied");
  // The rights are given back so that the temporary folder can be cleared away with its contents.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST_F(SolverStringsTest, SecondGroupGivesZeroAndTouchesNothingWhileOnlyChecked) {
  TCurrentDirectoryKeeper keeper;
  const std::string file = dir_.File("keep");
  std::ofstream(file, std::ios::binary) << "x";
  std::filesystem::create_directory(dir_.File("empty"));
  // The file and the empty folder exist, so DelFile, RemDir and ChDir would succeed if they acted.
  // IsFile would give 1 for the same file, so its 0 shows that the disk was not even looked at.
  const std::u16string sources[] = {
      u"DelFile(" + Quoted(file) + u")",
      u"IsFile(" + Quoted(file) + u")",
      u"MakeDir(" + Quoted(dir_.File("new")) + u")",
      u"RemDir(" + Quoted(dir_.File("empty")) + u")",
      u"ChDir(" + Quoted(dir_.File("empty")) + u")",
      u"SetPara('x')",
      u"GetPara('x')",
      u"Compile('x')",
      u"InitFont('x')",
      u"CgiWrite('x')",
      u"CgiWriteLn('x')",
      u"CgiWriteHtm('x')",
  };
  const auto before = std::filesystem::current_path();
  for (const std::u16string& source : sources) {
    ExpectValue(Check(source), etInteger, "0", source);
    ExpectValue(Run(source, kCheckMode, true), etInteger, "0", source);
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("empty")));
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST_F(SolverStringsTest, StoredCodeThatIsNotTrustedMayNotTouchTheSystem) {
  const std::string file = dir_.File("keep");
  std::ofstream(file, std::ios::binary) << "x";
  const std::u16string path = Quoted(file);
  const std::pair<std::u16string, const char*> cases[] = {
      {u"DelFile(" + path + u")", "DelFile"},  {u"IsFile(" + path + u")", "IsFile"},
      {u"GetSize(" + path + u")", "GetSize"},  {u"MakeDir(" + path + u")", "MakeDir"},
      {u"ChDir(" + path + u")", "ChDir"},      {u"RemDir(" + path + u")", "RemDir"},
      {u"GetEnv('HOME')", "GetEnv"},           {u"CgiWrite('x')", "CgiWrite"},
      {u"CgiWriteLn('x')", "CgiWriteLn"},      {u"CgiWriteHtm('x')", "CgiWriteHtm"},
  };
  // The refusal needs both settings: the code counts as stored, and the session does not trust
  // stored code.
  Solver().StoredCode = true;
  Services().SetTrustStoredCode(false);
  for (const auto& [source, name] : cases) {
    const TRunOutcome o = Exec(source);
    EXPECT_EQ(o.Error, kMsgOperationNotPermitted) << WideToAnsi(source) << ": " << Describe(o);
    // The detail names the function that was refused, so the user can tell which call in the
    // stored code was stopped.
    EXPECT_EQ(WideToAnsi(o.Detail), name);
  }
  // DelFile was among the refused calls, so the file still being there shows that the refusal
  // comes before the action and not after it.
  EXPECT_TRUE(std::filesystem::exists(file));
  // Only checked, nothing is looked at and nothing refused.
  ExpectValue(Check(u"GetSize(" + path + u")"), etInteger, "-1", u"GetSize checked");
  // A trusting session lets the code act.
  Services().SetTrustStoredCode(true);
  ExpectValue(Exec(u"IsFile(" + path + u")"), etInteger, "1", u"IsFile trusted");
  Solver().StoredCode = false;
}

// ---------------------------------------------------------------------------
// The CGI module and the environment.

// Collects what the CGI functions write until the test ends.
class TCgiOutput {
 public:
  // The hook captures this object, so the object must stay at its address while installed.
  // Returning 0 reports success, and that is the code the CGI functions hand on as their result.
  TCgiOutput()
      : previous_(SetCgiWriteHook([this](const char* text) {
          Calls.emplace_back(text);
          return 0;
        })) {}
  ~TCgiOutput() { SetCgiWriteHook(previous_); }
  // A copy would not receive any output, since the hook points at the original, and its destructor
  // would restore the earlier hook too soon.
  TCgiOutput(const TCgiOutput&) = delete;
  TCgiOutput& operator=(const TCgiOutput&) = delete;

  // Joins the pieces, so a test need not know in how many calls a writer sends its text.
  std::string All() const {
    std::string text;
    for (const std::string& call : Calls) text += call;
    return text;
  }
  // Declared before previous_, and members are initialized in that order, so the vector already
  // exists when the hook is installed.
  std::vector<std::string> Calls;

 private:
  TCgiWriteHook previous_;
};

TEST_F(SolverStringsTest, CgiWritersSendTheWholeTextAndGiveTheIoCode) {
  TCgiOutput output;
  const std::string longText(300, 'x');
  ExpectValue(Exec(u"CgiWrite('" + AnsiToWide(longText) + u"')"), etInteger, "0", u"CgiWrite");
  EXPECT_EQ(output.All(), longText);  // not cut to 255 characters
  output.Calls.clear();
  ExpectValue(Exec(u"CgiWriteLn('ab')"), etInteger, "0", u"CgiWriteLn");
  EXPECT_EQ(output.All(), "ab\r\n");
  output.Calls.clear();
  ExpectValue(Exec(u"CgiWriteHtm('a<b')"), etInteger, "0", u"CgiWriteHtm");
  EXPECT_EQ(output.All(), "a&lt;b");
  output.Calls.clear();
  ExpectValue(Check(u"CgiWrite('never')"), etInteger, "0", u"CgiWrite checked");
  // Looks at the calls and not at the joined text, because a call with an empty text would
  // otherwise go unnoticed.
  EXPECT_TRUE(output.Calls.empty());
}

TEST_F(SolverStringsTest, CgiGetParamReadsTheStoreAHostFilled) {
  // The name is stored with a capital and asked for below in lower case, so the lookup ignores
  // case. The value holds a byte above 127, which must come back unchanged.
  CgiAddParam("Customer", "K\xE4se");
  ExpectValue(Exec(u"CgiGetParam('customer')"), etString, "K\xE4se", u"stored");
  ExpectValue(Check(u"CgiGetParam('Customer')"), etString, "K\xE4se", u"checked");
  ExpectValue(Exec(u"CgiGetParam('Other')"), etString, "", u"absent");
  // The parameter store is not part of the session and would outlive this test, so what was added
  // is freed here.
  CgiFreeParams(CgiParamRoot());
}

TEST_F(SolverStringsTest, GetEnvReadsTheEnvironmentOnlyWhenExecuting) {
  ASSERT_EQ(::setenv("QLB_STRINGS_TEST", "value 1", 1), 0);
  // 255 characters and the closing zero just fill a buffer of 256. With 256 characters the value
  // no longer fits, and GetEnv then gives an empty text, not a shortened one.
  ASSERT_EQ(::setenv("QLB_STRINGS_LONG", std::string(255, 'v').c_str(), 1), 0);
  ASSERT_EQ(::setenv("QLB_STRINGS_LONGER", std::string(256, 'w').c_str(), 1), 0);
  ::unsetenv("QLB_STRINGS_NONE");
  ExpectValue(Exec(u"GetEnv('QLB_STRINGS_TEST')"), etString, "value 1", u"set");
  ExpectValue(Exec(u"GetEnv('QLB_STRINGS_NONE')"), etString, "", u"unset");
  ExpectValue(Exec(u"GetEnv('QLB_STRINGS_LONG')"), etString, std::string(255, 'v'), u"255 characters");
  ExpectValue(Exec(u"GetEnv('QLB_STRINGS_LONGER')"), etString, "", u"too long");
  ExpectValue(Check(u"GetEnv('QLB_STRINGS_TEST')"), etString, "", u"checked");
  // The hook is asked with the name and the buffer's size.
  std::string askedName;
  int32_t askedSize = 0;
  // The hook writes into the caller's buffer and returns the length without the closing zero, 6
  // for "hooked".
  const TCgiEnvironmentHook previous = SetCgiEnvironmentHook([&](const char* name, char* buffer, int32_t size) {
    askedName = name;
    askedSize = size;
    std::strcpy(buffer, "hooked");
    return 6;
  });
  ExpectValue(Exec(u"GetEnv('Anything')"), etString, "hooked", u"hook");
  EXPECT_EQ(askedName, "Anything");
  EXPECT_EQ(askedSize, 256);
  // The hook refers to local variables of this test, so it must be replaced before they go out of
  // scope.
  SetCgiEnvironmentHook(previous);
  ::unsetenv("QLB_STRINGS_TEST");
  ::unsetenv("QLB_STRINGS_LONG");
  ::unsetenv("QLB_STRINGS_LONGER");
}

TEST_F(SolverStringsTest, GetDirectoryOfDriveKnowsOnlyTheCurrentDrive) {
  // The reader needs a running frame: a host hook called by a run asks it.
  std::vector<std::u16string> seen;
  Solver().GetParaHook = [&](std::string_view) {
    // 0 stands for the current drive, and 0.4 is taken as 0 as well. The numbers 1 and 3 name
    // other drives, for which the answer is an empty text.
    for (const double drive : {0.0, 0.4, 1.0, 3.0}) {
      TQlbVariant operand;
      // A Real is stored as the raw 64 bits of the double, so the bits are copied; a numeric cast
      // would store a different value.
      QlbVarSetRaw(operand, false, etReal, std::bit_cast<uint64_t>(drive));
      seen.push_back(Solver().GetDirectoryOfDrive(operand));
    }
    return int16_t{0};
  };
  ExpectValue(Exec(u"GetPara('')"), etInteger, "0", u"GetPara");
  const std::u16string current = AnsiToWide(platform::CurrentDirectory());
  // With an empty current directory all four answers would look alike, and the comparison below
  // could not tell the drives apart.
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(seen, (std::vector<std::u16string>{current, current, u"", u""}));
  Solver().GetParaHook = nullptr;
}

// ---------------------------------------------------------------------------
// Host hooks and the keyboard.

TEST_F(SolverStringsTest, HostHooksAreCalledOnlyWhenAssigned) {
  // Without a hook the functions still succeed and give 0, so a script can run under a host that
  // offers none of them.
  for (const char16_t* source : {u"GetPara('a')", u"Compile('a')", u"InitFont('a')", u"SetPara('a')"}) {
    ExpectValue(Exec(source), etInteger, "0", source);
  }
  std::string seen;
  Solver().GetParaHook = [&](std::string_view text) {
    seen = text;
    return int16_t{-3};
  };
  Solver().CompileHook = [](std::string_view text) { return static_cast<int16_t>(text.size()); };
  Solver().InitFontHook = [](std::string_view) { return int16_t{9}; };
  int32_t flagSeen = 0;
  // This hook returns nothing and gets a flag by reference. The flag arrives as 1 and is left
  // alone here, and the function then gives 0.
  Solver().SetParaHook = [&](int32_t, int32_t, std::string_view text, int32_t& flag, int32_t) {
    seen = text;
    flagSeen = flag;
  };
  ExpectValue(Exec(u"GetPara('äb')"), etInteger, "-3", u"GetPara");
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the escape. The hook gets ANSI bytes, so the umlaut arrives as one byte.
  EXPECT_EQ(seen, "\xE4" "b");
  ExpectValue(Exec(u"Compile('abcd')"), etInteger, "4", u"Compile");
  ExpectValue(Exec(u"InitFont('x')"), etInteger, "9", u"InitFont");
  ExpectValue(Exec(u"SetPara('p')"), etInteger, "0", u"SetPara");
  EXPECT_EQ(seen, "p");
  EXPECT_EQ(flagSeen, 1);
  // The hooks that fill local variables must not stay installed once the test returns, so all four
  // are taken out again.
  Solver().GetParaHook = nullptr;
  Solver().CompileHook = nullptr;
  Solver().InitFontHook = nullptr;
  Solver().SetParaHook = nullptr;
}

TEST_F(SolverStringsTest, TestKeysAsksTheHostsKeyboardOnlyWhenExecuting) {
  ExpectValue(Exec(u"TestKeys('ab')"), etString, "", u"no hook");
  std::u16string asked;
  // The hook gets the keys the script is waiting for and returns the one that was pressed.
  SetPollKeyHook([&](std::u16string_view wanted) {
    asked = wanted;
    return std::u16string(u"b");
  });
  ExpectValue(Exec(u"TestKeys('ab')"), etString, "b", u"hook");
  EXPECT_EQ(asked, u"ab");
  asked.clear();
  // While only checked the function gives back the wanted keys themselves. The recorded text was
  // cleared just before, so its staying empty proves that the hook was not asked.
  ExpectValue(Check(u"TestKeys('ab')"), etString, "ab", u"checked");
  EXPECT_EQ(asked, u"");
  SetPollKeyHook(nullptr);
}

// ---------------------------------------------------------------------------
// Routines shared with SQL.

TEST(StringRoutinesTest, FillStrAndNTimesRepeatThePatternFromItsStart) {
  // The length is that of the whole result. Filling "ab" to 7 needs five more characters, and the
  // pattern begins at its first one: 1 2 1 2 1. A shorter length cuts the text, a negative one
  // empties it, and an empty pattern leaves it unfilled. In the last row 0x100000003 keeps only
  // its low 32 bits, 3, which gives "a12".
  const struct {
    const char16_t* Text;
    const char16_t* Pattern;
    int64_t Length;
    const char16_t* Expected;
  } fills[] = {
      {u"ab", u"12", 7, u"ab12121"}, {u"ab", u"12", 1, u"a"},     {u"ab", u"", 7, u"ab"},
      {u"", u"xyz", 4, u"xyzx"},     {u"abc", u"-", 3, u"abc"},   {u"abc", u"-", -1, u""},
      {u"a", u"123", 0x100000003LL, u"a12"},  // the length is used as 32 bits
  };
  for (const auto& f : fills) {
    EXPECT_EQ(FnFillStr(f.Text, f.Pattern, f.Length), f.Expected) << WideToAnsi(f.Text) << " " << f.Length;
  }
  EXPECT_EQ(FnNTimes(u"ab", 3), u"ababab");
  EXPECT_EQ(FnNTimes(u"ab", 0), u"");
  EXPECT_EQ(FnNTimes(u"ab", -2), u"");
  EXPECT_EQ(FnNTimes(u"", 5), u"");
  EXPECT_EQ(FnNTimes(u"xyz", 1), u"xyz");
}

TEST(StringRoutinesTest, LeftRightAndExchangeCutAndReplace) {
  EXPECT_EQ(FnLeftStr(u"abcdef", 2), u"ab");
  // Counts out of range are not errors: too many gives the whole text, and zero or less gives an
  // empty one.
  EXPECT_EQ(FnLeftStr(u"abc", 10), u"abc");
  EXPECT_EQ(FnLeftStr(u"abc", -1), u"");
  EXPECT_EQ(FnRightStr(u"abcdef", 2), u"ef");
  EXPECT_EQ(FnRightStr(u"abc", 10), u"abc");
  EXPECT_EQ(FnRightStr(u"abc", 0), u"");
  EXPECT_EQ(FnExchange(u"a.b.c", u".", u"::"), u"a::b::c");
  // The sharp s has no single capital letter to map to and stays, so the length of the text does
  // not change.
  EXPECT_EQ(FnUpper(u"straße"), u"STRAßE");
  EXPECT_EQ(FnLength(u"\u20AC"), 1);
}

TEST(StringRoutinesTest, HexStrMatchesPrintf) {
  // Only the low 32 bits are written: 0x123456789A becomes 3456789A, and INT64_MIN becomes 0.
  // Negative values come out in two's complement, -256 as FFFFFF00.
  const int64_t values[] = {0, 1, 255, 4096, -1, 0x7FFFFFFF, 0x123456789ALL, INT64_MIN, -256};
  const int64_t digits[] = {-1, 0, 1, 4, 8, 12, 32, 33};
  for (const int64_t value : values) {
    for (const int64_t n : digits) {
      // A digit count outside 0 to 32 means no padding, so 33 acts like 0 and not like 32. Within
      // the range it is a minimum: 4096 with 1 digit still gives 1000.
      const int width = n < 0 || n > 32 ? 0 : static_cast<int>(n);
      std::array<char, 64> buffer{};
      std::snprintf(buffer.data(), buffer.size(), "%0*X", width, static_cast<unsigned>(static_cast<uint32_t>(value)));
      EXPECT_EQ(WideToAnsi(FnHexStr(value, n)), buffer.data()) << value << " " << n;
    }
  }
  EXPECT_EQ(FnHexStr(255, 4), u"00FF");
  EXPECT_EQ(FnHexStr(-1, 0), u"FFFFFFFF");
}

TEST(StringRoutinesTest, RoundGoesToEvenWithoutPlacesAndHalfUpWithThem) {
  // nearbyint follows the default rounding mode, halves to even, so 2.5 gives 2 and 3.5 gives 4. A
  // negative number of places has to act like 0 and not round to tens or thousands.
  for (const double x : {2.5, 3.5, -2.5, -0.5, 0.49999, 1e15 + 0.5, 7.0, -3.7}) {
    EXPECT_EQ(FnRound(x, 0), std::nearbyint(x)) << x;
    EXPECT_EQ(FnRound(x, -4), std::nearbyint(x)) << x;
  }
  EXPECT_EQ(FnRound(2.5, 0), 2.0);
  EXPECT_EQ(FnRound(3.5, 0), 4.0);
  EXPECT_EQ(FnRound(1.2345, 2), 1.23);
  // The double nearest to 2.675 lies slightly below it, so rounding the exact binary value would
  // give 2.67. The expected 2.68 follows the decimal reading. The next line shows that halves of
  // negative numbers go away from zero.
  EXPECT_EQ(FnRound(2.675, 2), 2.68);
  EXPECT_EQ(FnRound(-1.005, 2), -1.01);
  EXPECT_EQ(FnRound(1.25, 65536 + 1), 1.3);  // precision modulo 65,536
}

TEST_F(SolverStringsTest, StrFormatsNumbersAndRefusesOtherTypes) {
  TQlbVariant value;
  TQlbVariant result;
  int16_t error = 0;
  QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(1234567.891));
  // Width 15, two decimals, then the grouping, fill and decimal characters. The number takes 12
  // characters, "1.234.567,89", so three stars go in front.
  FnStr(Routines(), value, 15, 2, u'.', u'*', u',', error, result);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(result.Text, u"***1.234.567,89");
  // A grouping character of 0 turns grouping off, and a width smaller than the number does not cut
  // it.
  FnStr(Routines(), value, 1, 20, 0, u' ', u'.', error, result);
  EXPECT_EQ(result.Text, u"1234567.89100000000");  // at most 11 decimals
  QlbVarSetInteger(value, false, 42);
  FnStr(Routines(), value, 5, 3, 0, u'0', u'.', error, result);
  EXPECT_EQ(result.Text, u"00042");  // an Integer has no fraction
  QlbVarSetNull(value);
  // Null is no error and is not padded either: the result is an empty String in spite of the width
  // of 5.
  FnStr(Routines(), value, 5, 3, 0, u' ', u'.', error, result);
  EXPECT_EQ(result.Tag, etString);
  EXPECT_EQ(result.Text, u"");
  EXPECT_EQ(error, 0);
  QlbVarSetString(value, u"abc", false);
  // On a refused type the result becomes etNothing, so the String left from the call before cannot
  // be taken for an answer. The error text names the conversion that failed.
  FnStr(Routines(), value, 5, 3, 0, u' ', u'.', error, result);
  EXPECT_EQ(error, kMsgTypeMismatch);
  EXPECT_EQ(result.Tag, etNothing);
  EXPECT_EQ(Solver().ErrorText(), u"String->Real");
}

TEST(StringRoutinesTest, NewGuidIsVersionFourWhenExecutingAndZeroOtherwise) {
  EXPECT_EQ(FnNewGuid(false), u"{00000000-0000-0000-0000-000000000000}");
  const std::u16string a = FnNewGuid(true);
  const std::u16string b = FnNewGuid(true);
  ASSERT_EQ(a.size(), 38u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[0], u'{');
  EXPECT_EQ(a[37], u'}');
  // The braces shift all positions by one: 8 digits stand at 1 to 8, so the first dash is at 9,
  // and groups of four put the others at 14, 19 and 24.
  for (const size_t dash : {9u, 14u, 19u, 24u}) EXPECT_EQ(a[dash], u'-');
  EXPECT_EQ(a[15], u'4');  // the version digit
  // The top two bits of this digit are fixed at binary 10, which leaves 8, 9, A and B.
  EXPECT_NE(std::u16string(u"89AB").find(a[20]), std::u16string::npos);  // variant 10
  for (const char16_t c : a.substr(1, 36)) {
    EXPECT_TRUE(c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << WideToAnsi(a);
  }
}

TEST_F(SolverStringsTest, ExecProgHandsTheLinesToTheRunnerOrFails) {
  int16_t error = 0;
  // While only checked nothing is started, so the missing runner is not an error; the same call
  // when executing fails.
  EXPECT_EQ(FnExecProg(Solver(), 0, u"", "a\r\nb", false, error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(FnExecProg(Solver(), 0, u"", "a\r\nb", true, error), 0);
  EXPECT_EQ(error, kMsgFreeText);  // no runner installed

  std::string seen;
  Solver().ProgramRunner = [&](std::string_view lines) { seen = lines; };
  error = 0;
  FnExecProg(Solver(), 0, u"", "first\nsecond", true, error);
  EXPECT_EQ(error, 0);
  // A bare line feed is turned into a full line end, but none is added after the last line.
  EXPECT_EQ(seen, "first\r\nsecond");

  // A file name given as the third argument supplies the lines instead of the text argument, and
  // the line end after its last line is kept.
  std::ofstream(dir_.File("prog.txt"), std::ios::binary) << "one\r\ntwo\r\n";
  FnExecProg(Solver(), 0, AnsiToWide(dir_.File("prog.txt")), "", true, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(seen, "one\r\ntwo\r\n");
  FnExecProg(Solver(), 0, AnsiToWide(dir_.File("none.txt")), "", true, error);
  EXPECT_EQ(error, kMsgFileNotFoundOrDenied);

  error = 0;
  // The bound is the highest index, so 1 gives the two elements 0 and 1. A handle above 0 means
  // success, which is why it is checked before it is narrowed to 16 bits below.
  const TQlbResult texts = Variables().AddArrayLocal("Lines", etString, ArrayDimsOf(1), false);
  ASSERT_GT(texts, 0);
  const std::array<int32_t, 1> index0{0};
  const std::array<int32_t, 1> index1{1};
  TQlbVariant line;
  QlbVarSetString(line, u"x = 1", false);
  ASSERT_EQ(Variables().ArrayVariable(static_cast<uint16_t>(texts))->SetElement(index0, line), 0);
  QlbVarSetString(line, u"y = 2", false);
  ASSERT_EQ(Variables().ArrayVariable(static_cast<uint16_t>(texts))->SetElement(index1, line), 0);
  FnExecProg(Solver(), static_cast<uint16_t>(texts), u"", "", true, error);
  EXPECT_EQ(error, 0);
  // Lines from an array are each closed with a line end, the last one included, unlike lines
  // passed as a text.
  EXPECT_EQ(seen, "x = 1\r\ny = 2\r\n");
  const TQlbResult numbers = Variables().AddArrayLocal("Numbers", etInteger, ArrayDimsOf(1), false);
  FnExecProg(Solver(), static_cast<uint16_t>(numbers), u"", "", true, error);
  EXPECT_EQ(error, kMsgTypeMismatch);
  EXPECT_EQ(Solver().ErrorText(), u"<unknown> -> String[]");
  Solver().ProgramRunner = nullptr;
}

// ---------------------------------------------------------------------------
// Support routines.

TEST_F(SolverStringsTest, LinkSetOperationWorksOnBitArrays) {
  TQlbVariables& variables = Variables();
  const auto a = static_cast<uint16_t>(variables.AddArrayLocal("A", etBit, ArrayDimsOf(15), false));
  const auto b = static_cast<uint16_t>(variables.AddArrayLocal("B", etBit, ArrayDimsOf(15), false));
  const auto n = static_cast<uint16_t>(variables.AddArrayLocal("N", etInteger, ArrayDimsOf(3), false));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(n, 0);
  // The lambda returns nothing because ASSERT_EQ leaves a function with a plain return.
  auto set = [&](uint16_t variable, std::initializer_list<int32_t> bits) {
    TQlbVariant one;
    QlbVarSetInteger(one, false, 1);
    for (const int32_t bit : bits) {
      const std::array<int32_t, 1> index{bit};
      ASSERT_EQ(variables.ArrayVariable(variable)->SetElement(index, one), 0);
    }
  };
  set(a, {1, 5});
  set(b, {5, 9});
  // Results of 0 or more are the number of set bits; a failure is the message number made
  // negative, so both fit into one value.
  EXPECT_EQ(LinkSetOperation(variables, 'N', a, 0), 2);
  EXPECT_EQ(LinkSetOperation(variables, 'N', n, 0), -kMsgTypeMismatch);
  EXPECT_EQ(LinkSetOperation(variables, 'D', a, n), -kMsgTypeMismatch);
  // 'X' changes nothing, yet the second array's type is still checked.
  EXPECT_EQ(LinkSetOperation(variables, 'X', a, n), -kMsgTypeMismatch);
  EXPECT_EQ(LinkSetOperation(variables, 'X', a, b), 2);  // nothing changes
  // Save a (1, 5) into slot 17, that is slot 1.
  EXPECT_EQ(LinkSetOperation(variables, 'L', a, 17), 2);
  // The calls work on a in place, so their order matters. 'G' joins {1, 5} and {5, 9} to {1, 5,
  // 9}; 'F' takes b away and leaves {1}; 'G' joins again; 'D' keeps what both have, {5, 9}.
  EXPECT_EQ(LinkSetOperation(variables, 'G', a, b), 3);  // 1 5 9
  EXPECT_EQ(LinkSetOperation(variables, 'F', a, b), 1);  // 1
  EXPECT_EQ(LinkSetOperation(variables, 'G', a, b), 3);
  EXPECT_EQ(LinkSetOperation(variables, 'D', a, b), 2);  // 5 9
  // Reads slot 1 although the bits were saved under 17, and loads them into b, replacing the {5,
  // 9} it held.
  EXPECT_EQ(LinkSetOperation(variables, 'M', b, 1), 2);  // b := 1 5
  const std::array<int32_t, 1> one{1};
  TQlbVariant bit;
  // Bit 1 was not in b before, so finding it set shows that the saved bits really arrived.
  ASSERT_EQ(variables.ArrayVariable(b)->GetElement(one, bit), 0);
  EXPECT_EQ(QlbVarToText(bit), "1");
}

TEST_F(SolverStringsTest, ColumnTypeAtCodeReadsColumnReferencesAndLinkPaths) {
  const auto slot = static_cast<uint8_t>(ItemsSlot());
  // The code holds a column reference of 4 bytes at position 1, a link path of 8 bytes at 5, and a
  // reference to an unknown column at 13, which makes 16 bytes in all.
  std::string code;
  code += static_cast<char>(kCodeColumn);
  code += static_cast<char>(slot);
  code += static_cast<char>(kQty);
  code += '\0';
  // A link path of one relation step and the last step on Price.
  code += static_cast<char>(kCodeLinkPath);
  code += '\x01';
  code += static_cast<char>(slot);
  code += '\x01';
  code += '\0';
  code += static_cast<char>(slot);
  code += static_cast<char>(kPrice);
  code += '\0';
  code += static_cast<char>(kCodeColumn);
  code += static_cast<char>(slot);
  code += '\x63';  // no such column
  code += '\0';
  TQlbCoreSolver& solver = Solver();
  // CurrentCode is only a view, so the local string must outlive its use, and the old view has to
  // be put back before the test ends.
  const std::string_view saved = solver.CurrentCode;
  solver.CurrentCode = code;
  TQlbCoreSolver::TColumnAtCode found;
  int32_t position = 1;
  // Positions count from 1. With false the reference is only looked at and the position stays;
  // with true it moves past the reference, here from 1 to 5.
  EXPECT_EQ(solver.ColumnTypeAtCode(position, false, found), kColumnLongInt);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(solver.ColumnTypeAtCode(position, true, found), kColumnLongInt);
  EXPECT_EQ(position, 5);
  EXPECT_EQ(found.Table, slot);
  EXPECT_EQ(found.Column, kQty);
  EXPECT_EQ(found.Relation, Session().RelationHandle(slot));
  EXPECT_FALSE(found.LinkPath);
  EXPECT_EQ(solver.ColumnTypeAtCode(position, true, found), kColumnFloat);
  EXPECT_EQ(position, 13);
  EXPECT_EQ(found.Column, kPrice);
  EXPECT_TRUE(found.LinkPath);
  // A failed read gives -1 and does not move the position, even when moving was asked for.
  EXPECT_EQ(solver.ColumnTypeAtCode(position, true, found), -1);
  EXPECT_EQ(position, 13);
  position = 2;  // not at a reference
  EXPECT_EQ(solver.ColumnTypeAtCode(position, true, found), -1);
  // One past the last byte, here 17, must be answered with -1 and not read beyond the code.
  position = static_cast<int32_t>(code.size()) + 1;
  EXPECT_EQ(solver.ColumnTypeAtCode(position, true, found), -1);
  // A reference cut short by the end of the code.
  solver.CurrentCode = std::string_view(code).substr(0, 3);
  position = 1;
  EXPECT_EQ(solver.ColumnTypeAtCode(position, true, found), -1);
  solver.CurrentCode = saved;
}

TEST(SupportRoutinesTest, FileAccessResultTakesThePendingCodeOnce) {
  // Expects that no earlier test left a code pending. Reading clears it, so a second read gives 0
  // until another error is set; 5 is reported as 1 and 32 as 2.
  EXPECT_EQ(FileAccessResult(), 0);
  SetFileAccessError(5);
  EXPECT_EQ(FileAccessResult(), 1);
  EXPECT_EQ(FileAccessResult(), 0);
  SetFileAccessError(32);
  EXPECT_EQ(FileAccessResult(), 2);
  EXPECT_EQ(FileAccessResult(), 0);
}

}  // namespace solver_strings_test
}  // namespace qlb
