/*
 * Runs two loopback servers for tests, each on a thread of its own: an HTTPS server that plays a
 * script of replies, and a CONNECT proxy that tunnels one client. The HTTPS constructor makes
 * fresh keys and certificates, writes the CA to a PEM file for the client to trust, listens, and
 * only then starts its thread. That thread takes one connection per scripted reply: handshake,
 * request, recording, answer. Recorded data is shared with the test under a mutex, and a stop flag
 * polled in short slices ends the waits.
 */
#include "app/FakeHttpsServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrix::testing {

namespace {

using TClock = std::chrono::steady_clock;
// No single connection keeps the thread longer than this.
constexpr auto kConnectionLimit = std::chrono::seconds(30);
// How long the thread waits for the next connection.
constexpr auto kAcceptLimit = std::chrono::seconds(30);
// The slice after which every wait looks at the stop flag.
constexpr int kSliceMs = 20;
// Caps what is buffered from one peer at 1 MiB (1 << 20 = 1048576 bytes), for the HTTPS request as
// a whole and for the proxy's CONNECT head.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

struct TKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TCertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct TSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

// Turns a failed setup step into an exception. It is called only from code the constructors run,
// so the error reaches the thread creating the server and not the worker thread.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake HTTPS server: ") + what);
}

// A listening socket on 127.0.0.1 at a port of the system's choice.
int Listen(int& port) {
  // Non-blocking, so that an accept after poll can't hang if the client has gone in between; the
  // stop flag would not be looked at during such a hang.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to pick a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Closed before Check throws, since nothing else owns the descriptor yet.
  if (!ok) ::close(fd);
  Check(ok, "listen");
  port = ntohs(address.sin_port);
  return fd;
}

