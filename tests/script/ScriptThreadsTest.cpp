// Scripts of several sessions and engines: text files opened, written, read
// and closed, and the process's memory text, from several threads at once,
// each thread with a session of its own; and a text-file handle one session
// or engine opened, used by another.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbStream.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbText.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::TableColumn;

constexpr int kThreads = 6;
constexpr std::u16string_view kMemLine = u"abcdefghijklmnopqrstuvwxyz0123456789";

// What one run of a script gave: its error (0, or a positive engine error,
// or a compile error negated) and its value as text.
struct TScriptRun {
  int16_t Error = 0;
  std::string Value;
};

// A session of the engine over a directory database of its own with a table
// Items, whose scripts run through its solver.
class TScriptSession {
 public:
  explicit TScriptSession(TQlbEngine& engine) : engine_(engine) {
    std::unique_ptr<TQlbSession> owned = std::make_unique<TQlbLocalSession>(engine_);
    number_ = engine_.Sessions().Add(owned);
    session_ = FindLocalSession(engine_, number_);
    EXPECT_NE(session_, nullptr);
    if (session_ == nullptr) return;
    EXPECT_EQ(session_->Connect(static_cast<uint16_t>(number_)), 0);
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory));
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Items",
                                                      testing::ColumnInfos({{"Name", kColumnString, 20}})),
              0);
    items_ = session_->OpenTableByName(u"Items", u"", 15, false, false);
    EXPECT_GT(items_, 0);
  }
  ~TScriptSession() { engine_.Sessions().Remove(number_); }
  TScriptSession(const TScriptSession&) = delete;
  TScriptSession& operator=(const TScriptSession&) = delete;

  TScriptRun Run(std::u16string_view source) {
    TScriptRun run;
    TQlbServices& services = *session_->Services();
    std::string code;
    TQlbRelationSet used{};
    const TQlbResult compiled =
        services.Coder()->CompileCondition(0, static_cast<uint16_t>(items_), code, used, source);
    if (compiled != 0) {
      run.Error = static_cast<int16_t>(compiled);
      return run;
    }
    auto& solver = dynamic_cast<TQlbCoreSolver&>(*services.Solver());
    TQlbVariant value;
    uint16_t level = 0;
    int32_t position = 1;
    solver.FullEvaluation = true;
    run.Error = solver.Execute(static_cast<uint16_t>(items_), code, position, kFullEvaluationMode, value, level, 0);
    run.Value = QlbVarToText(value);
    return run;
  }

  std::string Folder() const { return dir_.Path(); }

 private:
  TQlbEngine& engine_;
  testing::TempDir dir_;
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
  int16_t items_ = 0;
};

std::u16string Quoted(const std::string& text) { return u"'" + AnsiToWide(text) + u"'"; }

class ScriptThreadsTest : public ::testing::Test {
 protected:
  TScriptModuleUse module_;
  testing::ShortLockWaits waits_;
};

