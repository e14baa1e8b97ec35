// The two fixed code pages of the engine: ANSI (Windows-1252) for names, paths
// and 8-bit text, and OEM (code page 850) for the text of tables below file
// level 2. Fixed tables, never the host's locale, so that data reads the same
// on every machine. The tables sit in the platform layer, which needs them for
// file names; the engine reaches them by these names in its own namespace.
#pragma once

#include "platform/PlatformCodePage.h"

namespace qlb {

using platform::kUnmappableChar;

using platform::AnsiCharToWide;
using platform::OemCharToWide;
using platform::WideCharToAnsi;
using platform::WideCharToOem;

using platform::AnsiToOem;
using platform::AnsiToWide;
using platform::OemToAnsi;
using platform::OemToWide;
using platform::WideToAnsi;
using platform::WideToOem;

using platform::AnsiToUtf8;
using platform::Utf8ToAnsi;
using platform::Utf8ToWide;
using platform::WideToUtf8;

}  // namespace qlb
