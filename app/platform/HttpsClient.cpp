/*
 * Sends a POST request through libcurl, waits for its end and takes the reply into memory or a
 * file, up to a maximum size. FormBody builds encoded form text that can serve as the body. Post
 * sets up a handle and a TTransfer; while libcurl runs, it calls OnHeader, OnBody and OnProgress
 * with that record, and these end the transfer by their return values and note the cause in it.
 * Post then turns the outcome into a status, a full error text and a short reason. Post does not
 * clear cancel_, so a cancelled client needs Reset before its next post.
 */
#include "app/platform/HttpsClient.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix {

namespace {

// The characters that a URL carries unencoded. The ranges are written out so that the process
// locale has no say, as it would with isalnum.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are taken off the back because libcurl hands over header lines with their CR and LF.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void InitCurlOnce() {
  // Not thread-safe in libcurl itself, so the first client does it for all.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct TSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Owns one file descriptor and closes it on every way out of Post, exceptions included. It cannot
// be copied, as two owners would close the same number twice.
class TFileHandle {
 public:
  TFileHandle() = default;
  ~TFileHandle() { Close(); }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Returns the result of close, since some write errors show up only there. The descriptor is
  // forgotten even on failure, so the destructor does not close it again.
  int Close() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Joins pairs with "&" and encodes both sides, so separators inside a value cannot be mistaken for
// the form's own. Adding "a b" with "1&2" gives "a%20b=1%262".
FormBody& FormBody::Add(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_ += '&';
  text_ += Encode(name);
  text_ += '=';
  text_ += Encode(value);
  return *this;
}

std::string FormBody::Encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the text does not grow again while it is
  // filled.
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // A plain char may be negative, which would give a wrong index into the digits below. The byte
    // 0xE9 is split into 14 and 9 and gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The state of one post, shared with the callbacks through libcurl's user pointer. It lives on
// Post's stack, so it is valid only while that call runs.
struct HttpsClient::TTransfer {
  HttpsClient* Client = nullptr;
  int Fd = -1;                   // the reply file, or -1 for memory
  uint64_t Received = 0;         // body bytes taken
  bool TooLarge = false;         // the body passed the maximum
  bool Informational = false;    // inside a 1xx reply, whose headers aren't the reply's
  std::string WriteError;        // the reply file's write failure
  std::exception_ptr HandlerError;
};

namespace {

// What the merchant is told about a failed transfer, after the server's name.
std::string ShortReasonOf(CURLcode code, long osError) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      // The system's message starts in lower case because it stands inside the sentence:
      // "Connection refused" becomes "did not answer (connection refused)".
      std::string cause = osError != 0 ? std::strerror(static_cast<int>(osError)) : "no connection";
      if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
      return "did not answer (" + cause + ")";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not be found (unknown host name)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      return "could not be trusted (certificate check failed)";
    case CURLE_SSL_CACERT_BADFILE:
      return "could not be checked (the CA file cannot be read)";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "sent an incomplete reply";
    default:
      return std::string("could not be reached (") + curl_easy_strerror(code) + ")";
  }
}

// "128 MiB", "1.5 KiB", "900 bytes".
std::string SizeText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so 2048 GiB stays in GiB instead of running past the table.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // A whole value is shown without decimals. 1536 bytes divide once to 1.5 and give "1.5 KiB";
  // 2048 give "2 KiB".
  std::snprintf(text, sizeof text, value == static_cast<double>(static_cast<uint64_t>(value)) ? "%.0f %s" : "%.1f %s",
                value, kUnits[unit]);
  return text;
}

}  // namespace

HttpsClient::HttpsClient() { InitCurlOnce(); }

HttpsClient::~HttpsClient() = default;

// Also forgets the reply file, so the next post takes its reply into memory unless a file is set
// again.
void HttpsClient::Reset() {
  requestSent_ = false;
  replyFile_.clear();
  status_ = 0;
  replyBody_.clear();
  errorText_.clear();
  shortReason_.clear();
  cancel_.store(false);
}

