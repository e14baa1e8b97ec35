/*
 * Encodes typed values into a memory stream, decodes them again, and carries the finished messages
 * over a socket. Each decoder first passes ReadFixed or ReadLength, which compare the bytes needed
 * with those left in the stream; the block and text readers then copy what fits and skip the
 * remainder. On the pipe side, Open comes first, and Write sets replyDue_ so that the next Read
 * waits for the reply with a time limit, while later Reads of the same reply do not.
 */
#include "api/QlbNPipeComm.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>

#include "foundation/QlbErrors.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

[[noreturn]] void RaiseCannotRead() { throw EReadError("Cannot read"); }

int32_t TextLength(const char* text) { return text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text)); }

// Counts 16-bit units, not characters, so a surrogate pair counts as two, matching the count on
// the wire.
int32_t TextLength(const char16_t* text) {
  if (text == nullptr) return 0;
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

// ----- Formatter

void TQlbFormatter::WriteWord(uint16_t value) {
  std::array<uint8_t, 2> bytes;
  TvrMemory::PutWord(bytes.data(), 0, value);
  stream_.WriteBuffer(bytes.data(), 2);
}

// The cast keeps the bit pattern: -1 is written as 0xFFFF, and ReadSmallInt casts it back to -1.
void TQlbFormatter::WriteSmallInt(int16_t value) { WriteWord(static_cast<uint16_t>(value)); }

void TQlbFormatter::WriteInteger(int32_t value) {
  std::array<uint8_t, 4> bytes;
  TvrMemory::PutInteger(bytes.data(), 0, value);
  stream_.WriteBuffer(bytes.data(), 4);
}

void TQlbFormatter::WriteBlock(const void* buffer, int32_t count) {
  Precondition(count >= 0, "TQlbFormatter.WriteBlock: negative count");
  WriteInteger(count);
  // With a count of 0 only the length is written and the buffer is not touched.
  if (count > 0) stream_.WriteBuffer(buffer, count);
}

void TQlbFormatter::WriteAnsiText(const char* text) {
  const int32_t n = TextLength(text);
  WriteInteger(n);
  if (n > 0) stream_.WriteBuffer(text, n);
}

void TQlbFormatter::WriteWideText(const char16_t* text) {
  const int32_t n = TextLength(text);
  WriteInteger(n);
  for (int32_t i = 0; i < n; ++i) WriteWord(static_cast<uint16_t>(text[i]));
}

void TQlbFormatter::ReadFixed(void* buffer, int32_t count) {
  if (stream_.Size() - stream_.Position() < count) RaiseCannotRead();
  stream_.ReadBuffer(buffer, count);
}

uint16_t TQlbFormatter::ReadWord() {
  std::array<uint8_t, 2> bytes;
  ReadFixed(bytes.data(), 2);
  return TvrMemory::GetWord(bytes.data(), 0);
}

int16_t TQlbFormatter::ReadSmallInt() { return static_cast<int16_t>(ReadWord()); }

int32_t TQlbFormatter::ReadInteger() {
  std::array<uint8_t, 4> bytes;
  ReadFixed(bytes.data(), 4);
  return TvrMemory::GetInteger(bytes.data(), 0);
}

int32_t TQlbFormatter::ReadLength(int32_t unitSize) {
  const int32_t n = ReadInteger();
  const int64_t left = stream_.Size() - stream_.Position();
  // The product is taken in 64 bits: a count of 1073741824 two-byte units needs 2147483648 bytes,
  // which would overflow 32 bits and could slip past the check.
  if (n < 0 || static_cast<int64_t>(n) * unitSize > left) RaiseCannotRead();
  return n;
}

void TQlbFormatter::Skip(int64_t count) {
  if (count > 0) stream_.Seek(count, TvrStream::soCurrent);
}

int32_t TQlbFormatter::ReadBlock(void* buffer, int32_t maximum) {
  const int32_t n = ReadLength(1);
  // With n = 10 and maximum = 4, four bytes are stored, six are skipped and 4 is returned.
  const int32_t m = std::min(n, std::max(maximum, 0));
  if (m > 0) stream_.ReadBuffer(buffer, m);
  Skip(n - m);
  return m;
}

void TQlbFormatter::ReadAnsiText(char* buffer, int32_t maximum) {
  const int32_t n = ReadLength(1);
  const int32_t m = std::min(n, std::max(maximum, 0));
  if (m > 0) stream_.ReadBuffer(buffer, m);
  Skip(n - m);
  // Written even when maximum is 0, so the buffer needs maximum + 1 elements.
  buffer[m] = 0;
}

void TQlbFormatter::ReadWideText(char16_t* buffer, int32_t maximum) {
  const int32_t n = ReadLength(2);
  const int32_t m = std::min(n, std::max(maximum, 0));
  for (int32_t i = 0; i < m; ++i) {
    std::array<uint8_t, 2> bytes;
    stream_.ReadBuffer(bytes.data(), 2);
    buffer[i] = static_cast<char16_t>(TvrMemory::GetWord(bytes.data(), 0));
  }
  // Skip counts bytes, not units: n = 5 and maximum = 3 skip 4 bytes.
  Skip(2 * static_cast<int64_t>(n - m));
  buffer[m] = 0;
}

// ----- Named pipe

void TQlbClientNamedPipe::Open() {
  // Copied once here, so a later SetReplyTimeLimit does not change a pipe that is already open.
  timeLimitMs_ = replyTimeLimitMs_.load();
  replyDue_ = false;
  if (!socket_.Connect(serverName_, pipeName_)) RaiseSystemError(platform::LastError());
}

void TQlbClientNamedPipe::Close() {
  socket_.Close();
  replyDue_ = false;
}

void TQlbClientNamedPipe::Write(const void* buffer, int32_t count) {
  if (!socket_.Send(buffer, count)) RaiseSystemError(platform::LastError());
  replyDue_ = true;
}

int32_t TQlbClientNamedPipe::Read(void* buffer, int32_t count) {
  // Waits only for the start of a reply; when part of one is still pending, or the socket is
  // closed, control goes straight to Receive.
  if (replyDue_ && !socket_.MoreData() && socket_.IsOpen()) {
    // A server that never answers must not hold the caller for ever.
    pollfd waiting{socket_.Handle(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, timeLimitMs_);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      socket_.Close();
      replyDue_ = false;
      // A limit of 30000 reads "30 seconds", one of 1500 "1500 milliseconds".
      const std::string limit = timeLimitMs_ % 1000 == 0 ? std::to_string(timeLimitMs_ / 1000) + " seconds"
                                                          : std::to_string(timeLimitMs_) + " milliseconds";
      throw EvrException("The database server did not answer within " + limit);
    }
  }
  replyDue_ = false;
  const int32_t n = socket_.Receive(buffer, count);
  if (n < 0) RaiseSystemError(platform::LastError());
  return n;
}

void TQlbClientNamedPipe::RaiseSystemError(int32_t code) { throw EvrException(platform::PipeErrorMessage(code)); }

}  // namespace qlb
