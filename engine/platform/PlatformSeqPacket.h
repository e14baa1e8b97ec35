// The client end of the database server's named pipe: an AF_UNIX
// SOCK_SEQPACKET socket, which keeps message boundaries as a message-mode
// pipe does. The engine's named-pipe client (QlbNPipeComm) calls it; it calls
// the operating system (socket, connect, send, recv, SO_PEERCRED).
//
// Where the socket lives, for server name <server> and pipe name <pipe>:
//   $XDG_RUNTIME_DIR/quillbase/<server>/<pipe>      when the variable holds an absolute path
//   <temporary directory>/quillbase-<uid>/<server>/<pipe>   otherwise ($TMPDIR, else /tmp)
// Before anything is sent, the folder of the socket must be a real folder of
// the user that no one else may write to, and the process at the other end
// must run as the user.
//
// Messages: the client speaks first. A reply is received whole (sized with a
// peek) and served in pieces: a read smaller than the message answers the
// bytes read with LastError kErrorMoreData, the next read goes on where it
// stopped, and a read after the last piece answers 0 instead of waiting for
// another message. Sending the next request drops whatever is left of the
// reply, so the rest of one reply is never read as the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformFile.h"

namespace qlb::platform {

// Pipe error codes kept from the original system.
enum : int32_t {
  kErrorBrokenPipe = 109,
  kErrorInvalidName = 123,
  kErrorPipeBusy = 231,
  kErrorMoreData = 234,
};

// The system's text for an error of the pipe (the codes above and those of
// PlatformFile).
std::string PipeErrorMessage(int32_t code);

// A server or pipe name may be a host name only: letters, digits, ".", "-"
// and "_", not empty, never "." alone or holding "..", so it can never leave
// its folder.
bool IsValidPipeName(std::string_view name);

// The socket's path for the server and pipe names (see the header), or empty
// with LastError kErrorInvalidName when a name is not valid or
// kErrorFilenameTooLong when the path does not fit a socket address.
std::string PipeSocketPath(std::string_view serverName, std::string_view pipeName);

class TSeqPacketClient {
 public:
  TSeqPacketClient() = default;
  ~TSeqPacketClient() { Close(); }
  TSeqPacketClient(const TSeqPacketClient&) = delete;
  TSeqPacketClient& operator=(const TSeqPacketClient&) = delete;

  // Connects to the server's socket. False with LastError set: kErrorInvalidName
  // for a bad name (nothing on disk is looked at), kErrorFileNotFound when no
  // server listens there, kErrorPipeBusy when it takes no more connections,
  // kErrorAccessDenied when the folder or the peer is not the user's.
  bool Connect(std::string_view serverName, std::string_view pipeName);
  void Close();
  bool IsOpen() const { return socket_ >= 0; }
  // The socket, for waiting on it with a time limit; -1 when closed.
  int Handle() const { return socket_; }

  // Sends one message of `count` bytes. False with LastError set when the
  // socket refuses it or takes it only in part.
  bool Send(const void* buffer, int32_t count);
  // Serves up to `count` bytes of the reply (see the header); -1 with
  // LastError set when receiving fails.
  int32_t Receive(void* buffer, int32_t count);
  // Bytes of the current reply not yet served.
  bool MoreData() const { return served_ < message_.size(); }

 private:
  int socket_ = -1;
  // A reply may be received: set by Send, cleared when the reply arrives.
  bool replyDue_ = false;
  std::vector<uint8_t> message_;
  size_t served_ = 0;
};

}  // namespace qlb::platform