// libcurl passes one whole header line per call, without a closing zero. Returning anything but
// the line's length ends the transfer.
size_t HttpsClient::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<TTransfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A status line opens a reply: an interim 1xx one's headers are skipped.
    const size_t space = line.find(' ');
    // In "HTTP/1.1 100 Continue" the character after the first blank is "1", which sets the mark;
    // the status line of the final reply clears it again.
    transfer.Informational = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    return length;
  }
  if (transfer.Informational || !transfer.Client->headerHandler_) return length;
  const size_t colon = line.find(':');
  // The blank line ending the headers, and obsolete folded lines, carry no header.
  if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') return length;
  try {
    transfer.Client->headerHandler_(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  } catch (...) {
    // An exception must not cross libcurl's C frames; it ends the transfer and
    // is rethrown once the post has returned.
    transfer.HandlerError = std::current_exception();
    return 0;
  }
  return length;
}

static_assert(std::is_same_v<curl_off_t, int64_t>, "the progress callback takes curl_off_t");

// A result other than zero makes libcurl end the transfer. The byte counts it passes are not
// needed.
int HttpsClient::OnProgress(void* user, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<TTransfer*>(user)->Client->cancel_.load() ? 1 : 0;
}

// Called for each piece of the body as it arrives; a return of 0 for a piece that has bytes ends
// the transfer.
size_t HttpsClient::OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<TTransfer*>(user);
  const size_t length = size * count;
  if (transfer.Client->cancel_.load()) return 0;
  // Received stays at or below the maximum, so the subtraction cannot wrap, whereas adding the
  // length first could. With a maximum of 100 and 90 received, 10 more bytes are taken and 11
  // refused.
  if (length > transfer.Client->maxReplyBytes_ - transfer.Received) {
    transfer.TooLarge = true;
    return 0;
  }
  transfer.Received += length;
  if (transfer.Fd < 0) {
    transfer.Client->replyBody_.append(data, length);
  } else if (!WriteAll(transfer, data, length)) {
    return 0;
  }
  // The handler gets a piece after it has been stored, so bytes that could not be written are not
  // passed on.
  if (transfer.Client->bodyHandler_) {
    try {
      transfer.Client->bodyHandler_(std::string_view(data, length));
    } catch (...) {
      transfer.HandlerError = std::current_exception();
      return 0;
    }
  }
  return length;
}

