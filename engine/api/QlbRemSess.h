// The remote session: the engine session that forwards every engine API call
// to a database server over its named pipe. One request message goes out and
// one reply comes back per call, both built and decoded in one 8192-byte
// buffer with the formatter of QlbNPipeComm. The engine API's entries call it
// for handles of a remote session; it calls QlbNPipeComm and the session
// registry.
//
// The requests and replies are data: one table holds, per command code, the
// fields of the request and of the reply, and one encoder and one decoder
// follow it. Field letters:
//   s  the server session id (filled in, no argument)
//   c  a cursor or statement handle, sent as its low 8 bits
//   r  a relation handle, sent as (server session id - 1) * 256 + low 8 bits
//   l  a relation handle sent as its slot alone (low 8 bits)
//   w  16-bit   i  32-bit   a  8-bit text   u  UTF-16 text   b  block
//   B  a 16-bit count, then that many blocks
// The first reply letter is the result: w or i as it comes, h a cursor or
// statement handle made the client's (session number * 256 + low 8 bits when
// 1 or more), e a relation handle made the client's ((session number - 1) *
// 256 + low 8 bits when 1 or more), d a 32-bit result followed by data read
// straight from the pipe.
//
// A reply comes from outside: a wrong marker or echo, a short reply, a
// length that does not fit, or more than the buffer holds gives -108, and
// whatever is left of it is dropped before the next request. A value the
// wire cannot carry (a 16-bit field out of its range, a block of 65520 bytes
// or more) is refused with -107 before a byte is sent. Argument values go
// into request bytes only, never into an error text.
//
// Messages (little-endian, values as QlbNPipeComm writes them):
//   request  offset 0  2  marker 1
//                   2  2  command code
//                   4     the command's request fields
//   reply    offset 0  2  marker 2
//                   2  2  the request's command code
//                   4     the result (2 or 4 bytes), then the reply fields
// The data commands 0x70 and 0x82 read only marker, code and a 32-bit result
// from the buffer, then a 32-bit length and the data from the pipe; a length
// that is negative, passes the caller's maximum or differs from the bytes that
// follow is a communication error (-108).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/QlbNPipeComm.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/QlbSession.h"
#include "foundation/vrClasses.h"

namespace qlb {

// One argument of a request, in the order of its command's request fields.
using TQlbBlockList = std::span<const std::span<const uint8_t>>;
using TQlbWireArg = std::variant<int32_t, std::string_view, std::u16string_view, std::span<const uint8_t>, TQlbBlockList>;

// Where a reply field after the result goes. A text gets at most size - 1
// characters and a terminator; a block at most size bytes, their number in
// `Count`.
struct TQlbBlockOut {
  std::span<uint8_t> Buffer;
  int32_t* Count = nullptr;
};
using TQlbWireOut = std::variant<int32_t*, std::span<char>, std::span<char16_t>, TQlbBlockOut>;

struct TQlbRemoteCommand {
  uint16_t Code;
  std::string_view Request;
  std::string_view Reply;
};

// The command table; nullptr for a code it does not hold.
const TQlbRemoteCommand* FindRemoteCommand(uint16_t code);

class TQlbRemoteSession : public TQlbSession {
 public:
  static constexpr int32_t kBufferSize = 8192;
  static constexpr int32_t kMaxBlobWrite = 65520;
  static constexpr const char* kPipeName = "QuillbaseServer";

  // `location`: server name, ";", database path.
  explicit TQlbRemoteSession(std::string location);
  ~TQlbRemoteSession() override;

  bool IsConnected() override { return serverSessionId_ > 0; }
  // Opens the pipe and logs in with the database path; the login's answer,
  // or -106 when the server cannot be reached.
  int16_t Connect(uint16_t sessionNumber) override;
  void Disconnect() override;

  int16_t ServerSessionId() const { return serverSessionId_; }
  int32_t SessionNumber() const { return sessionNumber_; }
  const std::string& DatabasePath() const { return databasePath_; }

  // ---- Handle translation.
  int32_t ServerHandle(int32_t handle) const;
  int32_t ServerRelationHandle(int32_t handle) const;
  int32_t ClientHandle(int32_t handle) const;
  int32_t ClientRelationHandle(int32_t handle) const;

