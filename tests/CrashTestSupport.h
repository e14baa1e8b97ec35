// Kill-and-reopen tests: a worker forked and killed with SIGKILL at a random
// moment, checks run in fresh children that report in text, and the worker's
// journal of what had returned before the kill.
//
// A test whose process runs threads (the thread sanitizer's among them)
// starts its children as fresh processes of the test binary instead
// (TRoleChildren): a fork copies the other threads' locks in whatever state
// they are, and the sanitizer refuses threads in a forked child.
//
// QLB_CRASH_POINTS sets the number of kill points (default 20),
// QLB_CRASH_SECONDS a bound on the wall time (default 30: fewer points when
// reached), QLB_CRASH_DELAY_MS the longest life of a worker (default 120),
// QLB_CRASH_SEED the seed of the kill moments (default random; every
// failure names the seed it ran with).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbErrors.h"
#include "platform/PlatformTime.h"

extern char** environ;

namespace qlb::crash {

inline int32_t EnvNumber(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// Where a test that cuts its work at each of `count` writes (or blocks)
// cuts it, numbered from 1: at every one with the plain build's kill points
// (QLB_CRASH_POINTS of 20 or more); with fewer, as the instrumented builds
// run, at about that many spread over the work and at the first and last
// three always. Those builds look for memory and thread errors on the paths;
// the plain build covers every write.
inline std::vector<int64_t> CutPoints(int64_t count) {
  const int32_t points = std::max(EnvNumber("QLB_CRASH_POINTS", 20), 1);
  const int64_t step = points >= 20 ? 1 : std::max<int64_t>(1, count / points);
  std::set<int64_t> at;
  for (int64_t k = 1; k <= count; k += step) at.insert(k);
  for (int64_t k = 1; k <= std::min<int64_t>(count, 3); ++k) at.insert(k);
  for (int64_t k = std::max<int64_t>(count - 2, 1); k <= count; ++k) at.insert(k);
  return {at.begin(), at.end()};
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

  // Takes the next point; false once the points or the seconds are spent. The
  // first point is always taken: a slow machine spends the seconds on the set-up.
  bool Next() {
    if (taken_ >= points_ ||
        (taken_ > 0 && std::chrono::steady_clock::now() - start_ > std::chrono::seconds(seconds_))) {
      return false;
    }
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


// ---------------------------------------------------------------------------
// Children started as fresh processes of the test binary. The child runs the
// current test alone (--gtest_filter) with the role it is to play in its
// environment; the test hands its roles to ServeRoles first thing, which in
// such a child plays the role asked for and ends the process, and in the
// test itself returns.

using TRoleArgs = std::vector<std::string>;

// A role: its name, and the body, given the arguments, whose text a check
// reports (a worker's body does not return).
struct TRole {
  std::string Name;
  std::function<std::string(const TRoleArgs&)> Body;
};

namespace role_detail {

constexpr const char* kRoleVariable = "QLB_CRASH_ROLE";
constexpr const char* kArgsVariable = "QLB_CRASH_ROLE_ARGS";
constexpr const char* kAlarmVariable = "QLB_CRASH_ROLE_ALARM";
// The descriptor the child reports through: one byte once it plays its
// role, then the role's text.
constexpr int kReportDescriptor = 57;
constexpr char kStarted = 'R';
constexpr char kSeparator = '\x1f';

inline void WriteAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t written = ::write(fd, text.data() + at, text.size() - at);
    if (written <= 0) return;
    at += static_cast<size_t>(written);
  }
}

}  // namespace role_detail

inline void ServeRoles(const std::vector<TRole>& roles) {
  using namespace role_detail;
  const char* name = std::getenv(kRoleVariable);
  if (name == nullptr || *name == '\0') return;
  ::alarm(static_cast<unsigned>(EnvNumber(kAlarmVariable, 60)));
  TRoleArgs args;
  if (const char* text = std::getenv(kArgsVariable); text != nullptr && *text != '\0') {
    std::string all(text);
    for (size_t start = 0;;) {
      const size_t end = all.find(kSeparator, start);
      args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  const TRole* role = nullptr;
  for (const TRole& r : roles) {
    if (r.Name == name) role = &r;
  }
  if (role == nullptr) ::_exit(28);
  WriteAll(kReportDescriptor, std::string(1, kStarted));
  std::string text;
  try {
    text = role->Body(args);
  } catch (const EQlbEngine& e) {
    text = "engine error " + std::to_string(e.ErrorCode) + ": " + e.what();
  } catch (const std::exception& e) {
    text = std::string("exception: ") + e.what();
  }
  WriteAll(kReportDescriptor, text);
  ::_exit(0);
}

// Starts the children of one test. Their own fixtures make their folders in
// `scratch` (a folder of the test's), which goes with the test's.
class TRoleChildren {
 public:
  explicit TRoleChildren(std::string scratch) : scratch_(std::move(scratch)) {}

  // Plays the role in a child and gives its text (as InChild).
  std::string Run(const std::string& role, const TRoleArgs& args, unsigned alarmSeconds = 60) {
    int report = -1;
    const pid_t child = Spawn(role, args, alarmSeconds, report);
    if (child < 0) return "no child";
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(report, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(report);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool started = !text.empty() && text.front() == role_detail::kStarted;
    if (started) text.erase(0, 1);
    if (WIFSIGNALED(status)) return text + " [child died of signal " + std::to_string(WTERMSIG(status)) + "]";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return text + " [child failed with code " + std::to_string(WEXITSTATUS(status)) + "]";
    }
    return started ? text : "the child played no role";
  }

  // Plays a worker's role in a child and kills it `delayMs` after it began
  // the role (as KillAfter).
  std::string KillAfter(const std::string& role, const TRoleArgs& args, int32_t delayMs) {
    int report = -1;
    const pid_t worker = Spawn(role, args, 60, report);
    if (worker < 0) return "no worker";
    pollfd p{report, POLLIN, 0};
    char started = 0;
    const bool began = ::poll(&p, 1, 60000) == 1 && ::read(report, &started, 1) == 1 &&
                       started == role_detail::kStarted;
    if (began) platform::SleepMs(static_cast<uint32_t>(delayMs));
    ::kill(worker, SIGKILL);
    ::close(report);
    int status = 0;
    if (::waitpid(worker, &status, 0) != worker) return "the worker was lost";
    if (WIFEXITED(status)) return "the worker gave up with code " + std::to_string(WEXITSTATUS(status));
    if (!began) return "the worker never began its role";
    if (WTERMSIG(status) != SIGKILL) return "the worker died of signal " + std::to_string(WTERMSIG(status));
    return "";
  }

 private:
  // The child with its report pipe's reading end in `report`; -1 when it
  // cannot be started.
  pid_t Spawn(const std::string& role, const TRoleArgs& args, unsigned alarmSeconds, int& report) {
    using namespace role_detail;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return -1;
    std::vector<std::string> arguments = {
        "/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::string joined;
    for (size_t n = 0; n < args.size(); ++n) joined += (n > 0 ? std::string(1, kSeparator) : "") + args[n];
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      // The child runs its one test whole, reports nowhere else and makes
      // its folders in the scratch folder.
      bool dropped = false;
      for (const char* name : {kRoleVariable, kArgsVariable, kAlarmVariable, "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                               "GTEST_OUTPUT", "GTEST_SHARD_STATUS_FILE", "TMPDIR"}) {
        dropped = dropped || entry.starts_with(std::string(name) + "=");
      }
      if (!dropped) environment.push_back(entry);
    }
    environment.push_back(std::string(kRoleVariable) + "=" + role);
    environment.push_back(std::string(kArgsVariable) + "=" + joined);
    environment.push_back(std::string(kAlarmVariable) + "=" + std::to_string(alarmSeconds));
    environment.push_back("TMPDIR=" + scratch_);
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> list;
      for (std::string& text : texts) list.push_back(text.data());
      list.push_back(nullptr);
      return list;
    };
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], kReportDescriptor);
    // The child's own test report is not the test's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (failed != 0) {
      ::close(ends[0]);
      return -1;
    }
    report = ends[0];
    return child;
  }

  std::string scratch_;
};

}  // namespace qlb::crash
