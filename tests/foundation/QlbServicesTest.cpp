/*
 * Checks a session's TQlbServices from outside: what it owns and in which order it frees it, how
 * it records errors, how its log file is opened, rotated and closed, and which language drivers it
 * accepts; the free function WriteLogLine is tested at the end. Log tests set a session id and
 * directory, open the log with SetLogLevel, trigger an event, then read the file back with
 * LogLines and match it against ServicesLine. The helper classes note destructions and reported
 * errors in vectors owned by the test, which must therefore be declared before the services that
 * hold those helpers.
 */
#include "foundation/QlbServices.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "TestTempDir.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformLog.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using qlb::testing::TempDir;

// Binary mode keeps the CR LF pairs that LogLines looks for. A file that cannot be opened reads as
// empty text, so an empty result does not prove that the file exists.
std::string ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteDiskFile(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the caller goes on.
  std::ofstream(path, std::ios::binary) << content;
}

// The lines of a log file, each without its CR LF; a line end other than
// CR LF shows up as a line that fails the caller's layout check.
std::vector<std::string> LogLines(const std::string& path) {
  const std::string content = ReadDiskFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(content.substr(start, end - start));
  }
  // Text after the last CR LF counts as one more line. A file ending in CR LF leaves start at the
  // end of the content, so no empty line is added.
  if (start != content.size()) lines.push_back(content.substr(start));
  return lines;
}

// The default date-and-time text under the C locale's settings: "mm/dd/yy hh:nn:ss".
const char kDefaultDateTime[] = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)";

// A services line: date and time (longer than its field of 12, so written
// whole), level in 2, category in 20.
std::regex ServicesLine(const std::string& level, const std::string& category, const std::string& message) {
  // The subtraction is unsigned, so a category may have at most 20 characters and a level at most
  // 2. "Error 44" has 8 characters and gets 12 blanks in front. The message goes into the pattern
  // unescaped: callers can pass ".*", and a dot in a file name matches any character.
  const std::string paddedCategory = std::string(20 - category.size(), ' ') + category;
  return std::regex(std::string("^") + kDefaultDateTime + std::string(2 - level.size(), ' ') + level +
                    paddedCategory + message + "$");
}

// A disk path as the engine writes it, with "\\" separators.
std::string EnginePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Replaces the process's format settings for the life of the object.
class ScopedFormatSettings {
 public:
  // The old settings are copied in the initializer list, before the body replaces them. The
  // destructor puts them back even when a failed ASSERT leaves the test early.
  explicit ScopedFormatSettings(const TQlbFormatSettings& settings) : old_(FormatSettings()) {
    SetFormatSettings(settings);
  }
  ~ScopedFormatSettings() { SetFormatSettings(old_); }

 private:
  TQlbFormatSettings old_;
};

using testing::ScopedEnv;

// An interpreter that notes each error handed to it.
class RecordingSolver : public TQlbSolver {
 public:
  struct Call {
    int16_t Code;
    std::string Detail;
  };
  // Both vectors stay the property of the test. The journal is optional; without one the
  // destructor notes nothing.
  explicit RecordingSolver(std::vector<Call>* calls, std::vector<std::string>* journal = nullptr)
      : calls_(calls), journal_(journal) {}
  ~RecordingSolver() override {
    if (journal_) journal_->push_back("interpreter");
  }
  // The detail is copied because a string_view does not own its characters, and the tests read it
  // after the call has returned.
  void RecordError(int16_t code, std::string_view detail) override { calls_->push_back({code, std::string(detail)}); }

 private:
  std::vector<Call>* calls_;
  std::vector<std::string>* journal_;
};

// Notes its own destruction, which lets a test compare the order in which the services free what
// they own.
class JournalCoder : public TQlbCoder {
 public:
  explicit JournalCoder(std::vector<std::string>* journal) : journal_(journal) {}
  ~JournalCoder() override { journal_->push_back("compiler"); }

 private:
  std::vector<std::string>* journal_;
};

// Same idea for file systems; the name tells several instances in one journal apart.
class JournalFileSystem : public TvrOSFileSystem {
 public:
  JournalFileSystem(std::vector<std::string>* journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  ~JournalFileSystem() override { journal_->push_back(name_); }

 private:
  std::vector<std::string>* journal_;
  std::string name_;
};

class ServicesTest : public ::testing::Test {
 protected:
  // Leaves the log closed: a test that wants one calls SetLogLevel itself, after this constructor
  // has fixed the id and directory that make up the file name.
  ServicesTest() {
    LoadEngineMessages();
    services_.SetSessionId(4711);
    services_.SetLogDirectory(dir_.Path());
  }
  // Builds the path with "/" for disk access, while LogFileName gives the same file with "\\". The
  // literal 0 in front makes two digits only for generations 1 to 9.
  std::string LogPath(int generation) const {
    return dir_.Path() + "/QlbLog4711_0" + std::to_string(generation) + ".txt";
  }

