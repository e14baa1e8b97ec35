/*
 * Runs the modal export question and keeps its answer as text between showings. Ask leads: it
 * loads the stored options into the widgets, shows the dialog, reads the widgets back, settles
 * kind and extension, saves the result and returns it. Between SetOptions and Options the widgets
 * alone hold the state. File names are kept as ANSI bytes in the options and converted at the
 * widgets.
 */
#include "app/ExportDialog.h"

#include <cstdio>
#include <vector>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/platform/CodePage.h"
#include "app/platform/Seams.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// A value must stay on one line of the option file, so line breaks are coded. "%" is coded too, or
// a name that holds "%0D" would come back as a carriage return: "a%0D" is written as "a%250D",
// which Unescaped turns back exactly.
std::string Escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c; break;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string Unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = HexValue(value[i + 1]);
      const int low = HexValue(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the "%". A decoded character is not
        // looked at again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

}  // namespace

std::string ExportOptionsText(const TExportOptions& options) {
  std::string text = std::string(kExportOptionsSignature) + "\r\n";
  text += std::string("Kind=") + ExportKindInfo(options.Kind).Key + "\r\n";
  text += "FileName=" + Escaped(options.FileName) + "\r\n";
  return text;
}

TExportOptions ParseExportOptions(std::string_view text) {
  TExportOptions options;
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The lines are views of the caller's text; the values are copied out before returning. A last
  // line without a line end counts too: end becomes the size and start one past it, which ends the
  // loop.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty() || lines.front() != kExportOptionsSignature) return options;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splits at the first "=", so the name "a=b.csv" survives whole. When a name comes twice the
    // later line wins, but an unknown kind leaves the earlier one standing.
    const size_t equals = lines[i].find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = lines[i].substr(0, equals);
    const std::string_view value = lines[i].substr(equals + 1);
    if (name == "Kind") {
      if (const auto kind = ExportKindOfKey(value)) options.Kind = *kind;
    } else if (name == "FileName") {
      options.FileName = Unescaped(value);
    }
  }
  return options;
}

TExportOptions LoadExportOptions(const fs::path& file) {
  std::string bytes;
  if (!ReadWholeFile(file, bytes)) return {};
  return ParseExportOptions(bytes);
}

TFileResult SaveExportOptions(const fs::path& file, const TExportOptions& options) {
  return SafeWriteFile(file, ExportOptionsText(options));
}

// The PDF kind turns "may" into "may.pdf", while "may.old" is kept, as ".old" already counts as an
// extension. An empty name stays empty and does not become a bare extension.
std::string ExportFileName(const std::string& fileName, TExportKind kind) {
  const fs::path path = AnsiToPath(fileName);
  if (!fileName.empty() && !path.has_extension()) return fileName + ExportKindInfo(kind).Extension;
  return fileName;
}

std::optional<TExportKind> ExportKindOfFileName(const std::string& fileName) {
  const QString extension = AnsiToQString(AnsiToPath(fileName).extension().string()).toLower();
  if (extension.isEmpty()) return std::nullopt;
  if (extension == ".htm") return TExportKind::Html;
  for (const TExportKindInfo& info : ExportKinds()) {
    if (extension == QString::fromLatin1(info.Extension)) return info.Kind;
  }
  return std::nullopt;
}

TExportDialog::TExportDialog(const QString& name, fs::path optionFile, QWidget* parent)
    : QDialog(parent), optionFile_(std::move(optionFile)) {
  setObjectName(name);
  setWindowTitle("Export");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  kindBox_ = new QComboBox(this);
  kindBox_->setObjectName("FileKind");
  // Each entry carries its kind's number as data; Options and SetOptions go by that, not by the
  // position in the list.
  for (const TExportKindInfo& info : ExportKinds()) kindBox_->addItem(info.Caption, static_cast<int>(info.Kind));
  form->addRow("File kind:", kindBox_);
  auto* fileRow = new QHBoxLayout();
  fileNameEdit_ = new QLineEdit(this);
  fileNameEdit_->setObjectName("FileName");
  fileNameEdit_->setMinimumWidth(320);
  auto* browse = new QPushButton("Browse...", this);
  browse->setObjectName("Browse");
  connect(browse, &QPushButton::clicked, this, [this] { Browse(); });
  fileRow->addWidget(fileNameEdit_, 1);
  fileRow->addWidget(browse);
  form->addRow("File name:", fileRow);
  layout->addLayout(form);
  layout->addWidget(new QLabel("Fields:", this));
  fieldList_ = new QListWidget(this);
  fieldList_->setObjectName("Fields");
  fieldList_->setSelectionMode(QAbstractItemView::NoSelection);
  layout->addWidget(fieldList_, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* exportButton = buttons->button(QDialogButtonBox::Ok);
  exportButton->setText("Export");
  connect(fileNameEdit_, &QLineEdit::textChanged, exportButton,
          [exportButton](const QString& text) { exportButton->setEnabled(!text.trimmed().isEmpty()); });
  // The edit starts empty and textChanged fires only on a change, so the first state has to be set
  // by hand.
  exportButton->setEnabled(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(480, 400);
}

TExportOptions TExportDialog::Options() const {
  TExportOptions options;
  options.Kind = static_cast<TExportKind>(kindBox_->currentData().toInt());
  options.FileName = QStringToAnsi(fileNameEdit_->text().trimmed());
  return options;
}

void TExportDialog::SetOptions(const TExportOptions& options) {
  kindBox_->setCurrentIndex(kindBox_->findData(static_cast<int>(options.Kind)));
  fileNameEdit_->setText(AnsiToQString(options.FileName));
}

// Takes only the file name from the chooser. The kind box is left alone; Ask settles the kind from
// the extension.
void TExportDialog::Browse() {
  QFileDialog chooser(this, "Export to", fileNameEdit_->text(), kindBox_->currentText());
  chooser.setObjectName("ExportFileChooser");
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  if (ModalWindows().ShowModal(chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  fileNameEdit_->setText(chooser.selectedFiles().front());
}

std::optional<TExportOptions> TExportDialog::Ask(const std::vector<TExportColumn>& columns) {
  SetOptions(LoadExportOptions(optionFile_));
  fieldList_->clear();
  for (const TExportColumn& column : columns) fieldList_->addItem(AnsiToQString(column.Name));
  if (ModalWindows().ShowModal(*this) != QDialog::Accepted) return std::nullopt;
  TExportOptions options = Options();
  if (options.FileName.empty()) return std::nullopt;
  // The extension typed outranks the kind box. With CSV in the box, "may.xlsx" becomes a
  // spreadsheet, while "may" stays CSV and is named "may.csv" by the next step.
  options.Kind = ExportKindOfFileName(options.FileName).value_or(options.Kind);
  options.FileName = ExportFileName(options.FileName, options.Kind);
  const TFileResult saved = SaveExportOptions(optionFile_, options);
  // Failing to remember the options does not cancel the export: the user is warned and the options
  // are still returned.
  if (!saved) {
    MessageBoxes().Show(this, TMsgKind::Warning, "Export", AnsiToQString(saved.Message), TMsgButtons::Ok);
  }
  return options;
}

}  // namespace kestrix
