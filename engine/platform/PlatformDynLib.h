// Dynamic libraries for the engine language's external procedures: a library
// opened by one absolute path, its exports looked up by name, and the library
// released when its owner goes. Only the external-call table calls it; it
// calls the dynamic loader of the operating system, and nothing else in the
// engine includes the loader's header.
#pragma once

#include <string>

namespace qlb::platform {

// An opened library; moving hands the library on, destruction releases it.
class TDynamicLibrary {
 public:
  TDynamicLibrary() = default;
  ~TDynamicLibrary() { Close(); }
  TDynamicLibrary(TDynamicLibrary&& other) noexcept : handle_(other.handle_), descriptor_(other.descriptor_) {
    other.handle_ = nullptr;
    other.descriptor_ = -1;
  }
  TDynamicLibrary& operator=(TDynamicLibrary&& other) noexcept;
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Opens the library file `name` inside `folder` by a descriptor of the file
  // itself (see OpenBeneath): a link that leads out of the folder, at the
  // moment of the open, loads nothing. Every symbol is bound now and kept out
  // of the process's global scope.
  bool OpenInside(const std::string& folder, const std::string& name);
  void Close();
  // The opaque identity of the open library (nullptr when none).
  const void* Handle() const { return handle_; }
  // The address of the export `name`, or nullptr when the library has none.
  void* FindExport(const std::string& name) const;

 private:
  void* handle_ = nullptr;
  // The library file opened by OpenInside, held while the library is loaded:
  // the loader knows the library by the descriptor's name, which no other
  // file may take meanwhile.
  int descriptor_ = -1;
};

}  // namespace qlb::platform