  // Declared before the services, so it is destroyed after them: their destructor still writes a
  // closing line into this directory if a log is open.
  TempDir dir_;
  TQlbServices services_{3, TQlbEngine::Default()};
};

// ---------------------------------------------------------------------------
// Construction, ownership and plain access.

TEST(ServicesConstruction, StartsWithTheDocumentedDefaults) {
  TQlbServices services(7, TQlbEngine::Default());
  EXPECT_EQ(services.SessionNumber(), 7);
  EXPECT_EQ(services.SeparatorChar(), ',');
  EXPECT_EQ(services.LanguageDriverName(), "*");
  EXPECT_EQ(services.LogLevel(), 0);
  EXPECT_EQ(services.TransactionState(), 0);
  EXPECT_TRUE(services.ReadSwitch());
  EXPECT_FALSE(services.PrefixMatch());
  EXPECT_FALSE(services.CaseSensitiveNames());
  EXPECT_FALSE(services.CaretSwap());
  EXPECT_EQ(services.CompareFlags(), 0);
  EXPECT_EQ(services.BlobSize(), 512);
  EXPECT_EQ(services.IndexPageSize(), 4096);
  EXPECT_EQ(services.ErrorLevel(), 0);
  EXPECT_EQ(services.ErrorCode(), 0);
  EXPECT_TRUE(services.PrivateDirectory().empty());
  EXPECT_EQ(services.Coder(), nullptr);
  EXPECT_EQ(services.Solver(), nullptr);
  EXPECT_EQ(services.DatabaseFileSystem(), nullptr);
  EXPECT_EQ(services.SideFileSystem(), nullptr);
  EXPECT_EQ(services.OSFileSystem(), nullptr);
}

// The foundation alone has no variable store: the script language makes it.
TEST(ServicesConstruction, VariablesWithoutMakerRaise135) {
  TQlbServices services(1, TQlbEngine::Default());
  try {
    services.Variables();
    // FAIL returns from the test instead of throwing, so it cannot end up in the handler below.
    FAIL() << "no error";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgFreeText);
  }
}

// Two engines in one process: a session's services use the calls of their own
// engine only.
class MarkedExternalCalls : public TExternalCalls {};

TEST(ServicesConstruction, ASessionUsesTheCallsOfItsOwnEngineOnly) {
  // Declared before its sessions because they refer to it, as the address check on Engine() shows,
  // and so it outlives them.
  TQlbEngine own;
  own.Calls().MakeExternalCalls.Install(
      []() -> std::unique_ptr<TExternalCalls> { return std::make_unique<MarkedExternalCalls>(); });
  // This maker yields no coder; it is installed only to show that the default engine's MakeCoder
  // stays empty.
  own.Calls().MakeCoder.Install(
      [](TQlbEngine&, uint16_t) -> std::unique_ptr<TQlbCoder> { return nullptr; });
  TQlbServices ofOwn(1, own);
  TQlbServices ofDefault(2, TQlbEngine::Default());
  EXPECT_EQ(&ofOwn.Engine(), &own);
  EXPECT_EQ(&ofDefault.Engine(), &TQlbEngine::Default());
  // The marker class adds nothing but a type of its own, so the cast succeeds only for a table
  // that came from the installed maker.
  EXPECT_NE(dynamic_cast<MarkedExternalCalls*>(&ofOwn.ExternalCalls()), nullptr);
  EXPECT_EQ(dynamic_cast<MarkedExternalCalls*>(&ofDefault.ExternalCalls()), nullptr);
  EXPECT_EQ(TQlbEngine::Default().Calls().MakeExternalCalls.Get(), nullptr);
  EXPECT_EQ(TQlbEngine::Default().Calls().MakeCoder.Get(), nullptr);
  // Withdrawn, the next session of the engine gets the empty table again.
  own.Calls().MakeExternalCalls.Install(nullptr);
  TQlbServices later(3, own);
  EXPECT_EQ(dynamic_cast<MarkedExternalCalls*>(&later.ExternalCalls()), nullptr);
}

TEST(ServicesConstruction, SessionNameKeepsFortyCharacters) {
  TQlbServices services(1, TQlbEngine::Default());
  services.SetSessionName(std::string(50, 'n'));
  // An overlong name is cut to its first 40 characters, not refused.
  EXPECT_EQ(services.SessionName(), std::string(40, 'n'));
}

TEST(ServicesConstruction, DestructionFreesFileSystemsThenInterpreterThenCompiler) {
  std::vector<std::string> journal;
  std::vector<RecordingSolver::Call> calls;
  {
    // The inner scope ends the services before the journal is compared; the journal and the calls
    // vector lie outside it because the helpers point to them.
    TQlbServices services(1, TQlbEngine::Default());
    services.SetSideFileSystem(std::make_unique<JournalFileSystem>(&journal, "side"));
    services.SetDatabaseFileSystem(std::make_unique<JournalFileSystem>(&journal, "database"));
    services.SetOSFileSystem(std::make_unique<JournalFileSystem>(&journal, "os"));
    services.SetCoder(std::make_unique<JournalCoder>(&journal));
    services.SetSolver(std::make_unique<RecordingSolver>(&calls, &journal));
  }
  // This is neither the order in which the parts were set nor its reverse, so the sequence is
  // fixed by the services and does not depend on their callers.
  EXPECT_EQ(journal, (std::vector<std::string>{"os", "database", "side", "interpreter", "compiler"}));
}

