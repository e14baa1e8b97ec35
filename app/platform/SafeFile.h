// Whole-file replacement that never leaves a half-written target: the new
// content goes to a fresh file beside the target (mode 0600, the target's
// extension), is flushed, renamed over the target, and the folder is flushed.
// A failure at any step removes the fresh file and keeps the old target. A
// copy's source is opened denying writers, as the engine's share modes do, so
// a store another program has open for writing is refused (error 32). The
// database backup and restore, the settings file and the layout store call
// it; it calls the operating system and the engine's file layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

struct TFileResult {
  bool Ok = true;
  std::string Message;  // what failed, with the paths and the system's reason
  bool Stopped = false;  // SafeWriteByName was stopped: nothing was written

  explicit operator bool() const { return Ok; }
};

// Copies the source's bytes over the target. A target that is the source
// itself is refused (nothing is touched).
TFileResult SafeCopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// The check of a fresh, complete copy before it replaces the target: empty
// when it may, else what is wrong with it (the copy is then dropped).
using TCopyCheck = std::function<std::string(const std::filesystem::path& fresh)>;
TFileResult SafeCopyFile(const std::filesystem::path& source, const std::filesystem::path& target,
                         const TCopyCheck& check);

// Replaces the target with these bytes.
TFileResult SafeWriteFile(const std::filesystem::path& target, std::string_view bytes);

// Replaces the target with the file that write makes under the fresh name it
// is given (beside the target, with its extension), for writers that open a
// file by name. An exception write raises is raised here, and when stopped
// answers true once write has returned the target is left alone (Stopped);
// either way the fresh file is gone.
using TNamedWriter = std::function<void(const std::filesystem::path& fresh)>;
TFileResult SafeWriteByName(const std::filesystem::path& target, const TNamedWriter& write,
                            const std::function<bool()>& stopped);

// A write fault for tests (the superuser's writes cannot be made to fail by
// permissions): while in scope, every copy and write fails with an I/O error
// once this many bytes of it are written; atFault, when given, runs first
// (a child process of a test kills itself there), and also once a writer by
// name has made its file, before the rename.
class TSafeFileFault {
 public:
  explicit TSafeFileFault(uint64_t failAfterBytes, std::function<void()> atFault = {});
  ~TSafeFileFault();
  TSafeFileFault(const TSafeFileFault&) = delete;
  TSafeFileFault& operator=(const TSafeFileFault&) = delete;
};

// Appends the file's bytes; the result says what failed, with the path and
// the system's reason.
TFileResult ReadWholeFile(const std::filesystem::path& file, std::string& bytes);

// The file's bytes when it lies inside the folder at the moment it is opened:
// opened relative to the folder, every link on the way judged by the kernel
// at that open, so a link that leads out, dangles or is swapped in after a
// check of the name is refused. False when refused, missing or unreadable.
bool ReadFileInside(const std::filesystem::path& folder, const std::filesystem::path& file, std::string& bytes);

// The lines of a text as a text list loads them: CR LF or LF ends a line, and
// no empty line follows a final break.
std::vector<std::string> TextLines(std::string_view text);

}  // namespace kestrix
