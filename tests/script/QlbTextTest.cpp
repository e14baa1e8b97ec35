// The engine language's text files: the handle table, the standard streams
// (through a pipe to a child process), the memory text, the byte form of the
// files, and the text-file functions run by a real session's solver with
// their errors and details.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/QlbCgi.h"
#include "script/QlbText.h"
#include "script/SolverTestSupport.h"

// POSIX leaves it to the program to declare this; the child process below gets a filtered copy of
// it.
extern char** environ;

namespace qlb {
namespace {

// Binary mode keeps CR LF visible to the comparisons. A file that can't be opened also gives an
// empty string, so an empty result alone does not prove that the file exists.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The stream closes on return, so the bytes are in the file before
// the engine opens it.
void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every test leaves the handle table empty.
class TextFileTest : public ::testing::Test {
 protected:
  // The table outlives a single test, and many tests expect exact handle numbers or 100 free
  // slots, so a leftover handle would break the next one. This body runs before dir_ is destroyed,
  // so the files are closed while the directory object still exists.
  ~TextFileTest() override { ClearScriptTextHandles(); }

  // Expects error 0 even when the handle is 0, because a file that can't be opened is reported by
  // the zero handle alone. The -1 shows that the call sets the error itself.
  uint16_t Open(const std::string& path, uint8_t mode) {
    int16_t error = -1;
    const uint16_t handle = OpenScriptTextFile(AnsiToWide(path), mode, error);
    EXPECT_EQ(error, 0);
    return handle;
  }
  // Only for reads that must succeed; a test that expects an error calls ReadScriptTextFile
  // directly. The stale text must be replaced, even by an empty one.
  std::u16string Read(int64_t handle, uint8_t kind, int32_t count = 1) {
    std::u16string text = u"stale";
    int16_t error = -1;
    ReadScriptTextFile(kind, text, count, error, handle);
    EXPECT_EQ(error, 0);
    return text;
  }
  void Close(int64_t handle) {
    int16_t error = -1;
    CloseScriptTextFile(error, handle);
    EXPECT_EQ(error, 0);
  }

