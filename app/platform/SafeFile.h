// Whole-file replacement that never leaves a half-written target: the new
// content goes to a fresh file beside the target (mode 0600), is flushed,
// renamed over the target, and the folder is flushed. A failure at any step
// removes the fresh file and keeps the old target. The database backup, the
// settings file and the layout store call it; it calls the operating system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrix {

struct TFileResult {
  bool Ok = true;
  std::string Message;  // what failed, with the paths and the system's reason

  explicit operator bool() const { return Ok; }
};

// Copies the source's bytes over the target. A target that is the source
// itself is refused (nothing is touched).
TFileResult SafeCopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Replaces the target with these bytes.
TFileResult SafeWriteFile(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kestrix
