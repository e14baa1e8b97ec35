// Kill-and-reopen tests: a worker forked and killed with SIGKILL at a random
// moment, checks run in fresh children that report in text, and the worker's
// journal of what had returned before the kill.
//
// QLB_CRASH_POINTS sets the number of kill points (default 20),
// QLB_CRASH_SECONDS a bound on the wall time (default 30: fewer points when
// reached), QLB_CRASH_DELAY_MS the longest life of a worker (default 120),
// QLB_CRASH_SEED the seed of the kill moments (default random; every
// failure names the seed it ran with).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "foundation/QlbErrors.h"
#include "platform/PlatformTime.h"

namespace qlb::crash {

inline int32_t EnvNumber(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// The kill points of one test and their random moments.
class TKillSchedule {
 public:
  // `share` divides the points, for a test slower per point than the others.
  explicit TKillSchedule(int32_t share = 1)
      : points_(std::max(EnvNumber("QLB_CRASH_POINTS", 20) / share, 1)),
        seconds_(EnvNumber("QLB_CRASH_SECONDS", 30)),
        seed_(static_cast<uint32_t>(EnvNumber("QLB_CRASH_SEED", static_cast<int32_t>(std::random_device{}() >> 1)))),
        random_(seed_),
        delays_(0, EnvNumber("QLB_CRASH_DELAY_MS", 120)),
        start_(std::chrono::steady_clock::now()) {}

  // Takes the next point; false once the points or the seconds are spent.
  bool Next() {
    if (taken_ >= points_ || std::chrono::steady_clock::now() - start_ > std::chrono::seconds(seconds_)) return false;
    ++taken_;
    return true;
  }
  int32_t DelayMs() { return delays_(random_); }
  int32_t Taken() const { return taken_; }
  int32_t Points() const { return points_; }
  uint32_t Seed() const { return seed_; }
  std::string Trace() const { return "QLB_CRASH_SEED=" + std::to_string(seed_); }

 private:
  int32_t points_;
  int32_t seconds_;
  uint32_t seed_;
  std::mt19937 random_;
  std::uniform_int_distribution<int32_t> delays_;
  std::chrono::steady_clock::time_point start_;
  int32_t taken_ = 0;
};

// Runs `body` in a forked child; its text comes back through a pipe. Empty
// text means success; a child that dies or ends otherwise says so.
inline std::string InChild(const std::function<std::string()>& body, unsigned alarmSeconds = 60) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::alarm(alarmSeconds);
    ::close(ends[0]);
    std::string text;
    try {
      text = body();
    } catch (const EQlbEngine& e) {
      text = "engine error " + std::to_string(e.ErrorCode) + ": " + e.what();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    for (size_t at = 0; at < text.size();) {
      const ssize_t written = ::write(ends[1], text.data() + at, text.size() - at);
      if (written <= 0) break;
      at += static_cast<size_t>(written);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return text + " [child died of signal " + std::to_string(WTERMSIG(status)) + "]";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return text + " [child failed]";
  return text;
}

// Runs `work` in a forked worker and kills it after `delayMs`. Empty when
// the kill ended it; else how it ended (a worker that finishes its work
// gives up with code 27).
inline std::string KillAfter(const std::function<void()>& work, int32_t delayMs) {
  const pid_t worker = ::fork();
  if (worker < 0) return "no fork";
  if (worker == 0) {
    work();
    ::_exit(27);
  }
  platform::SleepMs(static_cast<uint32_t>(delayMs));
  ::kill(worker, SIGKILL);
  int status = 0;
  if (::waitpid(worker, &status, 0) != worker) return "the worker was lost";
  if (!WIFSIGNALED(status)) return "the worker gave up with code " + std::to_string(WEXITSTATUS(status));
  if (WTERMSIG(status) != SIGKILL) return "the worker died of signal " + std::to_string(WTERMSIG(status));
  return "";
}

// The worker's side of its journal: each number written once its write has
// returned. Set up first thing in a worker, which it also bounds in time.
class TWorkerJournal {
 public:
  explicit TWorkerJournal(const std::string& path) {
    ::alarm(60);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd_ < 0) ::_exit(20);
  }
  // A worker that cannot report stops.
  void Report(int32_t n) const {
    const std::string line = std::to_string(n) + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(25);
  }

 private:
  int fd_;
};

// The last number in the worker's journal (one per line), or `none`.
inline int32_t LastReported(const std::string& journal, int32_t none) {
  std::ifstream in(journal);
  int32_t last = none;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = std::stoi(line);
  }
  return last;
}

}  // namespace qlb::crash