  // ---- The generic request: encodes `args` after the command's request
  // fields, sends, and decodes the reply's fields after the result into
  // `outs`. The result, converted as the command's first reply letter says,
  // or -106, -107, -108.
  int32_t Call(uint16_t code, std::initializer_list<TQlbWireArg> args = {},
               std::initializer_list<TQlbWireOut> outs = {});

  // ---- Commands with a rule of their own.
  // 0x70 and 0x82: the result, then at most buffer.size() bytes of data
  // straight into the buffer; `count` gets the number stored (0 on -108).
  int32_t GetData(uint16_t code, int32_t cursor, int32_t column, std::span<uint8_t> buffer, int32_t& count);
  int32_t PutBlobData(int32_t cursor, int32_t column, std::span<const uint8_t> data);
  int32_t PutWideMemoData(int32_t cursor, int32_t column, std::u16string_view text);
  // Candidate keys and a password have no field in the request: refused.
  int32_t CreateTable(std::span<const uint8_t> table, TQlbBlockList columns, TQlbBlockList checks,
                      TQlbBlockList foreignKeys, int32_t candidateKeyCount, std::string_view password);
  // Both ask for the cursor's record size first; OpenRelationCursor stops at
  // a negative answer, FindKey sends regardless.
  int32_t OpenRelationCursor(int32_t cursor, std::span<const uint8_t> record, std::string_view column);
  int32_t FindKey(int32_t cursor, std::string_view index, std::span<const uint8_t> key, bool exact, int32_t& found);
  // The server's last error; nothing, the server not asked, after a
  // failure of this side (LocalError).
  int32_t GetLastError(int16_t& code, std::span<char> buffer);
  // The last failure of this side since a reply last arrived (the server
  // gone, silent past the time limit, a reply that makes no sense): -106
  // or -108, 0 when none; and what happened.
  int32_t LocalError() const { return localError_; }
  const std::string& LocalDetail() const { return localDetail_; }

  static int32_t NotSupported() { return kApiNotSupported; }
  // The longest text a caller's buffer of the size takes with its zero, as
  // a 16-bit maximum field sends it.
  static int32_t TextMaximum(size_t bufferSize) {
    return bufferSize == 0 ? 0 : static_cast<int32_t>(std::min<size_t>(bufferSize - 1, 0xFFFF));
  }

  // ---- Message steps.
  void BeginRequest(uint16_t code);
  // Sends the request and reads the reply (at most expectedSize + 4 bytes,
  // or the whole buffer for -1): 0, -106 or -108.
  int32_t Transact(int32_t expectedSize);

 private:
  // -107 when an argument does not fit its field; nothing is written then.
  int32_t CheckArgs(const TQlbRemoteCommand& command, std::initializer_list<TQlbWireArg> args) const;
  void WriteArgs(const TQlbRemoteCommand& command, std::initializer_list<TQlbWireArg> args);
  int32_t ReadReply(const TQlbRemoteCommand& command, std::initializer_list<TQlbWireOut> outs);
  // Records a failure of this side (the server never heard of it) for
  // GetLastError; the code comes back. A connection that broke is closed.
  int32_t Failed(int32_t code, std::string detail, bool closePipe);

  std::string location_;
  std::string serverName_;
  std::string databasePath_;
  int32_t sessionNumber_ = 0;
  int16_t serverSessionId_ = 0;
  std::unique_ptr<TQlbClientNamedPipe> pipe_;
  TvrMemoryStream buffer_;
  TQlbFormatter formatter_;
  uint16_t command_ = 0;
  // The last failure of this side since a reply last arrived: -106 or
  // -108 and what happened; 0 when none.
  int32_t localError_ = 0;
  std::string localDetail_;
};

// The remote session registered under the number, or empty.
std::shared_ptr<TQlbRemoteSession> FindRemoteSession(int32_t sessionNumber);

// Registers a remote session for the location and connects it: its session
// number, or the failed login's answer (-106 when no server answers), the
// session then freed; -2 when the registry is full.
int32_t OpenRemoteSession(std::string_view location);

}  // namespace qlb
