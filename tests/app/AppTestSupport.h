// Helpers of the program's tests: a folder the test cannot write into (for
// the superuser too), and doubles of the platform seams.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/platform/Seams.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix::testing {

// The engine modules a store needs and a temporary folder, in the order they
// must go: a fixture of the program's windows derives from it first.
struct TStoreModules {
  qlb::TScriptModuleUse script_;
  qlb::TSqlModuleUse sql_;
  qlb::QlbEng::TEngineApiUse api_;
  qlb::testing::TempDir dir_;
};

// The whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The lines of a text whose every line ends in CR LF.
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(start, text.size()) << "a line without CR LF";
  return lines;
}

// Runs the body with `folder` read-only and expects it to return no findings
// (the empty text). Permission bits do not bind the superuser, so as root the
// body runs in a child that sees a read-only bind mount of the folder.
inline void WithReadOnlyFolder(const std::string& folder, const std::function<std::string()>& body) {
  if (::geteuid() != 0) {
    ::chmod(folder.c_str(), 0555);
    const std::string findings = body();
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(findings, "");
    return;
  }
  const auto mountReadOnly = [&] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  };
  const qlb::testing::TChildFindings run = qlb::testing::RunChildForFindings(mountReadOnly, body);
  ASSERT_TRUE(run.Exited) << "child died by signal " << run.Signal;
  if (run.Skipped) GTEST_SKIP() << "no read-only bind mount in a private namespace";
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Findings, "");
}

// Answers message boxes from a script (Ok when it runs dry) and records them.
class TScriptedMessageBoxes final : public IMessageBoxes {
 public:
  struct TShown {
    TMsgKind Kind;
    QString Caption;
    QString Text;
    TMsgButtons Buttons;
  };
  std::deque<TMsgAnswer> Answers;
  std::vector<TShown> Shown;

  TMsgAnswer Show(QWidget*, TMsgKind kind, const QString& caption, const QString& text,
                  TMsgButtons buttons) override {
    Shown.push_back({kind, caption, text, buttons});
    if (Answers.empty()) return TMsgAnswer::Ok;
    const TMsgAnswer answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
};

// "Shows" a dialog by running the test's hand on it (fill fields, press a
// button) and returns the result the dialog was left with (Rejected when the
// hand did not close it).
class TScriptedModalWindows final : public IModalWindows {
 public:
  std::function<void(QDialog&)> Hand;
  std::vector<QString> Opened;  // object names, in order

  int ShowModal(QDialog& dialog) override {
    Opened.push_back(dialog.objectName());
    dialog.setResult(QDialog::Rejected);
    if (Hand) Hand(dialog);
    return dialog.result();
  }
};

class TFixedClock final : public IClock {
 public:
  explicit TFixedClock(qlb::TDateTime now) : Time(now) {}
  qlb::TDateTime Time;
  qlb::TDateTime Now() override { return Time; }
};

// A window fixture's seams: the clock stopped at `now`, modal windows shown
// by the test's hand and message boxes answered from a script, each
// installed while the fixture lives.
class TScriptedSeams {
 protected:
  explicit TScriptedSeams(qlb::TDateTime now) : clock_(now) {}

  TFixedClock clock_;
  TClockOverride clockOverride_{clock_};
  TScriptedModalWindows windows_;
  TModalWindowsOverride windowsOverride_{windows_};
  TScriptedMessageBoxes boxes_;
  TMessageBoxesOverride boxesOverride_{boxes_};
};

}  // namespace kestrix::testing