TEST(ServicesConstruction, SettingAFileSystemFreesTheOneItReplaces) {
  std::vector<std::string> journal;
  TQlbServices services(1, TQlbEngine::Default());
  services.SetDatabaseFileSystem(std::make_unique<JournalFileSystem>(&journal, "first"));
  services.SetDatabaseFileSystem(std::make_unique<JournalFileSystem>(&journal, "second"));
  // The replaced object is gone as soon as the setter returns; passing null frees the current one
  // in the same way.
  EXPECT_EQ(journal, std::vector<std::string>{"first"});
  services.SetDatabaseFileSystem(nullptr);
  EXPECT_EQ(journal, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(services.DatabaseFileSystem(), nullptr);
}

TEST(ServicesConstruction, GetFileSystemPicksByDirectory) {
  TQlbServices services(1, TQlbEngine::Default());
  services.SetDatabaseFileSystem(std::make_unique<TvrOSFileSystem>());
  services.SetOSFileSystem(std::make_unique<TvrOSFileSystem>());
  TvrFileSystem* const database = services.DatabaseFileSystem();
  TvrFileSystem* const os = services.OSFileSystem();
  struct Case {
    const char* directory;
    TvrFileSystem* expected;
  };
  // An empty directory or one single separator selects the database's file system. Anything longer
  // goes to the operating system's, even two backslashes, which the literal "\\\\" stands for.
  const Case cases[] = {
      {"", database}, {"\\", database}, {"/", database},   {"C:\\", os},
      {"data", os},   {"data\\", os},   {"/var/db/", os}, {"\\\\", os},
  };
  for (const Case& c : cases) EXPECT_EQ(services.GetFileSystem(c.directory), c.expected) << c.directory;
}

TEST(ServicesConstruction, HighKeyTexts) {
  // The byte text repeats 0xFE. The wide text repeats U+00FE or, with true, U+FFFF. A length of
  // zero or below gives an empty text, not an error.
  EXPECT_EQ(TQlbServices::HighAnsiString(3), "\xFE\xFE\xFE");
  EXPECT_EQ(TQlbServices::HighAnsiString(0), "");
  EXPECT_EQ(TQlbServices::HighAnsiString(-1), "");
  EXPECT_EQ(TQlbServices::HighString(2, false), u"\u00FE\u00FE");
  EXPECT_EQ(TQlbServices::HighString(2, true), u"\uFFFF\uFFFF");
  EXPECT_EQ(TQlbServices::HighString(255, true).size(), 255u);
  EXPECT_EQ(TQlbServices::HighString(-5, true), u"");
}

// ---------------------------------------------------------------------------
// Error state.

TEST_F(ServicesTest, RecordNotFoundIsRecordedButNotLogged) {
  // Level 4 is the highest, so the missing line is due to the error number and not to the level.
  ASSERT_EQ(services_.SetLogLevel(4), 0);
  services_.SetError(19, "");
  // Errors are passed in as positive numbers and kept negated: 19 is read back as -19.
  EXPECT_EQ(services_.ErrorCode(), -19);
  EXPECT_EQ(services_.ErrorLevel(), TQlbServices::kErrorRecorded);
  EXPECT_EQ(services_.GetErrorText(), "Record not found");
  EXPECT_EQ(LogLines(LogPath(1)).size(), 1u);  // only the opening line
}

TEST_F(ServicesTest, ErrorIsLoggedWithItsNumberAndText) {
  ASSERT_EQ(services_.SetLogLevel(2), 0);
  services_.SetError(44, "Integer");
  EXPECT_EQ(services_.ErrorCode(), -44);
  EXPECT_EQ(services_.ErrorDetail(), "Integer");
  EXPECT_EQ(services_.GetErrorText(), "Type mismatch: Integer");
  const std::vector<std::string> lines = LogLines(LogPath(1));
  // The first line is the opening line that SetLogLevel wrote, so the error is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], ServicesLine("2", "Error 44", "Type mismatch: Integer"))) << lines[1];
}

TEST_F(ServicesTest, DamageLogsTheCheckThatFoundItBesideTheUnchangedError) {
  ASSERT_EQ(services_.SetLogLevel(2), 0);
  // Holds the line of this very statement, which is why the expected text below takes its number
  // from the object instead of spelling it out.
  const TvrSourceLocation check = TvrSourceLocation::current();
  services_.SetError(95, "Orders!Name", check);
  EXPECT_EQ(services_.ErrorCode(), -95);
  EXPECT_EQ(services_.GetErrorText(), "Index \"Orders!Name\" is corrupt and must be deleted");
  services_.SetError(44, "Integer", TvrSourceLocation());  // no place: no second line
  const std::vector<std::string> lines = LogLines(LogPath(1));
  // Opening line, error 95, its damage line, then error 44 alone, since an empty location adds
  // nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[1], ServicesLine("2", "Error 95", "Index \"Orders!Name\" is corrupt and must be deleted")))
      << lines[1];
  // Only the file's base name is expected, not its directory. The blank after the number stops a
  // longer number that merely starts with the same digits from matching.
  const std::string place = "found at QlbServicesTest.cpp:" + std::to_string(check.line()) + " ";
  EXPECT_TRUE(std::regex_search(lines[2], ServicesLine("2", "Damage", ".*"))) << lines[2];
  EXPECT_NE(lines[2].find(place), std::string::npos) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], ServicesLine("2", "Error 44", "Type mismatch: Integer"))) << lines[3];
}

TEST_F(ServicesTest, ErrorsAreNotLoggedBelowLevelTwo) {
  ASSERT_EQ(services_.SetLogLevel(1), 0);
  services_.SetError(44, "Integer");
  // At level 1 the log holds just its opening line, because errors are written at level 2.
  EXPECT_EQ(LogLines(LogPath(1)).size(), 1u);
  ASSERT_EQ(services_.SetLogLevel(2), 0);  // already open: only the level changes
  services_.SetError(1, "x.dat");
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], ServicesLine("2", "Error 1", "Cannot open file \"x.dat\""))) << lines[1];
}

TEST_F(ServicesTest, AlreadyRecordedLeavesThePreviousError) {
  services_.SetError(44, "Integer");
  // The number 9999 means that an error is already recorded: the call leaves code and detail as
  // they were, so code that passes a failure upwards does not hide its cause.
  services_.SetError(9999, "other");
  EXPECT_EQ(services_.ErrorCode(), -44);
  EXPECT_EQ(services_.ErrorDetail(), "Integer");
  EXPECT_EQ(services_.ErrorLevel(), TQlbServices::kErrorRecorded);
}

