/*
 * Creates and removes private temporary folders, and creates new files that are readable and
 * writable by their owner only. Callers use engine names; each function converts to a disk path
 * for the system call, and failed system calls set LastError.
 */
#include "platform/PlatformTempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/PlatformFile.h"
#include "platform/PlatformRandom.h"

namespace qlb::platform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') {
    std::string base(tmp);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
  }
  return "/tmp";
}

}  // namespace

std::string MakePrivateTempDirectory(std::string_view prefix) {
  std::string pattern = TempBase() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen letters over the X's in place, so it needs a writable buffer ended
  // by a zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 whatever the umask says.
  if (::mkdtemp(buffer.data()) == nullptr) {
    SetLastError(MapErrno(errno));
    return {};
  }
  const std::string diskPath(buffer.data());
  std::string name = EngineDirectoryName(diskPath);
  // Without an engine name the caller could never remove the folder, so it goes at once.
  if (name.empty()) ::rmdir(diskPath.c_str());
  return name;
}

bool RemovePrivateTempDirectory(const std::string& directory) {
  std::string diskPath = ToDiskPath(directory);
  while (diskPath.size() > 1 && diskPath.back() == '/') diskPath.pop_back();
  // rmdir removes only an empty folder, so the caller deletes the contents first.
  if (::rmdir(diskPath.c_str()) != 0) {
    SetLastError(MapErrno(errno));
    return false;
  }
  return true;
}

std::string RandomLetters(int32_t count) {
  std::string letters;
  if (count <= 0) return letters;
  letters.resize(static_cast<size_t>(count));
  for (char& c : letters) c = static_cast<char>('a' + RandomBelow(26));
  return letters;
}

bool CreateExclusiveFile(const std::string& name) {
  const std::string diskPath = ToDiskPath(name);
  // O_EXCL makes the existence check and the creation one step; a link at that name, even a
  // dangling one, counts as existing.
  const int fd = ::open(diskPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        kPrivateFileMode);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? kErrorAlreadyExists : MapErrno(errno));
    return false;
  }
  ::close(fd);
  // The empty file stays on disk and holds the name for the caller to open later.
  return true;
}

}  // namespace qlb::platform