// Each thread writes its own file, reads it back and closes it, round after
// round, and writes lines into the memory text all the others write too.
TEST_F(ScriptThreadsTest, TextFilesAndTheMemoryTextOfEveryThread) {
  constexpr int kRounds = 60;
  constexpr int kMemLines = 400;
  std::vector<std::unique_ptr<TScriptSession>> sessions;
  for (int i = 0; i < kThreads; ++i) sessions.push_back(std::make_unique<TScriptSession>(TQlbEngine::Default()));
  MemTextRewrite();

  // The steps of a round; "H" stands for the handle the last open gave.
  struct TStep {
    std::string Source;
    bool Opens = false;      // the value is a handle above 0
    std::string Value;       // else the value expected ("" for any)
  };
  std::vector<std::vector<std::string>> findings(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      TScriptSession& session = *sessions[static_cast<size_t>(i)];
      std::vector<std::string>& found = findings[static_cast<size_t>(i)];
      const std::string file = session.Folder() + "/out" + std::to_string(i) + ".txt";
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      int memWritten = 0;
      for (int round = 0; round < kRounds; ++round) {
        const std::string line = "thread " + std::to_string(i) + " round " + std::to_string(round);
        const std::vector<TStep> steps = {
            {"Rewrite(" + WideToAnsi(Quoted(file)) + ")", true, ""},
            {"Writeln(H, '" + line + "')", false, ""},
            {"Write(H, 'tail')", false, ""},
            {"Close(H)", false, "0"},
            {"Reset(" + WideToAnsi(Quoted(file)) + ")", true, ""},
            {"ReadLn(H)", false, line},
            {"ReadLn(H)", false, "tail"},
            {"EoT(H)", false, "1"},
            {"Close(H)", false, "0"},
        };
        std::string handle = "0";
        for (const TStep& step : steps) {
          std::string source = step.Source;
          if (const size_t at = source.find("(H"); at != std::string::npos) source.replace(at + 1, 1, handle);
          const TScriptRun run = session.Run(AnsiToWide(source));
          if (run.Error != 0) {
            found.push_back(source + ": error " + std::to_string(run.Error));
          } else if (step.Opens) {
            if (std::stoll(run.Value) <= 0) found.push_back(source + ": handle " + run.Value);
            handle = run.Value;
          } else if (!step.Value.empty() && run.Value != step.Value) {
            found.push_back(source + ": " + run.Value);
          }
        }
        for (int k = 0; k < kMemLines / kRounds + 1 && memWritten < kMemLines; ++k, ++memWritten) {
          const TScriptRun run = session.Run(u"Writeln(255, '" + std::u16string(kMemLine) + u"')");
          if (run.Error != 0) found.push_back("memory text: error " + std::to_string(run.Error));
        }
        if (found.size() > 10) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    for (const std::string& line : findings[static_cast<size_t>(i)]) ADD_FAILURE() << "thread " << i << ": " << line;
  }
  // Every line whole: none cut into by another thread's.
  EXPECT_EQ(MemTextLength(), kThreads * kMemLines * static_cast<int32_t>(kMemLine.size() + 2));
  MemTextClose();
  int32_t lines = 0;
  std::u16string line;
  while (MemTextReadLn(line, 1000) == 0) {
    ++lines;
    if (line != kMemLine) ADD_FAILURE() << "line " << lines << ": " << WideToAnsi(line);
  }
  EXPECT_EQ(lines, kThreads * kMemLines);
  MemTextRewrite();
}

// A handle is its opener's alone: another session of the engine, or a
// session of another engine, is refused with error 37 (as for a handle not
// open) and leaves the file to its opener; each gets handles of its own.
TEST_F(ScriptThreadsTest, AnotherSessionsOrEnginesTextHandleIsRefused) {
  TQlbEngine second;
  InstallScriptServices(second);
  TScriptSession a(TQlbEngine::Default());
  TScriptSession sameEngine(TQlbEngine::Default());
  TScriptSession otherEngine(second);
  const std::string file = a.Folder() + "/a.txt";
  const TScriptRun opened = a.Run(u"Rewrite(" + Quoted(file) + u")");
  ASSERT_EQ(opened.Error, 0);
  const std::u16string h = AnsiToWide(opened.Value);
  ASSERT_GT(std::stoll(opened.Value), 0);

  struct TCase {
    const char* Who;
    TScriptSession& Session;
    std::u16string Source;
  };
  const std::vector<TCase> cases = {
      {"engine B", otherEngine, u"Close(" + h + u")"},
      {"engine B", otherEngine, u"Writeln(" + h + u", 'not mine')"},
      {"engine B", otherEngine, u"Write(" + h + u", 'not mine')"},
      {"engine B", otherEngine, u"ReadLn(" + h + u")"},
      {"engine B", otherEngine, u"EoT(" + h + u")"},
      {"session 2", sameEngine, u"Close(" + h + u")"},
      {"session 2", sameEngine, u"Writeln(" + h + u", 'not mine')"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Session.Run(c.Source).Error, kMsgFileNotFoundOrDenied) << c.Who << ": " << WideToAnsi(c.Source);
  }
  // The others' own files take other handles.
  for (TScriptSession* other : {&sameEngine, &otherEngine}) {
    const TScriptRun own = other->Run(u"Rewrite(" + Quoted(other->Folder() + "/own.txt") + u")");
    ASSERT_EQ(own.Error, 0);
    EXPECT_NE(own.Value, opened.Value);
    EXPECT_EQ(other->Run(u"Close(" + AnsiToWide(own.Value) + u")").Error, 0);
  }
  // The opener's file is still open and whole.
  EXPECT_EQ(a.Run(u"Writeln(" + h + u", 'mine')").Error, 0);
  EXPECT_EQ(a.Run(u"Close(" + h + u")").Error, 0);
  const TScriptRun reread = a.Run(u"Reset(" + Quoted(file) + u")");
  ASSERT_EQ(reread.Error, 0);
  EXPECT_EQ(a.Run(u"ReadLn(" + AnsiToWide(reread.Value) + u")").Value, "mine");
  EXPECT_EQ(a.Run(u"EoT(" + AnsiToWide(reread.Value) + u")").Value, "1");
  EXPECT_EQ(a.Run(u"Close(" + AnsiToWide(reread.Value) + u")").Error, 0);
  EXPECT_EQ(FreeScriptTextHandles(), kTextSlotCount);
}

}  // namespace
}  // namespace qlb