TEST_F(ServicesTest, ClearErrorEmptiesTheState) {
  // Gives level, code, detail, context and position a value first, so that each check below proves
  // a reset.
  services_.SetErrorContext(44, "Integer", false, "a\tb", 3);
  services_.ClearError();
  EXPECT_EQ(services_.ErrorLevel(), 0);
  EXPECT_EQ(services_.ErrorCode(), 0);
  EXPECT_EQ(services_.ErrorDetail(), "");
  EXPECT_EQ(services_.ErrorContext(), "");
  EXPECT_EQ(services_.ErrorPosition(), 0);
  EXPECT_EQ(services_.GetErrorText(), "");
}

TEST_F(ServicesTest, FirstContextWinsUnlessForced) {
  std::vector<RecordingSolver::Call> calls;
  services_.SetSolver(std::make_unique<RecordingSolver>(&calls));

  services_.SetErrorContext(41, "", false, "inner", 5);
  // A context is already present, so this call changes nothing and the solver is not told a second
  // time.
  services_.SetErrorContext(45, "x", false, "outer", 9);
  EXPECT_EQ(services_.ErrorCode(), -41);
  EXPECT_EQ(services_.ErrorContext(), "inner");
  EXPECT_EQ(services_.ErrorPosition(), 5);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Code, 41);

  // With the force flag set, code, detail, context and position are all replaced, and the solver
  // hears of the new error.
  services_.SetErrorContext(45, "x", true, "outer", 9);
  EXPECT_EQ(services_.ErrorCode(), -45);
  EXPECT_EQ(services_.ErrorDetail(), "x");
  EXPECT_EQ(services_.ErrorContext(), "outer");
  EXPECT_EQ(services_.ErrorPosition(), 9);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Code, 45);
  EXPECT_EQ(calls[1].Detail, "x");
}

TEST_F(ServicesTest, ContextAddedToAnErrorRecordedWithoutOne) {
  std::vector<RecordingSolver::Call> calls;
  services_.SetSolver(std::make_unique<RecordingSolver>(&calls));
  services_.SetError(1, "file.dat");
  services_.SetErrorContext(45, "x", false, "source", 2);
  // The inner error stays; the context joins it.
  EXPECT_EQ(services_.ErrorCode(), -1);
  EXPECT_EQ(services_.ErrorDetail(), "file.dat");
  EXPECT_EQ(services_.ErrorContext(), "source");
  // The level moves from kErrorRecorded to kErrorWithContext although code and detail stay those
  // of the first error. The solver is called once over both calls.
  EXPECT_EQ(services_.ErrorLevel(), TQlbServices::kErrorWithContext);
  ASSERT_EQ(calls.size(), 1u);
}

TEST_F(ServicesTest, ContextTabsBecomeBlanksAndTheHandlerGetsAShortDetail) {
  std::vector<RecordingSolver::Call> calls;
  services_.SetSolver(std::make_unique<RecordingSolver>(&calls));
  const std::string longDetail(300, 'd');
  services_.SetErrorContext(44, longDetail, false, "one\ttwo\t\tthree", 4);
  // Each tab becomes one blank, so the two tabs in a row give two blanks and the text keeps its
  // length, which keeps a character position into it valid.
  EXPECT_EQ(services_.ErrorContext(), "one two  three");
  EXPECT_EQ(services_.ErrorDetail(), longDetail);  // the state keeps it whole
  ASSERT_EQ(calls.size(), 1u);
  // The solver receives the first 255 of the 300 characters.
  EXPECT_EQ(calls[0].Detail, std::string(255, 'd'));
}

TEST_F(ServicesTest, ContextWithoutInterpreterIsKept) {
  services_.SetErrorContext(44, "Integer", false, "x := 1", 1);
  // With no solver to call, the context is stored all the same; recording does not depend on one
  // being set.
  EXPECT_EQ(services_.ErrorLevel(), TQlbServices::kErrorWithContext);
  EXPECT_EQ(services_.ErrorCode(), -44);
}

// ---------------------------------------------------------------------------
// Log file.

TEST_F(ServicesTest, LogFileNameCarriesSessionIdAndTwoDigitGeneration) {
  // A directory given without a trailing delimiter gets a backslash; one that already ends in "/"
  // keeps it, as the last check shows.
  EXPECT_EQ(services_.PrivateDirectory(), dir_.Path() + "\\");
  EXPECT_EQ(services_.LogFileName(1), dir_.Path() + "\\QlbLog4711_01.txt");
  EXPECT_EQ(services_.LogFileName(5), dir_.Path() + "\\QlbLog4711_05.txt");
  services_.SetSessionId(-12);
  EXPECT_EQ(services_.LogFileName(3), dir_.Path() + "\\QlbLog-12_03.txt");
  services_.SetLogDirectory(dir_.Path() + "/");  // a delimiter is not doubled
  EXPECT_EQ(services_.PrivateDirectory(), dir_.Path() + "/");
}

