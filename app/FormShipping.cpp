/*
 * Puts the current order's field values into a text template and leaves the result in a memo and
 * on the clipboard. FillDetails reads the template and the field list from the program folder,
 * then FillDataTemplate replaces one listed name after another. The memo is touched only once the
 * whole text is ready, so an exception on the way leaves it as it was.
 */
#include "app/FormShipping.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/platform/CodePage.h"
#include "app/platform/ProgramFolder.h"
#include "app/platform/SafeFile.h"
#include "data/DataSetBase_dataset.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

std::string ReadTemplateFile(const fs::path& file) {
  std::string text;
  if (!ReadWholeFile(file, text)) throw std::runtime_error("Cannot read file \"" + PathToAnsi(file) + "\"");
  return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a value that holds its own placeholder is not
  // expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string FillDataTemplate(std::string text, const std::string& fieldList,
                             const std::function<std::string(const std::string&)>& value) {
  // Names are replaced in list order over the whole text, so a value holding a later name's
  // placeholder gets that one filled too. The value is fetched even for a listed name the template
  // does not use.
  for (const std::string& name : TextLines(fieldList)) ReplaceAll(text, "<#" + name + ">", value(name));
  return text;
}

TFormShipping::TFormShipping(const fs::path& programFolder, qlb::data::TDataSet& orders, QWidget* parent)
    : QDialog(parent), programFolder_(programFolder), orders_(orders) {
  setObjectName("FormShipping");
  setWindowTitle("Paste details");
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  cxMemo1 = new QPlainTextEdit(this);
  cxMemo1->setObjectName("cxMemo1");
  layout->addWidget(cxMemo1);
}

void TFormShipping::FillDetails() {
  std::string text = ReadTemplateFile(ProgramPath(programFolder_, kDataTemplateFile));
  const std::string fields = ReadTemplateFile(ProgramPath(programFolder_, kDataFieldsFile));
  text = FillDataTemplate(std::move(text), fields, [this](const std::string& name) {
    const qlb::data::TField* field = orders_.FieldByName(name);
    // A null field removes its placeholder instead of leaving it in the text.
    return field->IsNull() ? std::string() : field->AsString();
  });
  cxMemo1->setPlainText(AnsiToQString(text));
  // copy() takes only the selection, hence the select-all. The cursor below is a copy, so clearing
  // it has no effect until it is set back.
  cxMemo1->selectAll();
  cxMemo1->copy();
  QTextCursor cursor = cxMemo1->textCursor();
  cursor.clearSelection();
  cxMemo1->setTextCursor(cursor);
}

}  // namespace kestrix
