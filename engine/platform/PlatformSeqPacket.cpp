/*
 * Connects to a server's local socket and exchanges whole messages over it. Connect builds the
 * path from checked names, checks the folder, connects and then checks the user at the other end;
 * the socket is kept only when all of that succeeded. Send then marks a reply as due, and Receive
 * fetches that reply into a buffer and hands it out in pieces over as many calls as the caller
 * needs. Failures are reported through LastError, with errno mapped differently for connecting and
 * for transferring.
 */
#include "platform/PlatformSeqPacket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qlb::platform {
namespace {

// The ranges are spelled out so that the locale has no say; a slash is not among them, so a name
// stays one path component.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// "/tmp//" becomes "/tmp", while "/" alone is kept.
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder that holds one folder per server.
std::string ServersFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is passed over, since a relative one would make the path
  // depend on the current directory.
  if (runtime != nullptr && runtime[0] == '/') return StripTrailingSlashes(runtime) + "/quillbase";
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && tmp[0] == '/' ? StripTrailingSlashes(tmp) : std::string("/tmp");
  return base + "/quillbase-" + std::to_string(::geteuid());
}

// Another user who may write to the folder could put a socket of their own
// there, so it must be a real folder of ours that only we can write to.
int32_t CheckSocketFolder(const std::string& folder) {
  struct stat st;
  // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? kErrorFileNotFound : MapErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

int32_t MapConnectErrno(int err) {
  switch (err) {
    // A socket file that nobody listens on is a server that is not there.
    case ENOENT:
    case ECONNREFUSED: return kErrorFileNotFound;
    case EAGAIN: return kErrorPipeBusy;
    default: return MapErrno(err);
  }
}

int32_t MapTransferErrno(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return kErrorBrokenPipe;
    default: return MapErrno(err);
  }
}

}  // namespace

std::string PipeErrorMessage(int32_t code) {
  switch (code) {
    case kErrorBrokenPipe: return "The pipe has been ended";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect";
    case kErrorPipeBusy: return "All pipe instances are busy";
    case kErrorMoreData: return "More data is available";
    default: return SystemErrorMessage(code);
  }
}

bool IsValidPipeName(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" is not valid either, while "a.b" is.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

std::string PipeSocketPath(std::string_view serverName, std::string_view pipeName) {
  if (!IsValidPipeName(serverName) || !IsValidPipeName(pipeName)) {
    SetLastError(kErrorInvalidName);
    return {};
  }
  std::string path = ServersFolder() + "/" + std::string(serverName) + "/" + std::string(pipeName);
  // The comparison is >= because the terminating zero needs a byte too: with the 108 bytes of
  // Linux, the longest path has 107 characters.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    SetLastError(kErrorFilenameTooLong);
    return {};
  }
  return path;
}

bool TSeqPacketClient::Connect(std::string_view serverName, std::string_view pipeName) {
  // An earlier connection is dropped first, so the client is closed after any failure below, even
  // one caused by a bad name.
  Close();
  const std::string path = PipeSocketPath(serverName, pipeName);
  if (path.empty()) return false;
  // A pipe name holds no slash, so cutting at the last one leaves the server's folder.
  const int32_t folderError = CheckSocketFolder(path.substr(0, path.rfind('/')));
  if (folderError != kErrorSuccess) {
    SetLastError(folderError);
    return false;
  }

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(MapErrno(errno));
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length was checked by PipeSocketPath, and the zeroed address supplies the terminator.
  std::memcpy(address.sun_path, path.data(), path.size());
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(fd);
    SetLastError(MapConnectErrno(err));
    return false;
  }

  // The folder may have changed since it was checked; the peer's own
  // credentials are what the kernel vouches for.
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peerSize != sizeof peer ||
      peer.uid != ::geteuid()) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return false;
  }
  socket_ = fd;
  replyDue_ = false;
  message_.clear();
  served_ = 0;
  return true;
}

void TSeqPacketClient::Close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  replyDue_ = false;
  message_.clear();
  served_ = 0;
}

bool TSeqPacketClient::Send(const void* buffer, int32_t count) {
  if (socket_ < 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The old reply goes before the count is checked, so even a failed Send leaves nothing for
  // Receive to serve.
  message_.clear();
  served_ = 0;
  replyDue_ = false;
  if (count < 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL: a server that went away is an error code, not a signal.
    sent = ::send(socket_, buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    SetLastError(MapTransferErrno(errno));
    return false;
  }
  if (sent != count) {
    SetLastError(kErrorGeneric);
    return false;
  }
  replyDue_ = true;
  return true;
}

int32_t TSeqPacketClient::Receive(void* buffer, int32_t count) {
  if (socket_ < 0) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  if (count < 0) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  // The socket is read only when the last reply is used up; until then each call is served from
  // message_.
  if (served_ >= message_.size()) {
    if (!replyDue_) {
      SetLastError(kErrorSuccess);
      return 0;
    }
    ssize_t size;
    do {
      // MSG_TRUNC gives the message's real length though no buffer is passed, and MSG_PEEK leaves
      // it queued for the second recv. A buffer that is too short there would lose the rest, as
      // the socket drops what does not fit.
      size = ::recv(socket_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
      SetLastError(MapTransferErrno(errno));
      return -1;
    }
    message_.resize(static_cast<size_t>(size));
    ssize_t received;
    do {
      received = ::recv(socket_, message_.data(), message_.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      message_.clear();
      SetLastError(MapTransferErrno(errno));
      return -1;
    }
    // The peer closed the connection, or the message was empty: nothing to serve.
    message_.resize(static_cast<size_t>(received));
    served_ = 0;
    // Cleared for an empty reply too, so the next Receive answers 0 instead of blocking.
    replyDue_ = false;
  }
  // A reply of 10 bytes read with count 4 comes as 4, 4 and 2 bytes, the first two with
  // kErrorMoreData and the last with kErrorSuccess; a fourth call returns 0.
  const size_t piece = std::min(message_.size() - served_, static_cast<size_t>(count));
  if (piece > 0) std::memcpy(buffer, message_.data() + served_, piece);
  served_ += piece;
  SetLastError(MoreData() ? int32_t{kErrorMoreData} : int32_t{kErrorSuccess});
  return static_cast<int32_t>(piece);
}

}  // namespace qlb::platform