TEST_F(ServicesTest, OpeningAboveFourUsesFourAndWritesTheOpeningLine) {
  ASSERT_EQ(services_.SetLogLevel(7), 0);
  // A level above 4 is cut to 4. The opening line itself carries level 1, so it appears at any
  // level that opens the log.
  EXPECT_EQ(services_.LogLevel(), 4);
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], ServicesLine("1", "Services", "Quillbase log file opened"))) << lines[0];
  struct stat st;
  ASSERT_EQ(::stat(LogPath(1).c_str(), &st), 0);
  // Only the owner may read or write the log, since its lines can carry error details from the
  // database.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServicesTest, OpeningRotatesGenerations) {
  for (int g = 1; g <= 5; ++g) WriteDiskFile(LogPath(g), "generation " + std::to_string(g));
  ASSERT_EQ(services_.SetLogLevel(1), 0);
  // Each file moves up by one: 02 now holds "generation 1" and 05 holds "generation 4", while the
  // old fifth is dropped. The moves have to begin at the high end, or moving 1 to 2 would
  // overwrite a file that has yet to move.
  for (int g = 2; g <= 5; ++g) EXPECT_EQ(ReadDiskFile(LogPath(g)), "generation " + std::to_string(g - 1));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/QlbLog4711_06.txt"));
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Quillbase log file opened"), std::string::npos);
}

TEST_F(ServicesTest, OpeningWithAGapMovesOnlyWhatExists) {
  WriteDiskFile(LogPath(1), "one");
  WriteDiskFile(LogPath(3), "three");
  ASSERT_EQ(services_.SetLogLevel(1), 0);
  EXPECT_EQ(ReadDiskFile(LogPath(2)), "one");
  // There was no second generation to move here, so the gap moves along from 2 to 3.
  EXPECT_FALSE(fs::exists(LogPath(3)));
  EXPECT_EQ(ReadDiskFile(LogPath(4)), "three");
}

TEST_F(ServicesTest, ClosingWritesTheClosingLine) {
  ASSERT_EQ(services_.SetLogLevel(3), 0);
  // Zero or any negative level closes an open log and gives 0 when that succeeds.
  EXPECT_EQ(services_.SetLogLevel(-2), 0);
  EXPECT_EQ(services_.LogLevel(), 0);
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], ServicesLine("1", "Services", "Quillbase log file closed"))) << lines[1];
  services_.SetError(44, "Integer");  // nothing goes to a closed log
  EXPECT_EQ(LogLines(LogPath(1)).size(), 2u);
}

TEST_F(ServicesTest, FreeingTheServicesClosesTheLog) {
  {
    // Shares the session id and directory of the fixture's own services, whose log stays closed in
    // this test, so both lines in the file come from this object.
    TQlbServices services(9, TQlbEngine::Default());
    services.SetSessionId(4711);
    services.SetLogDirectory(dir_.Path());
    ASSERT_EQ(services.SetLogLevel(1), 0);
  }
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Quillbase log file closed"), std::string::npos);
}

TEST_F(ServicesTest, LevelZeroOnAClosedLogChangesNothing) {
  EXPECT_EQ(services_.SetLogLevel(0), 0);
  EXPECT_EQ(services_.SetLogLevel(-4), 0);
  EXPECT_EQ(services_.LogLevel(), 0);
  // Closing a log that is not open neither creates a file nor records an error.
  EXPECT_FALSE(fs::exists(LogPath(1)));
  EXPECT_EQ(services_.ErrorCode(), 0);
}

TEST_F(ServicesTest, LevelChangesWhileOpenStayWithinOneToFour) {
  ASSERT_EQ(services_.SetLogLevel(1), 0);
  // Above 4 the level is cut to 4. There is no matching cut at the lower end, because zero and
  // below close the log.
  EXPECT_EQ(services_.SetLogLevel(9), 0);
  EXPECT_EQ(services_.LogLevel(), 4);
  EXPECT_EQ(services_.SetLogLevel(2), 0);
  EXPECT_EQ(services_.LogLevel(), 2);
  EXPECT_EQ(LogLines(LogPath(1)).size(), 1u);  // no second opening line
}

TEST_F(ServicesTest, LogHonoursTheLevel) {
  ASSERT_EQ(services_.SetLogLevel(2), 0);
  // Level 3 is above the current 2, so the call returns without writing.
  services_.Log(3, u"Cache", u"not written");
  services_.Log(2, u"Cache", u"Gr\u00FC\u00DFe");
  services_.Log(1, u"A category longer than twenty", u"m");
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 3u);
  // The text is written in a single-byte code page, with one byte for each umlaut. The literal is
  // split before "e" because that letter would otherwise be read as another hex digit.
  EXPECT_TRUE(std::regex_match(lines[1], ServicesLine("2", "Cache", "Gr\xFC\xDF" "e"))) << lines[1];
  // The category has 29 characters and is written whole, not cut to 20, so no blank is left
  // between it and the level.
  EXPECT_NE(lines[2].find(" 1A category longer than twentym"), std::string::npos) << lines[2];
}

TEST_F(ServicesTest, ShortDateTimeTextIsRightAlignedInTwelve) {
  TQlbFormatSettings settings = CLocaleFormatSettings();
  settings.ShortDateFormat = "d/m";
  settings.LongTimeFormat = "h:nn";
  // Must be in force before the log is opened, since the opening line is already written with
  // these settings.
  const ScopedFormatSettings scoped(settings);
  ASSERT_EQ(services_.SetLogLevel(1), 0);
  const std::vector<std::string> lines = LogLines(LogPath(1));
  ASSERT_EQ(lines.size(), 1u);
  // "d/m h:nn" is 8 to 11 characters: the field of 12 starts with blanks.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^ +\d{1,2}/\d{1,2} \d{1,2}:\d\d 1            Services)"
                                                    "Quillbase log file opened$")))
      << lines[0];
  // Twelve for date and time, two for the level, then 12 blanks because "Services" fills 8 of the
  // 20 columns.
  EXPECT_EQ(lines[0].find("Services"), 12u + 2u + 12u);
}

