// One program per program folder: the running program holds an exclusive
// lock on a file in the folder for its whole life. The kernel gives the lock
// back when the process ends in any way, so a killed program leaves no lock
// that stops the next start; what the file says tells how the last session
// ended: the running program writes its process id there and empties the
// file when it closes, so a start that finds it written follows a session
// that ended without closing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrix {

inline constexpr const char* kProgramLockName = "Kestrix.lock";

class TProgramLock {
 public:
  enum class TState {
    Held,           // this program holds the folder
    HeldElsewhere,  // another running program does
    Failed,         // the file could not be made or locked (Error says why)
  };

  // Makes the folder when missing; tries the lock once, without waiting.
  explicit TProgramLock(const std::filesystem::path& folder);
  ~TProgramLock();
  TProgramLock(const TProgramLock&) = delete;
  TProgramLock& operator=(const TProgramLock&) = delete;

  TState State() const { return state_; }
  const std::string& Error() const { return error_; }
  // Held: the last session ended without closing (the file was written).
  bool LastSessionUnclosed() const { return lastUnclosed_; }
  // HeldElsewhere: the process id the holder wrote; nullopt when unreadable.
  std::optional<pid_t> HolderPid() const { return holder_; }
  // The program closed as it should: the file is emptied, the lock kept
  // until the object goes.
  void MarkClosed();

 private:
  int fd_ = -1;
  TState state_ = TState::Failed;
  std::string error_;
  bool lastUnclosed_ = false;
  std::optional<pid_t> holder_;
};

}  // namespace kestrix
