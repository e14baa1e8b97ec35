// Backup, restore, export and a report saved as PDF killed midway (a real
// child process, killed at each write of the copy): the next start removes
// the partial files they left beside their targets and says which work did
// not happen, in its box, the status bar and the error log; the store, the
// old backup and the target stay whole.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QFileDialog>

#include "ArchiveTestSupport.h"
#include "CrashTestSupport.h"
#include "ProcessTestSupport.h"
#include "app/ExportDialog.h"
#include "app/ReportExplorer.h"
#include "app/StoreBackup.h"
#include "app/platform/CodePage.h"
#include "app/platform/SafeFile.h"
#include "app/platform/UnfinishedWork.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;

enum class TWork { Backup, Restore, Export, ReportPdf };

class UnfinishedWorkTest : public testing::TMainWindowFixture {
 protected:
  fs::path ExportFile() const { return Home() / "exp" / "orders.xlsx"; }
  fs::path PdfFile() const { return Home() / "exp" / "order list.pdf"; }
  fs::path Target(TWork work) const {
    switch (work) {
      case TWork::Backup: return BackupFile();
      case TWork::Restore: return StoreFile();
      case TWork::Export: return ExportFile();
      case TWork::ReportPdf: return PdfFile();
    }
    return {};
  }
  // The partial files beside the target.
  std::vector<fs::path> Leftovers(TWork work) const {
    std::vector<fs::path> found;
    const fs::path target = Target(work);
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      if (entry.path().filename().string().starts_with("." + target.stem().string() + ".")) found.push_back(entry.path());
    }
    return found;
  }
  // Runs the work as the merchant does, in the window's commands.
  void Run(TFormMain& form, TWork work) {
    switch (work) {
      case TWork::Backup: form.Command("&Backup now")->trigger(); break;
      case TWork::Restore:
        boxes_.Answers = {TMsgAnswer::Ok};
        form.Command("&Restore last backup")->trigger();
        break;
      case TWork::Export:
        windows_.Hand = [this](QDialog& dialog) {
          dynamic_cast<TExportDialog&>(dialog).SetOptions({TExportKind::Spreadsheet, ExportFile().string()});
          dialog.accept();
        };
        form.Command("Export orders")->trigger();
        break;
      case TWork::ReportPdf:
        windows_.Hand = [this](QDialog& dialog) {
          if (dialog.objectName() == "ppReportExplorer1") {
            auto& explorer = dynamic_cast<TReportExplorer&>(dialog);
            ASSERT_TRUE(explorer.SelectReport("Order list"));
            explorer.SavePdfSelected();
          } else if (dialog.objectName() == "SavePdfDialog") {
            dynamic_cast<QFileDialog&>(dialog).selectFile(QString::fromStdString(PdfFile().string()));
            dialog.done(QDialog::Accepted);
          }
        };
        form.Command("&Open reports")->trigger();
        break;
    }
  }
};

