// A fake HTTPS server for the program's tests: one thread on 127.0.0.1 (a
// port of the system's choice) answering connections from a script, one
// reply per connection, and recording what each request held. Its
// certificate is made at start under a test authority whose certificate is
// written to a CA file for the client. The loop is bounded: one connection
// per scripted reply, and every wait ends at a deadline or at Stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrix::testing {

using THeaderList = std::vector<std::pair<std::string, std::string>>;

struct TFakeReply {
  int Status = 200;
  THeaderList Headers;  // sent as given, letter case and order kept
  std::string Body;     // a Content-Length for it is added unless Headers has one or a Transfer-Encoding
  // Announce the whole body, send only this many bytes of it, then close.
  std::optional<std::size_t> CutAfter;
  // Read the request, then send nothing until the client gives up.
  bool Stall = false;
  // Send the head and this many bytes of the body, then wait until Gate is
  // set (or Stop, or the deadline) before sending the rest.
  std::optional<std::size_t> HoldAfter;
  std::shared_ptr<std::atomic<bool>> Gate;
};

struct TFakeRequest {
  std::string Method;
  std::string Path;
  THeaderList Headers;
  std::string Body;

  // The first header of this name, in any letter case; empty when none.
  std::string Header(const std::string& name) const;
};

class FakeHttpsServer {
 public:
  enum class TCertificate {
    Trusted,    // issued by the test authority for 127.0.0.1 and localhost
    WrongHost,  // issued by the test authority for another host name
    Untrusted,  // issued by an authority the CA file doesn't hold
  };

  // The CA file goes into this folder.
  FakeHttpsServer(const std::filesystem::path& folder, std::vector<TFakeReply> script,
                  TCertificate certificate = TCertificate::Trusted);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  const std::filesystem::path& CaFile() const { return caFile_; }

  // Ends the loop (a stall included) and waits for the thread; the records are
  // final afterwards.
  void Stop();

  std::vector<TFakeRequest> Requests() const;
  int Connections() const;
  int HandshakeFailures() const;

 private:
  struct TTls;
  void Run();
  void Serve(int fd, const TFakeReply& reply);

  std::vector<TFakeReply> script_;
  std::filesystem::path caFile_;
  std::unique_ptr<TTls> tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::vector<TFakeRequest> requests_;
  int connections_ = 0;
  int handshakeFailures_ = 0;

  std::thread thread_;
};

// A plain HTTP proxy for one tunnel: it takes a CONNECT request, records its
// head, answers with a reply that has headers of its own, and relays bytes
// between the client and 127.0.0.1 at the requested port until either side
// closes, the deadline comes, or Stop.
class FakeHttpProxy {
 public:
  FakeHttpProxy();
  ~FakeHttpProxy();
  FakeHttpProxy(const FakeHttpProxy&) = delete;
  FakeHttpProxy& operator=(const FakeHttpProxy&) = delete;

  int Port() const { return port_; }
  void Stop();
  // The CONNECT request's line and headers, as received.
  std::string ConnectHead() const;

 private:
  void Run();

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string connectHead_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedLoopbackPort();

}  // namespace kestrix::testing
