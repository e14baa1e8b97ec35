// Questions about paths that the engine's utilities ask the operating system.
// Called by vrUtils; names are on-disk paths (UTF-8, "/" separators), already
// converted by the caller.
#pragma once

#include <string>

namespace qlb::platform {

// True when the name exists and is a directory (following symbolic links).
bool PathIsDirectory(const std::string& diskPath);

}  // namespace qlb::platform