// Waits for one connection; -1 at the deadline or when stop is set.
int AcceptOne(int listenFd, const std::atomic<bool>& stop) {
  const auto deadline = TClock::now() + kAcceptLimit;
  while (!stop && TClock::now() < deadline) {
    pollfd waiting{listenFd, POLLIN, 0};
    if (::poll(&waiting, 1, kSliceMs) > 0) {
      // The flags are given again because on Linux an accepted socket does not inherit O_NONBLOCK
      // from the listening one. A failed accept goes back to polling until the deadline.
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

TKey NewKey() {
  TKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// X509_add_ext stores a copy of the extension, so the one built here is freed afterwards. Position
// -1 appends it after those already present.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for the key; an authority's when issuer is null (self-signed).
TCert MakeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                      const char* altNames) {
  TCert cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago (-3600 s) until a day from now (86400 s). The start in the past
  // tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // Must come before the extensions: the subject key identifier "hash" is computed from the public
  // key set here.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  // The context tells the extension code where to look: the key identifiers come from the subject
  // and issuer certificates given here. A self-signed certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, so the issuer must already carry one;
    // authorities made by this function do.
    AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it. Without an issuer key the certificate signs itself.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Compares header names, which HTTP treats as case-insensitive. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Defined ahead of the constructor and destructor, which need the complete type to create and
// destroy the object behind tls_.
struct FakeHttpsServer::TTls {
  // Its deleter is named here, not in the file's anonymous namespace: the
  // class is declared in the header.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Ctx{nullptr, &SSL_CTX_free};
};

// Returns the first match in the order received. A missing header and one with an empty value both
// give an empty string.
std::string TFakeRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (EqualNoCase(key, name)) return value;
  return {};
}

FakeHttpsServer::FakeHttpsServer(const std::filesystem::path& folder, std::vector<TFakeReply> script,
                                 TCertificate certificate)
    : script_(std::move(script)), caFile_(folder / "fake-ca.pem"), tls_(std::make_unique<TTls>()) {
  // OpenSSL writes to the socket with write(), so a client that hung up (one
  // that refused the certificate) would end the test process by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  TKey caKey = NewKey();
  TCert caCert = MakeCertificate(caKey.get(), "Kestrix Test Authority", 1, nullptr, nullptr, nullptr);
  TKey otherKey = NewKey();
  TCert otherCert = MakeCertificate(otherKey.get(), "Unknown Authority", 2, nullptr, nullptr, nullptr);
  // The server certificate is then signed by the second authority, while the PEM file still holds
  // only the first, so a client trusting that file finds no valid chain.
  const bool untrusted = certificate == TCertificate::Untrusted;
  const char* altNames =
      certificate == TCertificate::WrongHost ? "DNS:orders.invalid" : "IP:127.0.0.1,DNS:localhost";
  TKey serverKey = NewKey();
  TCert serverCert = MakeCertificate(serverKey.get(), "fake order server", 3, untrusted ? otherCert.get() : caCert.get(),
                                     untrusted ? otherKey.get() : caKey.get(), altNames);

  FILE* file = std::fopen(caFile_.c_str(), "w");
  Check(file != nullptr, "CA file");
  const bool written = PEM_write_X509(file, caCert.get()) == 1;
  // fclose is evaluated first, so the file is closed even after a failed write. Its result matters
  // too: buffered data may only reach the disk here.
  Check(std::fclose(file) == 0 && written, "CA file");

  tls_->Ctx.reset(SSL_CTX_new(TLS_server_method()));
  Check(tls_->Ctx != nullptr, "TLS context");
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs when the constructor ends.
  Check(SSL_CTX_use_certificate(tls_->Ctx.get(), serverCert.get()) == 1, "server certificate");
  Check(SSL_CTX_use_PrivateKey(tls_->Ctx.get(), serverKey.get()) == 1, "server key");

  listenFd_ = Listen(port_);

  // Started last, because Run uses the script, the TLS context and the listening socket. Clients
  // can connect as soon as the constructor returns: the socket already listens and the backlog
  // holds them.
  thread_ = std::thread([this] { Run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  // The thread must be joined before the socket is closed, or it could poll a descriptor number
  // that has been closed or reused.
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string FakeHttpsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Can be called repeatedly: after the first join the thread is no longer joinable. Waits on
// sockets notice the flag after at most about one slice, so the join is short.
void FakeHttpsServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the lock, so the caller can inspect it while the thread goes on
// recording.
std::vector<TFakeRequest> FakeHttpsServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeHttpsServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int FakeHttpsServer::HandshakeFailures() const {
  std::lock_guard lock(mutex_);
  return handshakeFailures_;
}

// Each connection uses up one reply, even if its handshake fails or no full request arrives. The
// thread ends after the last reply, at Stop, or when no client comes within the accept limit.
void FakeHttpsServer::Run() {
  for (const TFakeReply& reply : script_) {
    const int fd = AcceptOne(listenFd_, stop_);
    if (fd < 0) return;
    {
      // Counted before serving, so connections that never get through the handshake are included.
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    Serve(fd, reply);
    ::close(fd);
  }
}

void FakeHttpsServer::Serve(int fd, const TFakeReply& reply) {
  // One deadline covers the whole connection: handshake, request, stall, hold and answer share it.
  const auto deadline = TClock::now() + kConnectionLimit;
  std::unique_ptr<SSL, TSslFree> ssl(SSL_new(tls_->Ctx.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);

  // Runs a TLS step on the non-blocking socket until it is done, fails, or the
  // deadline or Stop comes; returns the step's last result.
  auto retry = [&](auto step) {
    for (;;) {
      const int result = step();
      if (result > 0) return result;
      const int error = SSL_get_error(ssl.get(), result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return result;
      if (stop_ || TClock::now() >= deadline) return -1;
      // The direction follows what OpenSSL asks for, not the kind of step: a write may need to
      // read first, and the reverse.
      pollfd waiting{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&waiting, 1, kSliceMs);
    }
  };

  // A refusal by the client, a deadline and a Stop during the handshake all count as failures
  // here.
  if (retry([&] { return SSL_accept(ssl.get()); }) <= 0) {
    // SSL_get_error also looks at the thread's error queue, so entries left behind could make a
    // later connection on this thread look failed.
    ERR_clear_error();
    std::lock_guard lock(mutex_);
    ++handshakeFailures_;
    return;
  }

  std::string received;
  char buffer[4096];
  // Appends the next decrypted bytes to received. False means the peer closed, an error, the
  // deadline, Stop, or more than the allowed total.
  auto readMore = [&] {
    const int n = retry([&] { return SSL_read(ssl.get(), buffer, sizeof buffer); });
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    return received.size() <= kMaxRequestBytes;
  };

  std::size_t headEnd;
  // The head may arrive in pieces, so the whole buffer is searched again after each read. A client
  // that leaves before the blank line is not recorded as a request.
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) return;

  TFakeRequest request;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < headEnd) {
    // Always found: the last header line ends at headEnd itself, and lineStart then moves past
    // headEnd and ends the loop.
    std::size_t lineEnd = received.find("\r\n", lineStart);
    const std::string line = received.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      first = false;
      // For "GET /orders HTTP/1.1" the spaces are at 3 and 11, so the method is 3 characters from
      // 0 and the path 11 - 3 - 1 = 7 characters from 4.
      const std::size_t space1 = line.find(' ');
      const std::size_t space2 = line.find(' ', space1 + 1);
      request.Method = line.substr(0, space1);
      request.Path = line.substr(space1 + 1, space2 - space1 - 1);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    request.Headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
  }
  const std::string lengthText = request.Header("Content-Length");
  const std::size_t bodyLength = lengthText.empty() ? 0 : std::stoul(lengthText);
  // Skips the four bytes of the blank-line marker. Part or all of the body may already have
  // arrived along with the head.
  const std::size_t bodyStart = headEnd + 4;
  while (received.size() < bodyStart + bodyLength)
    if (!readMore()) return;
  request.Body = received.substr(bodyStart, bodyLength);
  {
    // Recorded before anything is sent, so a test whose client has the answer will find the
    // request in Requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  if (reply.Stall) {
    // Nothing is sent; the read ends when the client closes, or at Stop.
    while (readMore()) {
    }
    return;
  }

  std::string answer = "HTTP/1.1 " + std::to_string(reply.Status) + " " + ReasonPhrase(reply.Status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.Headers) {
    answer += name + ": " + value + "\r\n";
    // A chunked reply carries its own framing in the body.
    hasLength = hasLength || EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Transfer-Encoding");
  }
  // Uses the full body size even when CutAfter shortens what is sent: a body of 100 bytes cut
  // after 40 announces 100, and the client sees the connection end early.
  if (!hasLength) answer += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
  answer += "Connection: close\r\n\r\n";
  const std::size_t headLength = answer.size();
  answer += reply.CutAfter ? reply.Body.substr(0, *reply.CutAfter) : reply.Body;

  // Sends answer up to the offset end and advances sent. OpenSSL wants an interrupted write
  // repeated with the same arguments; this holds because sent changes only after a successful
  // write.
  auto sendUpTo = [&](std::size_t& sent, std::size_t end) {
    while (sent < end) {
      const int n = retry([&] { return SSL_write(ssl.get(), answer.data() + sent, static_cast<int>(end - sent)); });
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::size_t sent = 0;
  if (reply.HoldAfter && reply.Gate) {
    // HoldAfter counts body bytes, so the head is added: a head of 90 bytes and a hold after 10
    // sends 100 bytes, then waits for the gate. The minimum covers a body shorter than that.
    if (!sendUpTo(sent, std::min(answer.size(), headLength + *reply.HoldAfter))) return;
    while (!reply.Gate->load() && !stop_ && TClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
  // Continues from sent, so held bytes are not repeated; without a hold this sends the whole
  // answer.
  if (!sendUpTo(sent, answer.size())) return;
  // One close_notify; the client's own isn't waited for.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

FakeHttpProxy::FakeHttpProxy() {
  ::signal(SIGPIPE, SIG_IGN);
  listenFd_ = Listen(port_);
  thread_ = std::thread([this] { Run(); });
}

FakeHttpProxy::~FakeHttpProxy() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void FakeHttpProxy::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpProxy::ConnectHead() const {
  std::lock_guard lock(mutex_);
  return connectHead_;
}

void FakeHttpProxy::Run() {
  const int client = AcceptOne(listenFd_, stop_);
  if (client < 0) return;
  const auto deadline = TClock::now() + kConnectionLimit;
  int target = -1;
  char buffer[4096];
  std::string head;
  // Reads what is there; false when the peer closed or the wait is over.
  auto readSome = [&](int fd, std::string& into) {
    while (!stop_ && TClock::now() < deadline) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, kSliceMs) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
      return n > 0 || (n < 0 && errno == EAGAIN);
    }
    return false;
  };
  // Sends all the bytes or reports false; a full socket buffer is waited out with poll.
  // MSG_NOSIGNAL turns a vanished peer into an error return instead of a signal.
  auto sendAll = [&](int fd, std::string_view bytes) {
    while (!bytes.empty() && !stop_ && TClock::now() < deadline) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd waiting{fd, POLLOUT, 0};
        ::poll(&waiting, 1, kSliceMs);
      } else {
        return false;
      }
    }
    return bytes.empty();
  };

  std::size_t headEnd;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos && head.size() < kMaxRequestBytes)
    if (!readSome(client, head)) break;
  if (headEnd != std::string::npos) {
    // Keeps the blank line, so ConnectHead() gives the head as it came.
    head.resize(headEnd + 4);
    {
      std::lock_guard lock(mutex_);
      connectHead_ = head;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1": only the loopback address is served.
    const std::size_t colon = head.find(':');
    const std::size_t space = head.find(' ', colon);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
    target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters: connect runs while the socket still blocks, so its result is final, and
    // the client hears 200 only once the target is reached. If a step fails, the client is just
    // disconnected without a reply.
    if (target >= 0 && head.starts_with("CONNECT ") &&
        ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::fcntl(target, F_SETFL, O_NONBLOCK) == 0 &&
        sendAll(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: fake-proxy\r\n\r\n")) {
      bool open = true;
      while (open && !stop_ && TClock::now() < deadline) {
        pollfd both[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(both, 2, kSliceMs) <= 0) continue;
        for (int side = 0; side < 2 && open; ++side) {
          // A hang-up or error also sets revents; recv then returns 0 or an error, which ends the
          // tunnel.
          if (both[side].revents == 0) continue;
          const ssize_t n = ::recv(both[side].fd, buffer, sizeof buffer, 0);
          if (n < 0 && errno == EAGAIN) continue;
          // Side 0 is the client and 1 the target, so 1 - side is the opposite end. Bytes pass
          // unchanged, and each block is fully sent before the shared buffer is used again. When
          // either end closes, both directions stop.
          open = n > 0 && sendAll(both[1 - side].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
      }
    }
  }
  if (target >= 0) ::close(target);
  ::close(client);
}

// Binds to let the system pick a port, reads its number and closes the socket without ever
// listening, so a connection attempt there finds no listener from this function.
int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kestrix::testing
