// A main window on a real local session in a fresh program folder, with its
// message boxes and modal windows answered by the test: the fixture of the
// backup, restore and archive tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMain.h"
#include "app/platform/FormatSettings.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix::testing {

inline std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

class TMainWindowFixture : public ::testing::Test, protected TStoreModules {
 protected:
  // 2026-12-14 10:30:15 as days since 1899-12-30.
  static constexpr qlb::TDateTime kNoon = 46370.0 + (10 * 3600 + 30 * 60 + 15) / 86400.0;

  std::filesystem::path Home() const { return std::filesystem::path(dir_.Path()) / "home"; }
  std::filesystem::path StoreFile() const { return Home() / "db" / "Kestrix.qlbd"; }
  std::filesystem::path BackupFile() const { return Home() / "db" / "backup" / "Kestrix.qlbd"; }
  std::unique_ptr<TFormMain> Start() { return std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR); }
  // The error log's lines (CR LF ended).
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = ReadBytes(Home() / "logs" / kErrorLogName);
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // The store's bytes with the store closed (each open and close of the
  // session stamps its tables' times into the file).
  std::string ClosedStoreBytes(TFormMain& form) {
    form.Store().Close();
    return ReadBytes(StoreFile());
  }

  TFixedClock clock_{kNoon};
  TClockOverride clockOverride_{clock_};
  // Answers through boxes_; OnShow runs first (a test reads the files as
  // they are when the program reports).
  class THookedBoxes final : public IMessageBoxes {
   public:
    explicit THookedBoxes(TScriptedMessageBoxes& boxes) : boxes_(boxes) {}
    std::function<void(TMsgKind kind, const QString& text)> OnShow;
    TMsgAnswer Show(QWidget* parent, TMsgKind kind, const QString& caption, const QString& text,
                    TMsgButtons buttons) override {
      if (OnShow) OnShow(kind, text);
      return boxes_.Show(parent, kind, caption, text, buttons);
    }

   private:
    TScriptedMessageBoxes& boxes_;
  };

  TScriptedMessageBoxes boxes_;
  THookedBoxes hookedBoxes_{boxes_};
  TMessageBoxesOverride boxesOverride_{hookedBoxes_};
  TScriptedModalWindows windows_;
  TModalWindowsOverride windowsOverride_{windows_};
};

}  // namespace kestrix::testing
