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
  TDynamicLibrary(TDynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  TDynamicLibrary& operator=(TDynamicLibrary&& other) noexcept;
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Opens the library file at `path` (an absolute engine name: ANSI, "\" or
  // "/" separators), binding every symbol now and keeping them out of the
  // process's global scope. The path is used as given: no search order. False
  // (nothing open) when the file cannot be loaded.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // The opaque identity of the open library (nullptr when none).
  const void* Handle() const { return handle_; }
  // The address of the export `name`, or nullptr when the library has none.
  void* FindExport(const std::string& name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace qlb::platform
