/*
 * Loads a library through a descriptor opened beneath a folder, keeping loader handle and
 * descriptor as a pair that is moved and released together.
 */
#include "platform/PlatformDynLib.h"

#include <dlfcn.h>

#include <string>

#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"

namespace qlb::platform {

TDynamicLibrary& TDynamicLibrary::operator=(TDynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    descriptor_ = other.descriptor_;
    other.handle_ = nullptr;
    other.descriptor_ = -1;
  }
  return *this;
}

bool TDynamicLibrary::OpenInside(const std::string& folder, const std::string& name) {
  Close();
  const int descriptor = OpenBeneath(folder, name);
  if (descriptor < 0) return false;
  // The loader opens the file already opened, not the name again.
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(descriptor);
  handle_ = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // The member is still -1 here, so a later Close would miss this descriptor.
    CloseBeneath(descriptor);
    return false;
  }
  descriptor_ = descriptor;
  return true;
}

void TDynamicLibrary::Close() {
  // Unload first: were descriptor 7 closed earlier, another file could become /proc/self/fd/7
  // while the library is still loaded under that name.
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
  CloseBeneath(descriptor_);
  descriptor_ = -1;
}

void* TDynamicLibrary::FindExport(const std::string& name) const {
  // With glibc a null handle means RTLD_DEFAULT, so dlsym would search the global scope.
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

}  // namespace qlb::platform
