// The "Paste details" window: the current order's values put into a text
// template (Data template/Data template.txt, placeholders "<#" + column +
// ">" for the columns Data template/Fields.cfg lists), shown in one memo and
// copied to the clipboard.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <QDialog>

class QPlainTextEdit;

namespace qlb::data {
class TDataSet;
}

namespace kestrix {

inline constexpr const char* kDataTemplateFile = "Data template/Data template.txt";
inline constexpr const char* kDataFieldsFile = "Data template/Fields.cfg";

// The template with "<#" + name + ">" replaced by value(name) for each line of
// the field list (CR LF or LF, no line after a final break).
std::string FillDataTemplate(std::string text, const std::string& fieldList,
                             const std::function<std::string(const std::string&)>& value);

class TFormShipping : public QDialog {
  Q_OBJECT

 public:
  TFormShipping(const std::filesystem::path& programFolder, qlb::data::TDataSet& orders, QWidget* parent = nullptr);

  // Fills the memo from the orders' current row and copies it to the
  // clipboard. A missing file or a listed name that is no column of the
  // orders raises, and the memo keeps its text.
  void FillDetails();

  QPlainTextEdit* cxMemo1 = nullptr;

 private:
  std::filesystem::path programFolder_;
  qlb::data::TDataSet& orders_;
};

}  // namespace kestrix
