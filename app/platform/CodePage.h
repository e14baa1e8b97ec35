// Windows-1252 text at the Qt boundary. The program's files and the engine's
// texts are 8-bit Windows-1252; the screen is Unicode. Qt has no table for
// that code page (its Latin-1 differs at 0x80-0x9F, where the euro sign and
// the typographic quotes live), so the conversion goes through the engine's
// code-page tables. Every window and file routine of the program calls it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

class QWidget;

namespace kestrix {

// Every byte has a character: the five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the control characters of the same
// value, so any byte string survives the round trip.
QString AnsiToQString(std::string_view text);
// A character the code page cannot hold becomes "?" (one per UTF-16 unit).
std::string QStringToAnsi(const QString& text);

// True when the code page has a byte for every character of the text.
bool AnsiHolds(const QString& text);
// What the code page keeps of the text: the text, or nullopt when it holds
// every character.
std::optional<QString> AnsiLoss(const QString& text);

// Before text goes into an 8-bit field: when the code page cannot hold every
// character typed, asks (OK or Cancel) whether to store what it keeps, naming
// the field, the text typed and the text stored. True: store it.
bool ConfirmTextLoss(QWidget* parent, const std::string& fieldName, const QString& typed);

// A text file's bytes: UTF-8 when they start with its byte order mark
// (dropped) or are valid UTF-8 with a byte above 0x7F, which text in the
// code page almost never is; otherwise the code page.
QString FileTextToQString(std::string_view bytes);
// True when the bytes are well-formed UTF-8 (no overlong form, surrogate or
// code point above U+10FFFF).
bool IsUtf8(std::string_view bytes);

// Paths kept as Windows-1252 text (the settings file) against the file
// system's UTF-8 names; "\" separators read as "/".
std::filesystem::path AnsiToPath(std::string_view text);
std::string PathToAnsi(const std::filesystem::path& path);
// The platform's text-to-Boolean conversion of settings and layout values:
// "True"/"False" (any case) or a number, non-zero meaning true; nullopt for
// anything else.
std::optional<bool> TextToBool(const std::string& text);

}  // namespace kestrix
