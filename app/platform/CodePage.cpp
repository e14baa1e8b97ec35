#include "app/platform/CodePage.h"

#include "foundation/QlbCodePages.h"

namespace kestrix {

QString AnsiToQString(std::string_view text) {
  const std::u16string wide = qlb::AnsiToWide(text);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

std::string QStringToAnsi(const QString& text) {
  const std::u16string_view wide(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
  return qlb::WideToAnsi(wide);
}

std::filesystem::path AnsiToPath(std::string_view text) {
  std::string utf8 = qlb::AnsiToUtf8(text);
  for (char& c : utf8) {
    if (c == '\\') c = '/';
  }
  return std::filesystem::path(utf8);
}

std::string PathToAnsi(const std::filesystem::path& path) { return qlb::Utf8ToAnsi(path.string()); }

std::optional<bool> TextToBool(const std::string& text) {
  QString value = QString::fromLatin1(text.c_str()).trimmed();
  if (value.compare("True", Qt::CaseInsensitive) == 0) return true;
  if (value.compare("False", Qt::CaseInsensitive) == 0) return false;
  bool ok = false;
  const double number = value.toDouble(&ok);
  if (!ok) return std::nullopt;
  return number != 0;
}

}  // namespace kestrix
