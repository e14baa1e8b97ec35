// A stand-in database server for the named-pipe tests: a thread that listens
// on the server's socket in a fresh private runtime folder (XDG_RUNTIME_DIR
// points at it while the server lives), records each request it receives and
// answers it with the next fixed reply. When the replies run out it closes
// the connection and waits for the next one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScopedEnv.h"
#include "TestTempDir.h"

namespace qlb::testing {

using TMessage = std::vector<uint8_t>;

class TSeqPacketTestServer {
 public:
  static constexpr const char* kPipeName = "QuillbaseServer";

  // `underTmpDir`: no XDG_RUNTIME_DIR, the socket goes to the temporary
  // directory's per-user folder instead.
  explicit TSeqPacketTestServer(std::string server = "testhost", bool underTmpDir = false)
      : xdg_("XDG_RUNTIME_DIR", underTmpDir ? nullptr : runtime_.Path().c_str()) {
    if (underTmpDir) tmp_.emplace("TMPDIR", runtime_.Path().c_str());
    const std::string servers =
        runtime_.Path() + (underTmpDir ? "/quillbase-" + std::to_string(::geteuid()) : std::string("/quillbase"));
    folder_ = servers + "/" + server;
    if (::mkdir(servers.c_str(), 0700) != 0 || ::mkdir(folder_.c_str(), 0700) != 0) std::abort();
    socketPath_ = folder_ + "/" + kPipeName;
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || socketPath_.size() >= sizeof address.sun_path) std::abort();
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      std::abort();
    }
  }
  ~TSeqPacketTestServer() {
    Stop();
    if (listener_ >= 0) ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TSeqPacketTestServer(const TSeqPacketTestServer&) = delete;
  TSeqPacketTestServer& operator=(const TSeqPacketTestServer&) = delete;

  // Answers the requests in order with `replies`, one message each.
  void Start(std::vector<TMessage> replies) {
    replies_ = std::move(replies);
    thread_ = std::thread([this] { Serve(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    if (::write(stop_[1], &byte, 1) != 1) std::abort();
    thread_.join();
  }
  // No server listens any more; the socket file stays.
  void CloseListener() {
    Stop();
    ::close(listener_);
    listener_ = -1;
  }

  std::vector<TMessage> Requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  int32_t Connections() {
    std::lock_guard guard(lock_);
    return connections_;
  }
  const std::string& Folder() const { return folder_; }
  const std::string& Runtime() const { return runtime_.Path(); }

 private:
  // Waits for `fd` to be readable; false when the test stops the server and
  // nothing is waiting there, so connections made before Stop are counted.
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return fds[0].revents != 0;
  }

  void Serve() {
    size_t next = 0;
    while (Wait(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      {
        std::lock_guard guard(lock_);
        ++connections_;
      }
      while (next < replies_.size() && Wait(connection)) {
        const ssize_t size = ::recv(connection, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size <= 0) break;
        TMessage request(static_cast<size_t>(size));
        if (::recv(connection, request.data(), request.size(), 0) != size) break;
        {
          std::lock_guard guard(lock_);
          requests_.push_back(std::move(request));
        }
        const TMessage& reply = replies_[next++];
        if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      }
      ::close(connection);
    }
  }

  TempDir runtime_;
  ScopedEnv xdg_;
  std::optional<ScopedEnv> tmp_;
  std::string folder_;
  std::string socketPath_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<TMessage> replies_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<TMessage> requests_;
  int32_t connections_ = 0;
};

}  // namespace qlb::testing