TEST_F(ServicesTest, LogThatCannotBeCreatedRecordsErrorThree) {
  // This directory does not exist, and opening the log does not create it.
  services_.SetLogDirectory(dir_.Path() + "/missing");
  EXPECT_EQ(services_.SetLogLevel(2), -3);
  EXPECT_EQ(services_.LogLevel(), 0);
  EXPECT_EQ(services_.ErrorCode(), -3);
  // The detail names the file in the engine's form, so the joint before the file name is a
  // backslash.
  EXPECT_EQ(services_.ErrorDetail(), dir_.Path() + "/missing\\QlbLog4711_01.txt");
}

// A failed log write must not escape from the routines that record errors or
// return results. The file-size limit makes every further write fail; it is
// set in a child process so that nothing else of the test run feels it.
TEST_F(ServicesTest, FailedLogWritesNeverEscapeFromErrorRecording) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each failed expectation in the child sets one bit, so the exit status tells them apart. The
    // highest bit, 128, still fits into the eight bits a status carries. SIGXFSZ is ignored
    // because its default action would kill the child before a write could return an error.
    int failures = 0;
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaving through _exit skips destructors and exit handlers, so the child does not tear down
    // the fixture and directory that the parent still uses.
    if (services_.SetLogLevel(4) != 0) ::_exit(100);
    struct stat st;
    if (::stat(LogPath(1).c_str(), &st) != 0) ::_exit(101);
    // The limit equals the present size, which the opening line has filled, so no further byte can
    // be appended.
    const rlimit limit{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(102);
    try {
      // The line for this error cannot be written, but the error state must be set regardless.
      services_.SetError(44, "Integer");
      if (services_.ErrorCode() != -44) failures |= 1;
      services_.SetErrorContext(45, "x", true, "ctx", 1);
      if (services_.ErrorCode() != -45) failures |= 2;
    } catch (...) {
      failures |= 4;
    }
    try {
      services_.Log(1, u"Test", u"line");
      // Reached only if Log returns normally; a direct call is expected to throw EInOutError,
      // unlike the calls that record errors.
      failures |= 8;  // Log itself reports the failure
    } catch (const EInOutError&) {
    }
    // The closing line fails too. The log still counts as closed, with level 0, and the write
    // error -3 replaces the -45 recorded before.
    if (services_.SetLogLevel(0) != -3) failures |= 16;
    if (services_.LogLevel() != 0) failures |= 32;
    if (services_.ErrorCode() != -3) failures |= 64;
    // An opening line that cannot be written leaves the log closed.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(103);
    if (services_.SetLogLevel(2) != -3) failures |= 128;
    if (services_.LogLevel() != 0) failures |= 32;
    ::_exit(failures);
  }
  int status = 0;
  pid_t done = 0;
  // WNOHANG gives 0 while the child runs, so this polls up to 1000 times with pauses of 10
  // milliseconds, about ten seconds. A child that hangs is then killed and reaped instead of
  // blocking the test run.
  for (int waited = 0; waited < 1000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++waited) ::usleep(10000);
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "child did not finish";
  }
  // Rules out death by a signal first, since the exit status has a meaning only after a normal
  // exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without a directory of its own the log goes to the user's private folder,
// never to the process's current directory.
class PrivateFolderTest : public ::testing::Test {
 protected:
  // Points the cache directory into the temporary one, so the tests stay out of the real user's
  // folder. Members are initialized in the order of their declaration, so dir_ must stay ahead of
  // cache_, whose value is built from its path.
  PrivateFolderTest() : cache_("XDG_CACHE_HOME", dir_.Path() + "/cache") {}
  std::string Folder() const { return dir_.Path() + "/cache/quillbase"; }

  TempDir dir_;
  ScopedEnv cache_;
};

TEST_F(PrivateFolderTest, LogWithoutDirectoryGoesToThePrivateFolder) {
  TQlbServices services(1, TQlbEngine::Default());
  services.SetSessionId(77);
  ASSERT_EQ(services.SetLogLevel(1), 0);
  // The folder did not exist before; opening the log created it.
  EXPECT_TRUE(fs::exists(Folder() + "/QlbLog77_01.txt"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "QlbLog77_01.txt"));
  // Returned in the engine's form, with backslashes and a trailing delimiter.
  EXPECT_EQ(services.PrivateDirectory(), EnginePath(Folder() + "/"));
  struct stat st;
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  // The folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrivateFolderTest, EmptyLogDirectorySelectsThePrivateFolder) {
  TQlbServices services(1, TQlbEngine::Default());
  services.SetLogDirectory("");
  // An empty name does not mean the current directory. The folder comes into being without a log
  // having been opened.
  EXPECT_EQ(services.PrivateDirectory(), EnginePath(Folder() + "/"));
  EXPECT_TRUE(fs::is_directory(Folder()));
}

TEST_F(PrivateFolderTest, PrivateFolderThatIsALinkIsRefused) {
  fs::create_directories(dir_.Path() + "/cache");
  fs::create_directory(dir_.Path() + "/elsewhere");
  // The link must be in place before the services look for the folder. Following it would put the
  // log into a directory chosen by whoever made the link.
  fs::create_directory_symlink(dir_.Path() + "/elsewhere", Folder());
  TQlbServices services(1, TQlbEngine::Default());
  services.SetSessionId(77);
  EXPECT_EQ(services.SetLogLevel(1), -3);
  EXPECT_EQ(services.LogLevel(), 0);
  EXPECT_EQ(services.ErrorCode(), -3);
  // Nothing was written through the link, so the refusal came before any file was created.
  EXPECT_TRUE(fs::is_empty(dir_.Path() + "/elsewhere"));
}

