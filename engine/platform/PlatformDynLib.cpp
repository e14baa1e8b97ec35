#include "platform/PlatformDynLib.h"

#include <dlfcn.h>

#include "platform/PlatformFile.h"

namespace qlb::platform {

TDynamicLibrary& TDynamicLibrary::operator=(TDynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool TDynamicLibrary::Open(const std::string& path) {
  Close();
  const std::string diskPath = ToDiskPath(path);
  // Without a "/" the loader would search its own folders.
  if (diskPath.empty() || diskPath.front() != '/') return false;
  handle_ = ::dlopen(diskPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle_ != nullptr;
}

void TDynamicLibrary::Close() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
}

void* TDynamicLibrary::FindExport(const std::string& name) const {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

}  // namespace qlb::platform
