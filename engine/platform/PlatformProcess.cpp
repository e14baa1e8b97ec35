#include "platform/PlatformProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformFile.h"

namespace qlb::platform {

std::string CurrentDirectory() { return GetCurrentDir(); }

namespace {

// The whole of /proc/self/cmdline: the arguments, each ended by a zero byte.
std::string ReadCommandLine() {
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<std::string> ProgramArguments() {
  std::vector<std::string> arguments{ExecutablePath()};
  const std::string text = ReadCommandLine();
  // The first entry is the name the program was started by; its file is
  // element 0 already.
  size_t start = text.find('\0');
  if (start == std::string::npos) return arguments;
  ++start;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(FromDiskName(text.substr(start, end - start)));
    start = end + 1;
  }
  return arguments;
}

bool SetCurrentDirectory(const std::string& name) {
  if (::chdir(ToDiskPath(name).c_str()) == 0) return true;
  SetLastError(MapErrno(errno));
  return false;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) { ::pthread_atfork(prepare, parent, child); }

}  // namespace qlb::platform
