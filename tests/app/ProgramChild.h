// The real program in a child process on a program folder of its own
// (offscreen), and the wait for its window to be up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/ProgramLock.h"

extern char** environ;

namespace kestrix::testing {

namespace fs = std::filesystem;

// The program in a child on a program folder of its own, its stderr to a file.
class TProgramChild {
 public:
  TProgramChild(const std::string& home, const fs::path& errors) {
    variables_ = {"KESTRIX_HOME=" + home, "QT_QPA_PLATFORM=offscreen"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("KESTRIX_", 0) != 0 && text.rfind("QT_QPA_PLATFORM=", 0) != 0) variables_.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& text : variables_) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = KESTRIX_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // SIGTERM held until the program's handler is in place: a test that ends
    // the program early still gets the orderly close, never the default death.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &term);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    spawned_ = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TProgramChild() {
    if (spawned_ && !ended_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool Spawned() const { return spawned_; }
  pid_t Pid() const { return pid_; }
  // The status once the child ended; bounded: a child still there after a
  // minute is killed and fails the wait.
  std::optional<int> Wait() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return std::nullopt;
  }
  bool Running() {
    int status = 0;
    return !ended_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  std::vector<std::string> variables_;
  pid_t pid_ = 0;
  bool spawned_ = false;
  bool ended_ = false;
};

// True once the running program has written its process id into the lock
// (its window is up); bounded.
inline bool WaitForLockHolder(const fs::path& home, pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream lock(home / kProgramLockName);
    std::string text;
    std::getline(lock, text);
    if (text == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kestrix::testing
