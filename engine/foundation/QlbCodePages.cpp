/*
 * Gives the engine's namespace its own entry points for the ANSI, OEM and UTF-8 conversions. Each
 * function passes its argument straight to the platform function of the same name and returns that
 * result, so no table or state is kept here and a change of mapping belongs in the platform layer.
 */
#include "foundation/QlbCodePages.h"

#include "platform/PlatformCodePage.h"

// The tables live in the platform layer, which converts file names with them;
// the engine reaches them through these names.
namespace qlb {

// The results returned below carry the platform's marker for unmappable characters, so the build
// stops if the engine's constant differs.
static_assert(kUnmappableChar == platform::kUnmappableChar);

char16_t AnsiCharToWide(unsigned char c) { return platform::AnsiCharToWide(c); }
char16_t OemCharToWide(unsigned char c) { return platform::OemCharToWide(c); }
char WideCharToAnsi(char16_t c) { return platform::WideCharToAnsi(c); }
char WideCharToOem(char16_t c) { return platform::WideCharToOem(c); }

std::u16string AnsiToWide(std::string_view text) { return platform::AnsiToWide(text); }
std::string WideToAnsi(std::u16string_view text) { return platform::WideToAnsi(text); }
std::u16string OemToWide(std::string_view text) { return platform::OemToWide(text); }
std::string WideToOem(std::u16string_view text) { return platform::WideToOem(text); }
std::string AnsiToOem(std::string_view text) { return platform::AnsiToOem(text); }
std::string OemToAnsi(std::string_view text) { return platform::OemToAnsi(text); }

std::string WideToUtf8(std::u16string_view text) { return platform::WideToUtf8(text); }
std::u16string Utf8ToWide(std::string_view text) { return platform::Utf8ToWide(text); }
std::string AnsiToUtf8(std::string_view text) { return platform::AnsiToUtf8(text); }
std::string Utf8ToAnsi(std::string_view text) { return platform::Utf8ToAnsi(text); }

}  // namespace qlb