// ---------------------------------------------------------------------------
// Language drivers: the collation is built in.

TEST(ServicesDrivers, BuiltInNamesAreAcceptedAndOthersRefused) {
  TempDir dir;
  TQlbServices services(1, TQlbEngine::Default());
  services.SetDatabaseLocation(dir.Path());
  // A library beside the database is never loaded.
  WriteDiskFile(dir.Path() + "/QlbLDr60.GER", "\x7f" "ELF");

  // Both "*" and the empty name are accepted, and each becomes current in the spelling given.
  EXPECT_EQ(services.LoadLanguageDriver("*"), 0);
  EXPECT_EQ(services.LanguageDriverName(), "*");
  EXPECT_EQ(services.LoadLanguageDriver(""), 0);  // the empty name becomes current
  EXPECT_EQ(services.LanguageDriverName(), "");
  // With "" current, a table created with "*" still opens.
  EXPECT_EQ(services.SetLanguageDriver("*"), 0);
  EXPECT_EQ(services.LanguageDriverName(), "*");
  EXPECT_EQ(services.SetLanguageDriver(""), 0);
  EXPECT_EQ(services.LanguageDriverName(), "");
  EXPECT_EQ(services.CheckLanguageDriver("*"), 0);

  // A refused name gives -138 and leaves the current one in place, which is still empty here.
  EXPECT_EQ(services.SetLanguageDriver("GER"), -138);
  EXPECT_EQ(services.LanguageDriverName(), "");
  EXPECT_EQ(services.CheckLanguageDriver("GER"), -138);
  // A name with path parts is refused just like an unknown one and does not lead to a file.
  EXPECT_EQ(services.LoadLanguageDriver("../../lib/evil"), -138);

  services.UnloadLanguageDriver();
  // Unloading goes back to the default "*" and not to the empty name that was current before.
  EXPECT_EQ(services.LanguageDriverName(), "*");
}

TEST(ServicesDrivers, ComparisonsUseTheFoldingCollation) {
  TQlbServices services(1, TQlbEngine::Default());
  const uint8_t kCase = TQlbServices::kCompareCase;
  const uint8_t kStar = TQlbServices::kCompareTrailingWildcard;
  // The sharp s folds to "ss", so texts of different length can be equal. Without flags case is
  // ignored too; kCompareCase makes it count, as the next check shows.
  EXPECT_EQ(services.CompareShortStrings("Stra\xDF" "e", "STRASSE", 0), 0);
  EXPECT_EQ(services.CompareShortStrings("a", "A", kCase), 1);
  // With the flag, a trailing "*" matches any rest. Without it the star is an ordinary character
  // that sorts before "c", so the result is 1.
  EXPECT_EQ(services.CompareShortStrings("abc", "ab*", kStar), 0);
  EXPECT_EQ(services.CompareShortStrings("abc", "ab*", 0), 1);
  const char first[] = "apfelZ";
  const char second[] = "\xC4pfel";
  // The lengths stop the comparison after 5 characters, leaving out the "Z". A plain letter sorts
  // before its accented form when the rest is equal, hence -1.
  EXPECT_EQ(services.CompareAnsiBuffers(first, second, 5, 5, 0), -1);
  EXPECT_EQ(services.CompareWide(u"M\u00FCller", u"m\u00FCller", 0), 0);
  EXPECT_EQ(services.CompareWide(u"e", u"\u00E9", 0), -1);
  const std::u16string a = u"abcX", b = u"ABd";
  // Three characters compare "abc" with "ABd", where c comes before d; two characters leave only
  // the equal "ab".
  EXPECT_EQ(services.CompareWideBuffers(a.data(), b.data(), 3, 3, 0), -1);
  EXPECT_EQ(services.CompareWideBuffers(a.data(), b.data(), 2, 2, 0), 0);
}

// ---------------------------------------------------------------------------
// Log-line writer of the page cache.

class LogLineTest : public ::testing::Test {
 protected:
  LogLineTest() {
    path_ = dir_.Path() + "/cache.log";
    target_.Handle = platform::CreateLogFile(path_);
  }
  // The target only carries the handle, so the fixture that opened the file has to close it.
  ~LogLineTest() override { platform::FileClose(target_.Handle); }

  TempDir dir_;
  std::string path_;
  TQlbLogTarget target_;
};

TEST_F(LogLineTest, StyleZeroLayoutAndLevelNames) {
  target_.Style = 0;
  target_.Threshold = 4;
  // Indexed by level: 1 and 2 have names, the others three blanks, which keeps the columns that
  // follow aligned.
  const char* const names[] = {"   ", "ERR", "War", "   ", "   "};
  for (int16_t level = 0; level <= 4; ++level) {
    EXPECT_TRUE(WriteLogLine(target_, level, u"Cache", u"page %d of %s", {level, u"orders.dat"}));
  }
  const std::vector<std::string> lines = LogLines(path_);
  ASSERT_EQ(lines.size(), 5u);
  for (int level = 0; level <= 4; ++level) {
    // This style gives the time to the millisecond and leaves out the category, although one is
    // passed.
    const std::regex layout(std::string("^") + names[level] +
                            R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} page )" + std::to_string(level) +
                            " of orders\\.dat$");
    EXPECT_TRUE(std::regex_match(lines[static_cast<size_t>(level)], layout)) << lines[static_cast<size_t>(level)];
  }
}

