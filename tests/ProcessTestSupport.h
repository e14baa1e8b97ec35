// Child processes for the tests that share files between processes: a pipe
// that carries one character at a time with a time-out, and a forked child
// that runs a body, ends by _exit with its result and dies by an alarm should
// the test break. Fork before the parent opens anything it must not share.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "foundation/QlbErrors.h"
#include "platform/PlatformTime.h"

namespace qlb::testing {

class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Send(char c) {
    if (::write(fds_[1], &c, 1) != 1) std::abort();
  }
  // The next character, or 0 after the time-out.
  char Receive(int timeoutMs = 20000) {
    pollfd p{fds_[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, timeoutMs) == 1 && ::read(fds_[0], &c, 1) == 1) return c;
    return 0;
  }

 private:
  int fds_[2];
};

// A line of text through a pipe, one character at a time; ReceiveLine gives
// what came before the newline, or before a character failed to come within
// the time-out.
inline void SendLine(Pipe& pipe, const std::string& text) {
  for (const char c : text) pipe.Send(c);
  pipe.Send('\n');
}
inline std::string ReceiveLine(Pipe& pipe, int timeoutMs) {
  std::string text;
  for (char c = pipe.Receive(timeoutMs); c != 0 && c != '\n'; c = pipe.Receive(timeoutMs)) text += c;
  return text;
}

// A child whose test died goes at its alarm. A child may live as long as
// its whole test, which an instrumented build on a busy machine runs for
// minutes, and holders wait up to two for their test's word to let go: an
// alarm shorter than that killed a holder the test still needed. Wait and
// the destructor kill a child that hangs.
constexpr unsigned kChildAlarmSeconds = 300;

class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(kChildAlarmSeconds);
      int code = 90;
      try {
        code = body();
      } catch (const EQlbEngine& e) {
        code = 100 + (e.ErrorCode % 100);
      } catch (...) {
        code = 99;
      }
      ::_exit(code);
    }
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit code, or -1 when the child had to be killed.
  int Wait(int timeoutMs = 30000) {
    for (int waited = 0; pid_ > 0 && waited < timeoutMs; waited += 5) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      platform::SleepMs(5);
    }
    Kill();
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// What a child run for its findings ended with.
struct TChildFindings {
  bool Exited = false;      // false: it died by signal `Signal`
  int Signal = 0;
  bool Skipped = false;     // `prepare` refused
  int ExitCode = 0;
  std::string Findings;     // what the body returned (or the exception it raised)
};

// Forks a child that runs `prepare` (false: the child ends as skipped), then
// `body`, and sends the body's findings back through a pipe. An alarm ends a
// child that hangs.
inline TChildFindings RunChildForFindings(const std::function<bool()>& prepare,
                                          const std::function<std::string()>& body) {
  constexpr int kSkipped = 77;
  TChildFindings result;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::alarm(60);
    ::close(fds[0]);
    if (!prepare()) ::_exit(kSkipped);
    std::string findings;
    try {
      findings = body();
    } catch (const std::exception& e) {
      findings = std::string("raised: ") + e.what();
    } catch (...) {
      findings = "raised a non-standard exception";
    }
    for (size_t sent = 0; sent < findings.size();) {
      const ssize_t n = ::write(fds[1], findings.data() + sent, findings.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    result.Findings.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) std::abort();
  result.Exited = WIFEXITED(status);
  result.Signal = result.Exited ? 0 : WTERMSIG(status);
  result.ExitCode = result.Exited ? WEXITSTATUS(status) : -1;
  result.Skipped = result.Exited && result.ExitCode == kSkipped;
  return result;
}

}  // namespace qlb::testing