// A write may take fewer bytes than asked or be interrupted by a signal, so it goes on until the
// whole piece is out. The error is kept as text at once, because later calls may change errno.
bool HttpsClient::WriteAll(TTransfer& transfer, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t written = ::write(transfer.Fd, data + done, length - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      transfer.WriteError = std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// The results of the post before are cleared first, so an early return does not leave old values
// behind.
bool HttpsClient::Post(std::string_view url, std::string_view body, std::string_view contentType) {
  requestSent_ = false;
  status_ = 0;
  replyBody_.clear();
  errorText_.clear();
  shortReason_.clear();
  // Sets both texts and returns false, so a failure can be left with a single return statement.
  auto fail = [this](std::string text, std::string reason = "could not be reached") {
    errorText_ = std::move(text);
    shortReason_ = std::move(reason);
    return false;
  };
  // A line break in the value would start a further header line in the request.
  if (contentType.find_first_of("\r\n") != std::string_view::npos) return fail("The content type is not a header value.");

  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("The HTTPS client could not be started.");

  TFileHandle file;
  if (!replyFile_.empty()) {
    // O_TRUNC empties an older reply before the request is sent, so it is gone even if the post
    // fails. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    file.Reset(::open(replyFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // An older file keeps its mode through O_CREAT; the reply is private.
    if (file.Get() < 0 || ::fchmod(file.Get(), 0600) != 0)
      return fail("Cannot write the reply file " + replyFile_.string() + ": " + std::strerror(errno));
  }

  TTransfer transfer;
  transfer.Client = this;
  transfer.Fd = file.Get();

  // A string_view need not end in a zero, which libcurl's string options require.
  const std::string urlText(url);
  const std::string typeHeader = "Content-Type: " + std::string(contentType);
  std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, typeHeader.c_str()));
  // No "Expect: 100-continue" wait before the body.
  if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!headers) return fail("The HTTPS client ran out of memory.");

  const std::string caFile = caFile_.string();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, urlText.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, allowPlainHttp_ ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed; its 3xx status comes back and is reported as a failure at the end.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The first option checks the certificate's chain, the second that it was issued for this host
  // name. Both are needed, since a valid certificate may belong to another host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  // Together with the next option this ends a transfer that stays below one byte a second for
  // lowSpeedTime_ seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedTime_.count()));
  // libcurl takes 0 as no time limit at all, so a request time of 0 or less becomes 1 millisecond.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(requestTime_.count(), 1)));
  // Refuses an announced length above the maximum before any body byte; a
  // reply without one is counted in OnBody.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(maxReplyBytes_, INT64_MAX)));

  // An empty proxy also keeps libcurl from taking one from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_.Server.c_str());
  if (!proxy_.Server.empty()) {
    if (proxy_.Port > 0) curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy_.Port));
    if (!proxy_.User.empty() || !proxy_.Password.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_.User.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_.Password.c_str());
    }
    // Without this the proxy's own reply to CONNECT would reach OnHeader and be passed on as
    // headers of the server.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The size is given because the body may contain zero bytes and need not end in one. libcurl
  // does not copy the body, so the caller's bytes must stay unchanged until the transfer is over.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpsClient::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpsClient::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Called at least once a second, so a cancel ends a silent transfer too.
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &HttpsClient::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // libcurl leaves the progress function uncalled until this is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  // Blocks until the transfer ends; the callbacks run inside this call.
  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // Set before the failure returns, so it can be read after a failed post as well. For a body of
  // 500 bytes, 300 sent leave it false.
  requestSent_ = uploaded >= 0 && static_cast<uint64_t>(uploaded) >= body.size();
  // Thrown on to the caller instead of being reported as a failure text, with the status and
  // requestSent_ already set. The handle, header list and file are released on the way out.
  if (transfer.HandlerError) std::rethrow_exception(transfer.HandlerError);

  long osError = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osError);
  // Covers both ways of finding the reply too large: counted in OnBody, or announced by the
  // server.
  const bool tooLarge = code != CURLE_OK && (transfer.TooLarge || code == CURLE_FILESIZE_EXCEEDED);
  // What arrived of a reply too large is of no use and may be large itself.
  if (tooLarge && file.Get() >= 0 && ::ftruncate(file.Get(), 0) != 0) {
    // The caller removes the file after a failure anyway.
  }
  // Closed here and not left to the destructor, so that a late write error turns a good transfer
  // into a failure. After a failed transfer the transfer's own error is reported instead.
  if (file.Get() >= 0 && file.Close() != 0 && code == CURLE_OK)
    return fail("Cannot write the reply file " + replyFile_.string() + ": " + std::strerror(errno),
                "sent a reply that could not be saved");
  if (code != CURLE_OK) {
    // The causes known from the callbacks are asked first, because libcurl's code says only that a
    // callback stopped the transfer.
    if (cancel_.load()) return fail("HTTPS post cancelled.", "was left (cancelled)");
    if (tooLarge) {
      replyBody_.clear();
      // Clearing alone would keep the memory of a large partial reply.
      replyBody_.shrink_to_fit();
      const std::string limit = SizeText(maxReplyBytes_);
      return fail("HTTPS post failed: the reply is larger than " + limit + ", the most that is taken.",
                  "sent a reply larger than " + limit);
    }
    if (!transfer.WriteError.empty())
      return fail("Cannot write the reply file " + replyFile_.string() + ": " + transfer.WriteError,
                  "sent a reply that could not be saved");
    std::string text = "HTTPS post failed: ";
    // The buffer holds libcurl's detailed message when it has one; otherwise the general text for
    // the code is used.
    text += errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    return fail(std::move(text), ShortReasonOf(code, osError));
  }
  // The reply body is kept here, in memory or in the file, so the caller can still read what the
  // server said about the error.
  if (status_ < 200 || status_ > 299)
    return fail("HTTPS post failed: the server answered with status " + std::to_string(status_) + ".",
                "answered with status " + std::to_string(status_));
  return true;
}

}  // namespace kestrix
