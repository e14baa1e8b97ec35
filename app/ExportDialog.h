// The export dialog: the user picks the file kind and the file name, sees the
// fields that go out, and the rows gathered beforehand are written on
// "Export". Its options are loaded from its option file when it opens and
// saved there when the user exports.
//
// The option file, as written: Windows-1252 text, CR LF after each line:
//   Kestrix export options 1
//   Kind=<key>          xlsx, odt, rtf, html, xml, pdf, txt or csv
//   FileName=<name>     the last file written
// In a value "%" is written as %25, CR as %0D and LF as %0A. A reader takes
// LF or CR LF as the line end, ignores names it does not know, lines without
// "=" and a kind it does not know; a file whose first line is not the one
// above (or no file) gives the defaults: the spreadsheet and no file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDialog>

#include "app/ExportWriters.h"
#include "app/platform/SafeFile.h"

class QComboBox;
class QLineEdit;
class QListWidget;

namespace kestrix {

inline constexpr const char* kExportOptionsSignature = "Kestrix export options 1";

struct TExportOptions {
  TExportKind Kind = TExportKind::Spreadsheet;
  std::string FileName;  // ANSI

  bool operator==(const TExportOptions&) const = default;
};

std::string ExportOptionsText(const TExportOptions& options);
TExportOptions ParseExportOptions(std::string_view text);
// The defaults when the file is missing or cannot be read.
TExportOptions LoadExportOptions(const std::filesystem::path& file);
TFileResult SaveExportOptions(const std::filesystem::path& file, const TExportOptions& options);

// The file name as written: with the kind's extension when it has none.
std::string ExportFileName(const std::string& fileName, TExportKind kind);
// The kind a file name's extension names (any case); nullopt for none or
// another extension. The dialog's kind follows the extension typed: a file
// named .xlsx is always a spreadsheet.
std::optional<TExportKind> ExportKindOfFileName(const std::string& fileName);

class TExportDialog : public QDialog {
  Q_OBJECT

 public:
  TExportDialog(const QString& name, std::filesystem::path optionFile, QWidget* parent = nullptr);

  // Shows the dialog for the columns; on "Export" saves the options (a
  // failure to save is shown) and returns them with the file name as written.
  std::optional<TExportOptions> Ask(const std::vector<TExportColumn>& columns);

  TExportOptions Options() const;
  void SetOptions(const TExportOptions& options);

  QComboBox* KindBox() const { return kindBox_; }
  QListWidget* FieldList() const { return fieldList_; }

 private:
  void Browse();

  std::filesystem::path optionFile_;
  QComboBox* kindBox_ = nullptr;
  QLineEdit* fileNameEdit_ = nullptr;
  QListWidget* fieldList_ = nullptr;
};

}  // namespace kestrix
