// The program's HTTPS client: a blocking form post over libcurl, with an
// overall deadline per request. The mail relay and the order download call
// it on threads of their own, and either can be cancelled from any thread;
// it reports each reply header as it arrives (split into name and value) and
// streams the reply body to a file or into memory. The peer's certificate is always verified, against
// the system's authorities or a CA file; redirects are never followed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrix {

// An application/x-www-form-urlencoded body. Names and values are Windows-1252
// bytes; every byte but the unreserved ones (letters, digits, "-._~") is sent
// as %XX, so a value holding "&", "=", "%" or "+" can't start another field.
class FormBody {
 public:
  FormBody& Add(std::string_view name, std::string_view value);
  const std::string& Text() const { return text_; }

  static std::string Encode(std::string_view bytes);

 private:
  std::string text_;
};

struct THttpsProxy {
  std::string Server;  // empty: no proxy (the environment's proxy variables are not used either)
  int Port = 0;        // 0: the scheme's default
  std::string User;
  std::string Password;
};

class HttpsClient {
 public:
  using THeaderHandler = std::function<void(const std::string& name, const std::string& value)>;
  using TBodyHandler = std::function<void(std::string_view piece)>;

  static constexpr std::chrono::seconds kDefaultConnectTimeout{30};
  // A reply that moves no byte for this long is abandoned.
  static constexpr std::chrono::seconds kDefaultLowSpeedTime{60};
  // The longest a whole request may take, connection to last byte: a server
  // that trickles its reply (a byte now and then keeps the low-speed limit
  // quiet) is left then.
  static constexpr std::chrono::seconds kDefaultRequestTime{300};
  // Far above the largest real reply: 10,000 orders (a reply's most) with
  // every field full and five lines each are some 40 MiB.
  static constexpr uint64_t kDefaultMaxReplyBytes = uint64_t{128} << 20;

  HttpsClient();
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Settings that last across requests (Reset keeps them).
  void SetProxy(const THttpsProxy& proxy) { proxy_ = proxy; }
  const THttpsProxy& Proxy() const { return proxy_; }
  // Empty: the system's certificate authorities.
  void SetCaFile(const std::filesystem::path& caFile) { caFile_ = caFile; }
  void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
  void SetLowSpeedTime(std::chrono::seconds time) { lowSpeedTime_ = time; }
  // Above 0; the post fails with a time-out when the deadline passes.
  void SetRequestTime(std::chrono::milliseconds time) { requestTime_ = time; }
  std::chrono::milliseconds RequestTime() const { return requestTime_; }
  // A reply body larger than this is stopped as it arrives (or at once when
  // its announced length is larger) and the post fails; a reply file keeps
  // none of it.
  void SetMaxReplyBytes(uint64_t bytes) { maxReplyBytes_ = bytes; }
  uint64_t MaxReplyBytes() const { return maxReplyBytes_; }
  // Lets an http address through (the deployer asked for one); never a
  // fallback: an https address is still verified or fails.
  void SetAllowPlainHttp(bool allow) { allowPlainHttp_ = allow; }
  // Called for every header of the final reply, in order, while the post runs
  // (never for the status line or a proxy's CONNECT reply).
  void SetHeaderHandler(THeaderHandler handler) { headerHandler_ = std::move(handler); }
  // Called with every piece of the final reply's body as it arrives, on the
  // thread that posts, after the piece is stored.
  void SetBodyHandler(TBodyHandler handler) { bodyHandler_ = std::move(handler); }

  // From any thread: the running or next post stops soon and fails with
  // Cancelled set. Reset clears it.
  void Cancel() { cancel_.store(true); }
  bool Cancelled() const { return cancel_.load(); }

  // Forgets the last request and reply: reply file, status, body, error, a
  // cancel.
  void Reset();
  // The reply body goes to this file (created or truncated, mode 0600); empty:
  // into memory (ReplyBody).
  void SetReplyFile(const std::filesystem::path& file) { replyFile_ = file; }
  const std::filesystem::path& ReplyFile() const { return replyFile_; }

  // Posts the body to an https address and waits for the whole reply. True
  // when the reply arrived whole with a 2xx status; false on any failure
  // (connection, certificate, time-out, a body shorter than announced, another
  // status), with ErrorText saying why.
  bool Post(std::string_view url, std::string_view body, std::string_view contentType);

  long Status() const { return status_; }
  // The last post's whole body went out, whatever came back: a post that
  // failed then may still have been acted on by the server.
  bool RequestSent() const { return requestSent_; }
  const std::string& ReplyBody() const { return replyBody_; }
  // Never holds the request body, the reply or a password.
  const std::string& ErrorText() const { return errorText_; }
  // The last failure in a few words for the status bar, to follow the
  // server's name: "did not answer (connection refused)"; empty after a
  // success.
  const std::string& ShortReason() const { return shortReason_; }

 private:
  struct TTransfer;
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnBody(char* data, size_t size, size_t count, void* user);
  static int OnProgress(void* user, int64_t, int64_t, int64_t, int64_t);
  static bool WriteAll(TTransfer& transfer, const char* data, size_t length);

  THttpsProxy proxy_;
  std::filesystem::path caFile_;
  std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;
  std::chrono::seconds lowSpeedTime_ = kDefaultLowSpeedTime;
  std::chrono::milliseconds requestTime_ = kDefaultRequestTime;
  uint64_t maxReplyBytes_ = kDefaultMaxReplyBytes;
  THeaderHandler headerHandler_;
  TBodyHandler bodyHandler_;
  std::atomic<bool> cancel_{false};
  bool allowPlainHttp_ = false;

  std::filesystem::path replyFile_;
  long status_ = 0;
  bool requestSent_ = false;
  std::string replyBody_;
  std::string errorText_;
  std::string shortReason_;
};

}  // namespace kestrix
