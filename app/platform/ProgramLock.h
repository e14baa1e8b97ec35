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

// The order store's lock: while a program works on a store it holds an
// exclusive lock on the file beside it named as the store with kStoreLockSuffix,
// and writes there its process id and its program folder, so that a second
// program (another program folder whose settings name this store) is refused
// with a word on who has it. A lock file, not the store itself: a restore
// renames a new file over the store.
inline constexpr const char* kStoreLockSuffix = ".lock";

class TStoreLock {
 public:
  using TState = TProgramLock::TState;
  TStoreLock(const std::filesystem::path& store, const std::filesystem::path& programFolder);
  ~TStoreLock();
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

  TState State() const { return state_; }
  const std::string& Error() const { return error_; }
  // HeldElsewhere: what the holder wrote (nullopt / empty when unreadable).
  std::optional<pid_t> HolderPid() const { return holder_; }
  const std::string& HolderFolder() const { return holderFolder_; }

 private:
  int fd_ = -1;
  TState state_ = TState::Failed;
  std::string error_;
  std::optional<pid_t> holder_;
  std::string holderFolder_;
};

}  // namespace kestrix