  testing::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Byte form.

TEST_F(TextFileTest, LinesAreWrittenAsWindows1252WithCrLf) {
  const std::string path = dir_.File("out.txt");
  const uint16_t h = Open(path, kTextRewrite);
  ASSERT_EQ(h, 1);
  int16_t error = -1;
  WriteLnScriptTextFile(u"\u20AC \u00E4\u00DF \u0152", error, h);  // euro, a umlaut, sharp s, OE
  EXPECT_EQ(error, 0);
  WriteScriptTextFile(u"x\u4E00", error, h);  // no Windows-1252 form: "?"
  EXPECT_EQ(error, 0);
  // An empty line still writes CR LF, which here ends the line begun by the x.
  WriteLnScriptTextFile(u"", error, h);
  Close(h);
  // 0x80 euro, 0xE4 a umlaut, 0xDF sharp s, 0x8C OE; each line ends in CR LF.
  EXPECT_EQ(ReadBytes(path), std::string("\x80 \xE4\xDF \x8C\r\nx?\r\n"));
}

TEST_F(TextFileTest, LinesAreReadUpToLfOrCrLf) {
  const std::string path = dir_.File("in.txt");
  // Lines ended by CR LF, by LF, a lone CR inside a line, an empty line, and
  // a last line without an end; 0x80 and 0xFC are the euro and u umlaut.
  WriteBytes(path, "crlf \x80\r\nlf \xFC\nlone\rcr\r\n\nlast");
  const uint16_t h = Open(path, kTextReset);
  const std::vector<std::u16string> expected = {u"crlf \u20AC", u"lf \u00FC", u"lone\rcr", u"", u"last"};
  for (const std::u16string& line : expected) {
    int16_t error = -1;
    // The end must not be reported before the empty line, nor before the last line that has no
    // line end.
    EXPECT_FALSE(EndOfScriptTextFile(error, h));
    EXPECT_EQ(Read(h, kTextReadLn), line);
  }
  int16_t error = -1;
  EXPECT_TRUE(EndOfScriptTextFile(error, h));
  EXPECT_EQ(error, 0);
  // Reading a disk file past its end gives an empty text and no error, unlike the memory text
  // further down.
  EXPECT_EQ(Read(h, kTextReadLn), u"");
  Close(h);
}

TEST_F(TextFileTest, AWrittenTextReadsBackWithBothLineEnds) {
  const std::string path = dir_.File("round.txt");
  std::u16string all;  // every character Windows-1252 has
  // Starting at 32 keeps CR and LF out, since a LF would split the line. The comparison drops
  // codes that do not convert back to themselves.
  for (int c = 32; c < 256; ++c) {
    const char16_t wide = AnsiCharToWide(static_cast<unsigned char>(c));
    if (WideCharToAnsi(wide) == static_cast<char>(c)) all += wide;
  }
  uint16_t h = Open(path, kTextRewrite);
  int16_t error = -1;
  WriteLnScriptTextFile(all, error, h);
  Close(h);
  // The same line again, ended by LF alone.
  const std::string crlf = ReadBytes(path);
  // Cuts the two bytes of CR LF off the copy and adds a LF, so the file holds the same line once
  // with each ending.
  WriteBytes(path, crlf + crlf.substr(0, crlf.size() - 2) + "\n");
  h = Open(path, kTextReset);
  EXPECT_EQ(Read(h, kTextReadLn), all);
  EXPECT_EQ(Read(h, kTextReadLn), all);
  EXPECT_TRUE(EndOfScriptTextFile(error, h));
  Close(h);
}

TEST_F(TextFileTest, ReadTakesCountCharactersAndBelowOneTheRest) {
  const std::string path = dir_.File("count.txt");
  const std::string text = std::string(300, 'a') + "\r\nbc";  // longer than one transfer buffer
  WriteBytes(path, text);
  const uint16_t h = Open(path, kTextReset);
  EXPECT_EQ(Read(h, kTextRead), u"a");
  EXPECT_EQ(Read(h, kTextRead, 2), u"aa");
  // Three characters are gone by now, so the rest starts at index 3. Read with kTextRead does not
  // stop at a line end: the CR LF comes back as part of the text.
  EXPECT_EQ(Read(h, kTextRead, 0), AnsiToWide(text.substr(3)));
  EXPECT_EQ(Read(h, kTextRead, 5), u"");
  Close(h);
  const uint16_t again = Open(path, kTextReset);
  // A count beyond the 304 characters of the file returns what there is, without an error.
  EXPECT_EQ(Read(again, kTextRead, 10'000), AnsiToWide(text));
  Close(again);
}

TEST_F(TextFileTest, AppendWritesAtTheEndOfAnExistingFile) {
  const std::string path = dir_.File("append.txt");
  EXPECT_EQ(Open(path, kTextAppend), 0);  // it must exist
  WriteBytes(path, "one\r\n");
  const uint16_t h = Open(path, kTextAppend);
  ASSERT_GT(h, 0);
  int16_t error = -1;
  WriteLnScriptTextFile(u"two", error, h);
  Close(h);
  EXPECT_EQ(ReadBytes(path), "one\r\ntwo\r\n");
  // Opening with kTextRewrite is enough to empty the file; nothing has to be written.
  const uint16_t r = Open(path, kTextRewrite);  // empties it
  Close(r);
  EXPECT_EQ(ReadBytes(path), "");
}

// ---------------------------------------------------------------------------
// The handle table.

TEST_F(TextFileTest, The101stOpenGivesZeroWithoutAnError) {
  WriteBytes(dir_.File("shared.txt"), "x");
  // Handles are slot numbers, given out from 1 upwards, and one file may hold several slots when
  // opened for reading. After handle i, 100 - i slots are left.
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(Open(dir_.File("shared.txt"), kTextReset), i);
    EXPECT_EQ(FreeScriptTextHandles(), 100 - i);
  }
  EXPECT_EQ(Open(dir_.File("shared.txt"), kTextReset), 0);
  Close(42);
  EXPECT_EQ(FreeScriptTextHandles(), 1);
  EXPECT_EQ(Open(dir_.File("shared.txt"), kTextReset), 42);  // the first empty slot
}

TEST_F(TextFileTest, AFileThatCannotBeOpenedGivesZeroWithoutAnError) {
  EXPECT_EQ(Open(dir_.File("missing.txt"), kTextReset), 0);
  EXPECT_EQ(Open(dir_.File("no/such/folder/new.txt"), kTextRewrite), 0);
  // A failed open must not use up a slot.
  EXPECT_EQ(FreeScriptTextHandles(), 100);
}

TEST_F(TextFileTest, NamesOfHandles) {
  const std::string path = dir_.File("named.txt");
  const uint16_t h = Open(path, kTextRewrite);
  EXPECT_EQ(ScriptTextFileName(h), AnsiToWide(path));
  EXPECT_EQ(ScriptTextFileName(255), u"RAMTEXT");
  EXPECT_EQ(ScriptTextFileName(254), u"");
  EXPECT_EQ(ScriptTextFileName(0), u"file #0");
  EXPECT_EQ(ScriptTextFileName(-3), u"file #-3");
  // A number with no open file behind it gets the "file #" form, here file #2 since h is 1. The
  // error details of the script functions use the same form.
  EXPECT_EQ(ScriptTextFileName(h + 1), u"file #" + AnsiToWide(std::to_string(h + 1)));
}

TEST_F(TextFileTest, InvalidHandlesGiveError37) {
  // Covers zero, a free slot, the first number past the table, both neighbours of the special
  // handles 254 and 255, a negative number and one that needs more than 32 bits.
  for (const int64_t handle : {int64_t{0}, int64_t{7}, int64_t{101}, int64_t{253}, int64_t{256}, int64_t{-1},
                               int64_t{1} << 40}) {
    SCOPED_TRACE(handle);
    int16_t error = 0;
    std::u16string text;
    ReadScriptTextFile(kTextRead, text, 1, error, handle);
    EXPECT_EQ(error, kMsgFileNotFoundOrDenied);
    // Cleared before each call, so that the error is known to come from that call and not from the
    // one before.
    error = 0;
    WriteScriptTextFile(u"x", error, handle);
    EXPECT_EQ(error, kMsgFileNotFoundOrDenied);
    error = 0;
    EXPECT_FALSE(EndOfScriptTextFile(error, handle));
    EXPECT_EQ(error, kMsgFileNotFoundOrDenied);
    error = 0;
    CloseScriptTextFile(error, handle);
    EXPECT_EQ(error, kMsgFileNotFoundOrDenied);
  }
}

TEST_F(TextFileTest, StoppingTheModuleFlushesAndClosesOpenFiles) {
  StartTextModule();
  const std::string path = dir_.File("pending.txt");
  const uint16_t h = Open(path, kTextRewrite);
  int16_t error = -1;
  WriteLnScriptTextFile(u"still in the buffer", error, h);
  // The line is still in the buffer, so the file is empty until the module stops. If WriteLn
  // flushed by itself, this test would prove nothing about the stop.
  EXPECT_EQ(ReadBytes(path), "");
  StopTextModule();
  EXPECT_EQ(ReadBytes(path), "still in the buffer\r\n");
  EXPECT_EQ(FreeScriptTextHandles(), 100);
}

// ---------------------------------------------------------------------------
// The memory text.

TEST_F(TextFileTest, TheMemoryTextIsHandle255) {
  int16_t error = -1;
  // The name is matched without regard to case or surrounding blanks.
  EXPECT_EQ(OpenScriptTextFile(u" ramtext ", kTextRewrite, error), 255);
  EXPECT_EQ(error, 0);
  WriteLnScriptTextFile(u"first", error, 255);
  WriteScriptTextFile(u"second", error, 255);
  EXPECT_EQ(OpenScriptTextFile(u"RamText", kTextReset, error), 255);  // rewinds, keeps the text
  EXPECT_EQ(Read(255, kTextReadLn), u"first");
  EXPECT_FALSE(EndOfScriptTextFile(error, 255));
  EXPECT_EQ(Read(255, kTextRead, 0), u"second");
  EXPECT_TRUE(EndOfScriptTextFile(error, 255));
  std::u16string text;
  // Here a read past the end is an error, so the Read helper, which expects 0, can't be used.
  ReadScriptTextFile(kTextRead, text, 1, error, 255);  // past the end
  EXPECT_EQ(error, kMsgFileReadError);
  // Append on the memory text discards its content, while on a disk file it keeps the content and
  // writes after it.
  EXPECT_EQ(OpenScriptTextFile(u"RAMTEXT", kTextAppend, error), 255);  // empties it
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(EndOfScriptTextFile(error, 255));
  Close(255);
}

// ---------------------------------------------------------------------------
// Handle 254 in a child process whose standard streams are pipes.

constexpr const char* kChildVariable = "QLB_TEXT_STD_CHILD";

// Runs only as the child of the test below: echoes one line of standard
// input and writes texts longer than 255 characters.
TEST(TextFileStdChild, EchoThroughHandle254) {
  // In an ordinary run the test skips itself; otherwise it would read the standard input of the
  // test runner.
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs as a child process only";
  int16_t error = -1;
  std::u16string line;
  ReadScriptTextFile(kTextReadLn, line, 1, error, 254);
  std::u16string two;
  ReadScriptTextFile(kTextRead, two, 2, error, 254);
  std::u16string none;
  // On handle 254 a count of 0 gives an empty text, whereas on files and the memory text it gives
  // the rest. The parent expects nothing between the last bar and the bracket.
  ReadScriptTextFile(kTextRead, none, 0, error, 254);
  WriteScriptTextFile(u"[" + line + u"|" + two + u"|" + none + u"]", error, 254);
  WriteLnScriptTextFile(std::u16string(300, u'w') + u"\u00E9", error, 254);
  std::u16string rest;
  // The large count reads on to the end of the input, through the LF, and gives "z\ntail". It
  // returns only once the parent has closed its end of the pipe.
  ReadScriptTextFile(kTextRead, rest, 0x7fffffff, error, 254);
  WriteLnScriptTextFile(rest, error, 254);
  CgiWriteLine(std::string(260, 'c'));  // the default write hook shares standard output
  const bool atEnd = EndOfScriptTextFile(error, 254);
  CloseScriptTextFile(error, 254);
  // Leaves without returning to the test runner, whose closing lines would otherwise follow the
  // echoed text and spoil the parent's comparison of the tail. _Exit need not flush stdio buffers,
  // so the texts must have been written out before this point.
  std::_Exit(atEnd && error == 0 ? 0 : 3);
}

TEST(TextFileStdTest, Handle254ReadsStandardInputAndWritesWholeTextsToStandardOutput) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: the pipe ends are first copied to 0 and 1, then
  // the originals are closed. A write end of toChild left open in the child would keep it from
  // ever seeing the end of its input.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  for (const int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // The child is this same test program, with a filter that picks the one echo test. The arguments
  // are named strings because argv needs writable characters that live until the spawn.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=TextFileStdChild.*";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};
  std::vector<std::string> environment = {std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    // A sharded parent must not leave the child's one test to another shard.
    if (std::string_view(*e).starts_with("GTEST_SHARD_") || std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS")) {
      continue;
    }
    environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  // Pointers are taken only after the vector is complete, since a growing vector moves its strings
  // and would leave them dangling.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  // While the parent holds this write end, its read loop would not reach the end of the output
  // after the child exits.
  close(fromChild[1]);
  // 0xE4 is a umlaut in Windows-1252.
  const std::string input = "hello \xE4\r\nxyz\ntail";
  // Written in one go before anything is read, which works because the 17 bytes fit in the pipe's
  // buffer. A much larger input could leave both processes waiting on each other.
  ASSERT_EQ(write(toChild[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(toChild[1]);
  std::string output;
  char buffer[512];
  // Reads until the child closes its output, and before waitpid: a child blocked on a full pipe
  // would not exit.
  for (ssize_t got; (got = read(fromChild[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  close(fromChild[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The test runner's own lines come first.
  const std::string expected = "[hello \xE4|xy|]" + std::string(300, 'w') + "\xE9\r\nz\ntail\r\n" + std::string(260, 'c') + "\r\n";
  // Also guards the subtraction below, which would wrap around if the output were shorter than
  // expected.
  ASSERT_GE(output.size(), expected.size()) << output;
  EXPECT_EQ(output.substr(output.size() - expected.size()), expected);
}

// ---------------------------------------------------------------------------
// Through the solver of a real session.

class TextFunctionTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;
  // Some tests leave files open on purpose, for instance after the TAppend at the end of the next
  // one.
  ~TextFunctionTest() override { ClearScriptTextHandles(); }

  testing::TRunOutcome Eval(const std::string& source) {
    return Run(AnsiToWide(source), kFullEvaluationMode, true);
  }
  // Quotes inside the text are not doubled, so a path with an apostrophe would end the script
  // string early.
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  testing::TempDir files_;
};

TEST_F(TextFunctionTest, ScriptsWriteAndReadTextFiles) {
  const std::string path = files_.File("script.txt");
  const auto opened = Eval("Rewrite(" + Quoted(path) + ")");
  ASSERT_EQ(opened.Error, 0) << WideToAnsi(opened.Detail);
  EXPECT_EQ(opened.Value.Tag, etInteger);
  const std::string h = std::to_string(opened.Value.PayloadInt64());
  EXPECT_EQ(Eval("Writeln(" + h + ", 'one')").Error, 0);
  EXPECT_EQ(Eval("Write(" + h + ", 'two')").Value.Text, u"");
  EXPECT_EQ(Eval("Close(" + h + ")").Value.PayloadInt64(), 0);
  // Write adds no line end, so the file stops right after "two".
  EXPECT_EQ(ReadBytes(path), "one\r\ntwo");

  const auto again = Eval("Reset(" + Quoted(path) + ")");
  const std::string r = std::to_string(again.Value.PayloadInt64());
  EXPECT_EQ(Eval("Read(" + r + ")").Value.Text, u"o");
  // ReadLn goes on from where Read stopped and returns the rest of the line, "ne" after the "o".
  EXPECT_EQ(Eval("ReadLn(" + r + ")").Value.Text, u"ne");
  EXPECT_EQ(Eval("EoT(" + r + ")").Value.PayloadInt64(), 0);
  EXPECT_EQ(Eval("Read(" + r + ", 0)").Value.Text, u"two");
  EXPECT_EQ(Eval("EoT(" + r + ")").Value.PayloadInt64(), 1);
  EXPECT_EQ(Eval("Close(" + r + ")").Error, 0);
  EXPECT_EQ(Eval("TAppend(" + Quoted(path) + ")").Value.PayloadInt64(), 1);
}

TEST_F(TextFunctionTest, ErrorsCarryTheirDetails) {
  const std::string written = files_.File("written.txt");
  const std::string read = files_.File("read.txt");
  WriteBytes(read, "x");
  // The cases below name handles 1 and 2 literally, so these two opens must come first and in this
  // order.
  ASSERT_EQ(Eval("Rewrite(" + Quoted(written) + ")").Value.PayloadInt64(), 1);
  ASSERT_EQ(Eval("Reset(" + Quoted(read) + ")").Value.PayloadInt64(), 2);
  // /dev/full is a Linux device on which writes fail for lack of space, a simple way to get real
  // write and close errors.
  const bool hasFull = access("/dev/full", W_OK) == 0;
  const int64_t full = hasFull ? Eval("Rewrite('/dev/full')").Value.PayloadInt64() : 0;
  struct TCase {
    std::string Source;
    int16_t Error;
    std::string Detail;
  };
  std::vector<TCase> cases = {
      {"ReadLn(1)", kMsgFileReadError, written},          // a file opened for writing
      {"Writeln(2, 'x')", kMsgFileWriteError, read},       // a file opened for reading
      {"Rewrite('" + files_.Path() + "/')", kMsgInvalidFileName, files_.Path() + "/"},
      {"Reset('  ')", kMsgInvalidFileName, "  "},
      {"Close(7)", kMsgFileNotFoundOrDenied, "file #7"},
      {"EoT(300)", kMsgFileNotFoundOrDenied, "file #300"},
      {"Read(0)", kMsgFileNotFoundOrDenied, "file #0"},
  };
  if (full > 0) {
    const std::string h = std::to_string(full);
    // Write flushes at once; Writeln waits in the buffer until Close.
    cases.push_back({"Write(" + h + ", 'x')", kMsgFileWriteError, "/dev/full"});
    cases.push_back({"Writeln(" + h + ", 'x')", 0, ""});
    // The detail of a failed close is the handle's number, while a failed write names the file.
    // These three cases depend on their order, since the close fails on the line that Writeln left
    // in the buffer.
    cases.push_back({"Close(" + h + ")", kMsgFileCloseError, "file #" + h});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Source);
    const auto outcome = Eval(c.Source);
    EXPECT_EQ(outcome.Error, c.Error);
    if (c.Error > 0) {
      EXPECT_EQ(WideToAnsi(outcome.Detail), c.Detail);
    }
  }
  // With an invalid handle EoT still gives the value 0 beside its error, so a script loop that
  // looks only at the value would not see an end.
  EXPECT_EQ(Eval("EoT(300)").Value.PayloadInt64(), 0);
  // Placed last so that the other checks have run before the test is marked as skipped.
  if (!hasFull) GTEST_SKIP() << "no /dev/full: error 10 not checked";
}

TEST_F(TextFunctionTest, WithoutTheEvaluateFlagNothingIsOpenedOrWritten) {
  const std::string path = files_.File("checked.txt");
  for (const char* source : {"Rewrite(", "TAppend(", "Reset("}) {
    // The last argument is the evaluate flag. Without it the call still succeeds and gives the
    // integer 0, but no file is created and no slot is taken.
    const auto outcome = Run(AnsiToWide(source + Quoted(path) + ")"), kFullEvaluationMode, false);
    EXPECT_EQ(outcome.Error, 0);
    EXPECT_EQ(outcome.Value.PayloadInt64(), 0);
  }
  EXPECT_FALSE(platform::FileExists(path));
  EXPECT_EQ(FreeScriptTextHandles(), 100);
  // Mode 0 has the same effect even with the flag set: the result has the right type but is empty,
  // and standard input is not read. Close(7) likewise gives no error, though it fails under full
  // evaluation.
  const auto read = Run(u"ReadLn(254)", 0, true);
  EXPECT_EQ(read.Value.Tag, etString);
  EXPECT_EQ(read.Value.Text, u"");
  EXPECT_EQ(Run(u"Close(7)", 0, true).Error, 0);
}

TEST_F(TextFunctionTest, StoredCodeReachesNoTextFile) {
  const std::string path = files_.File("stored.txt");
  // Opened before StoredCode is set, so the refused calls below have a real open handle to aim at.
  ASSERT_EQ(Eval("Rewrite(" + Quoted(path) + ")").Value.PayloadInt64(), 1);
  Solver().StoredCode = true;
  struct TCase {
    std::string Source;
    int16_t Error;
  };
  // Close(0) and Close(100) name no open file, yet the expected error is the missing permission:
  // the permission is checked before the handle.
  const TCase cases[] = {
      {"Rewrite(" + Quoted(files_.File("other.txt")) + ")", kMsgOperationNotPermitted},
      {"Writeln(1, 'x')", kMsgOperationNotPermitted},
      {"Close(1)", kMsgOperationNotPermitted},
      {"Close(100)", kMsgOperationNotPermitted},
      {"Write(254, 'x')", kMsgOperationNotPermitted},
      {"EoT(254)", kMsgOperationNotPermitted},
      // Text files of every kind are files to stored code, the memory text too.
      {"Rewrite('RAMTEXT')", kMsgOperationNotPermitted},
      {"Writeln(255, 'x')", kMsgOperationNotPermitted},
      {"Close(0)", kMsgOperationNotPermitted},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Source);
    EXPECT_EQ(Eval(c.Source).Error, c.Error);
  }
  // StoredCode is still set here, so it is the trust setting alone that lets the write through.
  Services().SetTrustStoredCode(true);
  EXPECT_EQ(Eval("Writeln(1, 'trusted')").Error, 0);
  Solver().StoredCode = false;
  EXPECT_EQ(Eval("Close(1)").Error, 0);
  // Only the trusted line is in the file, so the refused Writeln left nothing behind and the
  // refused Close did not close the handle.
  EXPECT_EQ(ReadBytes(path), "trusted\r\n");
  EXPECT_FALSE(platform::FileExists(files_.File("other.txt")));
}

}  // namespace
}  // namespace qlb