TEST_F(UnfinishedWorkTest, KilledFileWorkLeavesNothingAndTheNextStartSaysWhatDidNotHappen) {
  struct TCase {
    TWork Work;
    const char* Said;  // the start's word on it
  };
  const TCase cases[] = {
      {TWork::Backup, "the backup to "},
      {TWork::Restore, "the restore of the order store "},
      {TWork::Export, "the export to "},
      {TWork::ReportPdf, "the report "},
  };
  {
    // A store, its backup and an export to replace.
    auto form = Start();
    form->Command("&Backup now")->trigger();
    form->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (5, 'shop')");
    fs::create_directories(ExportFile().parent_path());
    Run(*form, TWork::Export);
    Run(*form, TWork::ReportPdf);
    form->close();
  }
  ASSERT_TRUE(fs::exists(ExportFile()));
  ASSERT_TRUE(fs::exists(PdfFile()));
  for (const TCase& c : cases) {
    // Every 64 KiB write of the copy, its first and its last byte (a spread
    // of them in the instrumented builds); the export's writer dies once its
    // file is whole (no write of the export's options or other small files
    // comes to the count).
    const bool byName = c.Work == TWork::Export || c.Work == TWork::ReportPdf;
    std::vector<uint64_t> points;
    if (byName) {
      points.push_back(uint64_t{1} << 40);
    } else {
      const uint64_t size = fs::file_size(c.Work == TWork::Backup ? StoreFile() : BackupFile());
      std::vector<uint64_t> every = {0};
      for (uint64_t at = 65536; at < size; at += 65536) every.push_back(at);
      every.push_back(size - 1);
      for (const int64_t k : qlb::crash::CutPoints(static_cast<int64_t>(every.size()))) {
        points.push_back(every[static_cast<size_t>(k - 1)]);
      }
    }
    for (const uint64_t at : points) {
      SCOPED_TRACE(std::string(c.Said) + "... killed after " + std::to_string(at) + " bytes");
      const std::string store = ReadBytes(StoreFile());
      const std::string backup = ReadBytes(BackupFile());
      const std::string exported = ReadBytes(ExportFile());
      const std::string pdf = ReadBytes(PdfFile());
      const qlb::testing::TChildFindings child = qlb::testing::RunChildForFindings([] { return true; }, [&] {
        auto form = Start();
        TSafeFileFault death(at, [] { ::raise(SIGKILL); });
        Run(*form, c.Work);
        return std::string("not killed");
      });
      ASSERT_FALSE(child.Exited) << child.Findings;
      ASSERT_EQ(child.Signal, SIGKILL);
      ASSERT_EQ(Leftovers(c.Work).size(), 1u);
      EXPECT_EQ(ReadBytes(StoreFile()), store);
      EXPECT_EQ(ReadBytes(BackupFile()), backup);
      EXPECT_EQ(ReadBytes(ExportFile()), exported);
      EXPECT_EQ(ReadBytes(PdfFile()), pdf);

      boxes_.Shown.clear();
      auto form = Start();
      EXPECT_TRUE(Leftovers(c.Work).empty());
      ASSERT_TRUE(form->UnfinishedWorkFound());
      form->ReportUnclosedSession();
      ASSERT_EQ(boxes_.Shown.size(), 1u);
      const QString text = boxes_.Shown[0].Text;
      EXPECT_TRUE(text.contains(QString("Work that did not finish, to be done again:\n- ") + c.Said))
          << text.toStdString();
      EXPECT_TRUE(text.contains(AnsiToQString(Target(c.Work).string()))) << text.toStdString();
      EXPECT_TRUE(form->StatusText().contains(QString("Not done: ") + c.Said)) << form->StatusText().toStdString();
      EXPECT_NE(LogLines().back().find(c.Said), std::string::npos);
      EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
      form->close();
      form.reset();
      // Said once: the start after that has nothing to tell.
      EXPECT_FALSE(Start()->UnfinishedWorkFound());
    }
  }
}

// Work that ends, done or failed, leaves no mark: a write refused midway is
// reported then and there, not again at the next start.
TEST_F(UnfinishedWorkTest, WorkThatEndsEitherWayLeavesNoMark) {
  auto form = Start();
  fs::create_directories(ExportFile().parent_path());
  for (const TWork work : {TWork::Backup, TWork::Restore, TWork::Export, TWork::ReportPdf}) {
    Run(*form, work);
    bool marked = false;
    {
      TSafeFileFault refused(0, [&] { marked = !fs::is_empty(Home() / "tmp"); });
      Run(*form, work);
    }
    EXPECT_TRUE(marked);
    EXPECT_TRUE(Leftovers(work).empty());
  }
  form->close();
  form.reset();
  EXPECT_FALSE(Start()->UnfinishedWorkFound());
}

TEST(UnfinishedWorkNameTest, OnlyTheSafeWritersFreshNamesOfTheTargetAreItsLeftovers) {
  const fs::path target = "/x/orders.xlsx";
  struct TCase {
    const char* Name;
    bool Fresh;
  };
  const TCase cases[] = {
      {".orders.a1B2c3.xlsx", true}, {".orders.a1B2c.xlsx", false}, {".orders.a1B2c3d.xlsx", false},
      {".orders.a1-2c3.xlsx", false}, {"orders.a1B2c3.xlsx", false}, {".orders.a1B2c3.csv", false},
      {".order.a1B2c3.xlsx", false},  {"orders.xlsx", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsFreshFileName(target, c.Name), c.Fresh) << c.Name;
}

}  // namespace
}  // namespace kestrix