TEST_F(LogLineTest, StyleOneLayout) {
  target_.Style = 1;
  target_.Threshold = 2;
  EXPECT_TRUE(WriteLogLine(target_, 2, u"Page cache", u"flushed %d pages", {12}));
  const std::vector<std::string> lines = LogLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  // Here the fields are separated by semicolons and not padded, and the date and time follow the
  // process's format settings.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kDefaultDateTime + ";2;Page cache;flushed 12 pages$")))
      << lines[0];
}

TEST_F(LogLineTest, NothingAboveTheThresholdOrInAnUnknownStyle) {
  target_.Style = 0;
  target_.Threshold = 1;
  // A line that is held back still returns true: false is kept for a write that failed.
  EXPECT_TRUE(WriteLogLine(target_, 2, u"Cache", u"warning"));
  target_.Style = 2;
  EXPECT_TRUE(WriteLogLine(target_, 0, u"Cache", u"unknown style"));
  EXPECT_EQ(ReadDiskFile(path_), "");
}

TEST_F(LogLineTest, WritesAtTheCurrentPositionInAnsi) {
  // Moves the file position behind these 6 bytes. The new line has to follow them, as writing from
  // the start of the file would overwrite "head".
  ASSERT_TRUE(platform::FileWriteAtPosition(target_.Handle, "head\r\n", 6));
  target_.Style = 1;
  target_.Threshold = 4;
  EXPECT_TRUE(WriteLogLine(target_, 1, u"K\u00E4se", u"%s", {u"\u20AC 5"}));
  const std::vector<std::string> lines = LogLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "head");
  // The euro sign becomes byte 0x80 and the umlaut 0xE4, as in Windows code page 1252.
  EXPECT_NE(lines[1].find(";1;K\xE4se;\x80 5"), std::string::npos) << lines[1];
}

TEST_F(LogLineTest, PatternsAreFilledLikeTheFormatRoutine) {
  target_.Style = 1;
  target_.Threshold = 0;
  struct Case {
    std::u16string pattern;
    std::vector<TQlbLogArg> args;
    std::string expected;
  };
  // A precision pads a number with zeros and does not count the sign, so -7 with %.3d gives -007,
  // while for a text it cuts. Hexadecimal digits come out in upper case, and %f alone gives two
  // decimals. Halves round away from zero: 2.25 becomes 2.3 and -0.125 becomes -0.13.
  const Case cases[] = {
      {u"100%%", {}, "100%"},
      {u"%d|%5d|%-5d|%.3d", {int32_t{-7}, int32_t{42}, int32_t{42}, int32_t{-7}}, "-7|   42|42   |-007"},
      {u"%u", {int32_t{-1}}, "4294967295"},
      {u"%x|%.4X", {int32_t{255}, int64_t{0xAB}}, "FF|00AB"},
      {u"%d", {int64_t{1} << 40}, "1099511627776"},
      {u"%f|%.1f|%.0f|%.2f", {1.5, 2.25, 3.7, -0.125}, "1.50|2.3|4|-0.13"},
      {u"[%s][%6s][%-6s][%.2s]", {u"ab", u"ab", u"ab", u"abc"}, "[ab][    ab][ab    ][ab]"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::ftruncate(target_.Handle, 0), 0);
    // Truncating does not move the file position, and the writer starts there; without the seek,
    // the next line would follow a gap of zero bytes.
    ASSERT_EQ(::lseek(target_.Handle, 0, SEEK_SET), 0);
    // The writer takes an initializer list; spell out up to four arguments.
    const auto& a = c.args;
    switch (a.size()) {
      case 0: WriteLogLine(target_, 0, u"F", c.pattern); break;
      case 1: WriteLogLine(target_, 0, u"F", c.pattern, {a[0]}); break;
      case 2: WriteLogLine(target_, 0, u"F", c.pattern, {a[0], a[1]}); break;
      case 3: WriteLogLine(target_, 0, u"F", c.pattern, {a[0], a[1], a[2]}); break;
      default: WriteLogLine(target_, 0, u"F", c.pattern, {a[0], a[1], a[2], a[3]}); break;
    }
    const std::vector<std::string> lines = LogLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    const size_t start = lines[0].find(";0;F;");
    ASSERT_NE(start, std::string::npos);
    // The 5 skips ";0;F;" itself, leaving just the filled pattern.
    EXPECT_EQ(lines[0].substr(start + 5), c.expected);
  }
}

TEST_F(LogLineTest, PatternThatDoesNotFitItsArgumentsIsAConversionError) {
  target_.Style = 0;
  target_.Threshold = 0;
  EXPECT_THROW(WriteLogLine(target_, 0, u"C", u"%d"), EConvertError);             // missing argument
  EXPECT_THROW(WriteLogLine(target_, 0, u"C", u"%d", {u"text"}), EConvertError);  // wrong kind
  EXPECT_THROW(WriteLogLine(target_, 0, u"C", u"%s", {int32_t{1}}), EConvertError);
  EXPECT_THROW(WriteLogLine(target_, 0, u"C", u"%q", {int32_t{1}}), EConvertError);
  EXPECT_THROW(WriteLogLine(target_, 0, u"C", u"trailing %"), EConvertError);
  // The conversion errors arise before anything is written, so a bad pattern leaves no partial
  // line behind.
  EXPECT_EQ(ReadDiskFile(path_), "");
}

TEST_F(LogLineTest, FailedWriteIsReported) {
  TQlbLogTarget closed;
  closed.Style = 0;
  // Level 1 lies within this threshold, so the write is really attempted on a target that was
  // given no open file. The failure comes back as false, not as an exception.
  closed.Threshold = 4;
  EXPECT_FALSE(WriteLogLine(closed, 1, u"C", u"m"));
}

}  // namespace
}  // namespace qlb
