// The two lowest layers of the client of a database server: TQlbFormatter
// writes and reads the typed values of a message in a memory stream, and
// TQlbClientNamedPipe moves whole messages through the server's named pipe.
// The remote session builds each request with the formatter, sends it, reads
// the reply into the same stream and decodes it. They call the foundation's
// memory codecs and streams and the platform's sequenced-packet socket.
//
// Values on the wire, in the order the reader expects them (little-endian,
// no padding, no type tags):
//   word, small integer    2   unsigned or signed 16-bit
//   integer                4   signed 32-bit
//   block              4 + n   32-bit length n, then n bytes
//   8-bit text         4 + n   32-bit length n (no terminator), then n characters
//   UTF-16 text       4 + 2n   32-bit count n (no terminator), then n UTF-16LE units
//
// A reply comes from outside: every length is checked against what is left
// of the message before anything is taken, and a value that cannot be there
// (too few bytes, a negative length) raises EReadError "Cannot read" with
// nothing read past the message. A block or text longer than the caller's
// maximum is cut to it and the rest of its bytes skipped, so the values that
// follow it are read from their own place.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/vrClasses.h"
#include "platform/PlatformSeqPacket.h"

namespace qlb {

class TQlbFormatter {
 public:
  // The stream is not owned and must outlive the formatter.
  explicit TQlbFormatter(TvrMemoryStream& stream) : stream_(stream) {}

  void WriteWord(uint16_t value);
  void WriteSmallInt(int16_t value);
  void WriteInteger(int32_t value);
  void WriteBlock(const void* buffer, int32_t count);
  // A null text is written as the empty text.
  void WriteAnsiText(const char* text);
  void WriteWideText(const char16_t* text);

  uint16_t ReadWord();
  int16_t ReadSmallInt();
  int32_t ReadInteger();
  // Reads a block into `buffer` (room for `maximum` bytes); the number of
  // bytes stored.
  int32_t ReadBlock(void* buffer, int32_t maximum);
  // Reads a text into `buffer`, which has room for `maximum` characters and a
  // terminating zero; a negative maximum counts as 0.
  void ReadAnsiText(char* buffer, int32_t maximum);
  void ReadWideText(char16_t* buffer, int32_t maximum);

 private:
  // Reads the 32-bit length or count of a value that takes `unitSize` bytes
  // per unit, and checks the value is all there.
  int32_t ReadLength(int32_t unitSize);
  void ReadFixed(void* buffer, int32_t count);
  void Skip(int64_t count);

  TvrMemoryStream& stream_;
};

class TQlbClientNamedPipe {
 public:
  // How long a reply may take, in milliseconds.
  static constexpr int32_t kReplyTimeLimitMs = 30000;
  // The limit of the pipes opened from now on; the previous one comes back.
  static int32_t SetReplyTimeLimit(int32_t milliseconds) { return replyTimeLimitMs_.exchange(milliseconds); }

  TQlbClientNamedPipe(std::string serverName, std::string pipeName)
      : serverName_(std::move(serverName)), pipeName_(std::move(pipeName)) {}
  ~TQlbClientNamedPipe() { Close(); }
  TQlbClientNamedPipe(const TQlbClientNamedPipe&) = delete;
  TQlbClientNamedPipe& operator=(const TQlbClientNamedPipe&) = delete;

  // Connects to the server's pipe; raises the system error when there is no
  // such server, the names are not host names, or the pipe's folder or the
  // server is not the user's.
  void Open();
  void Close();
  bool IsOpen() const { return socket_.IsOpen(); }

  // Sends the `count` bytes as one message; raises the system error when
  // they cannot all be sent.
  void Write(const void* buffer, int32_t count);
  // Reads up to `count` bytes of the reply and answers the number read.
  // When the reply holds more, the bytes read are no failure: MoreData()
  // tells, and the next Read goes on with the rest. Once the reply is used
  // up, Read answers 0 until the next Write. A reply that has not begun to
  // arrive within the time limit raises EvrException; the pipe is then of
  // no further use (a late reply would answer the next request).
  int32_t Read(void* buffer, int32_t count);
  bool MoreData() const { return socket_.MoreData(); }

  // Raises EvrException with the system's text for the code; never the
  // bytes of a message, which may hold passwords.
  [[noreturn]] static void RaiseSystemError(int32_t code);

 private:
  static inline std::atomic<int32_t> replyTimeLimitMs_{kReplyTimeLimitMs};

  std::string serverName_;
  std::string pipeName_;
  platform::TSeqPacketClient socket_;
  int32_t timeLimitMs_ = kReplyTimeLimitMs;
  // Set by Write, cleared once the reply has begun to arrive.
  bool replyDue_ = false;
};

}  // namespace qlb
