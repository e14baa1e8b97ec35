#include "platform/PlatformPathScope.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/PlatformFile.h"

namespace qlb::platform {

namespace {

bool Resolve(const std::string& diskPath, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(diskPath.c_str(), nullptr), &std::free);
  if (!real) return false;
  resolved = real.get();
  return true;
}

}  // namespace

bool PathStaysInside(const std::string& folder, const std::string& name) {
  std::string root;
  if (!Resolve(ToDiskPath(folder), root)) return false;
  std::string path = ToDiskPath(name);
  std::string rest;
  std::string resolved;
  while (!Resolve(path, resolved)) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string part = path.substr(slash + 1);
    // A missing part cannot be a link, but ".." after it would climb.
    if (part == "..") return false;
    rest = "/" + part + rest;
    path.resize(slash);
  }
  resolved += rest;
  if (root == "/") return true;
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 && resolved[root.size()] == '/';
}

}  // namespace qlb::platform
