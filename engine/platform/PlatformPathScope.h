// Whether a file name taken from stored data stays inside a folder once
// every symbolic link on its way is followed.
#pragma once
#include <string>

namespace qlb::platform {

// True when the name (ANSI, "\" or "/"), resolved on disk, lies inside the
// folder, itself resolved. A name that does not exist yet is judged by its
// deepest existing parent; a folder that does not exist holds nothing.
bool PathStaysInside(const std::string& folder, const std::string& name);

}  // namespace qlb::platform
