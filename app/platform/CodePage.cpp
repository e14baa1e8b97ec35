/*
 * Converts text between the code page, UTF-8 and Qt's UTF-16 through the engine's tables, and
 * decides which encoding a file's bytes are in. The loss check and its dialog use the same
 * conversion as QStringToAnsi, so the user is shown the text that this conversion yields. File
 * text is tested for UTF-8 before it falls back to the code page.
 */
#include "app/platform/CodePage.h"

#include <algorithm>
#include <cstdint>

#include <QApplication>
#include <QWidget>

#include "app/platform/Seams.h"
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

bool AnsiHolds(const QString& text) {
  for (const QChar c : text) {
    // A question mark in the text would look like the substitute for an unmappable character, so
    // it is let through first.
    if (c != u'?' && qlb::WideCharToAnsi(c.unicode()) == qlb::kUnmappableChar) return false;
  }
  return true;
}

std::optional<QString> AnsiLoss(const QString& text) {
  if (AnsiHolds(text)) return std::nullopt;
  return AnsiToQString(QStringToAnsi(text));
}

bool ConfirmTextLoss(QWidget* parent, const std::string& fieldName, const QString& typed) {
  const std::optional<QString> stored = AnsiLoss(typed);
  if (!stored) return true;
  const QString caption = parent != nullptr ? parent->window()->windowTitle() : QApplication::applicationName();
  const QString text = "The order store keeps text in Windows-1252, which has no letter for some of what was typed in " +
                       AnsiToQString(fieldName) + ".\n\nTyped: " + typed + "\nStored: " + *stored +
                       "\n\nStore it as shown, or Cancel to keep the value as it was.";
  return MessageBoxes().Show(parent, TMsgKind::Warning, caption, text, TMsgButtons::OkCancel) == TMsgAnswer::Ok;
}

bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t point = 0;
    // 0xC0 and 0xC1 could start only overlong forms, and 0x80 to 0xBF are continuation bytes; both
    // fall to the refusal below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // Keeps bytes[i + k] inside the view when the text ends in the middle of a character.
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The bytes E2 82 AC build 0x2, 0x82 and then 0x20AC, which passes; E0 80 80 builds 0, below
    // 0x800, and is refused as overlong.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

QString FileTextToQString(std::string_view bytes) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) {
    bytes.remove_prefix(kByteOrderMark.size());
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && IsUtf8(bytes)) return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return AnsiToQString(bytes);
}

std::filesystem::path AnsiToPath(std::string_view text) {
  std::string utf8 = qlb::AnsiToUtf8(text);
  for (char& c : utf8) {
    // Replacing single bytes cannot damage a longer character, whose UTF-8 bytes are all 0x80 or
    // above.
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
  // Empty text fails the conversion and gives nullopt, while "-1" gives true and "0.0" false.
  if (!ok) return std::nullopt;
  return number != 0;
}

}  // namespace kestrix
