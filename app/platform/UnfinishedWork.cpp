/*
 * Leaves a small file on disk while a piece of work runs, so that a later start can tell what was
 * cut off. The constructor writes two lines into it, the description and the target path, and the
 * destructor deletes it; a process that dies in between leaves it behind. The clearing function
 * reads such files back, deletes the fresh files beside their targets and reports both.
 */
#include "app/platform/UnfinishedWork.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>

#include "app/platform/SafeFile.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkPrefix = "unfinished.";

// Marks of this process, in the order made: a counter beside the process id
// keeps two marks of one process apart.
std::atomic<unsigned> gMarkCounter{0};

}  // namespace

TUnfinishedWorkMark::TUnfinishedWorkMark(const fs::path& markFolder, const std::string& what, const fs::path& target) {
  std::error_code error;
  fs::create_directories(markFolder, error);
  mark_ = markFolder / (kMarkPrefix + std::to_string(::getpid()) + "." + std::to_string(++gMarkCounter));
  // Written in place, not through the safe writer: a mark cut short names no
  // target and is dropped at the next start. One that cannot be written costs
  // only the next start's word on this work.
  const std::string text = what + "\n" + target.string() + "\n";
  const int fd = ::open(mark_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  // close stands first so that && cannot skip it after a failed write; its own failure also counts
  // as not written.
  if (fd >= 0) written = ::close(fd) == 0 && written;
  // Syncing the folder puts the new directory entry on disk; a failure here does not undo the
  // mark.
  if (const int folder = ::open(markFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  // The empty path tells the destructor that there is nothing to remove.
  if (!written) {
    fs::remove(mark_, error);
    mark_.clear();
  }
}

TUnfinishedWorkMark::~TUnfinishedWorkMark() {
  if (mark_.empty()) return;
  std::error_code error;
  fs::remove(mark_, error);
}

bool IsFreshFileName(const fs::path& target, const std::string& name) {
  const std::string stem = "." + target.stem().string() + ".";
  const std::string extension = target.extension().string();
  constexpr size_t kRandom = 6;
  // The exact length keeps the compares below in range. For orders.db it is 8 + 6 + 3 = 17, as in
  // ".orders.a1B2c3.db".
  if (name.size() != stem.size() + kRandom + extension.size()) return false;
  if (name.compare(0, stem.size(), stem) != 0) return false;
  if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()),
                     name.begin() + static_cast<std::ptrdiff_t>(stem.size() + kRandom),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::vector<TUnfinishedWork> ClearUnfinishedWork(const fs::path& markFolder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> marks;
  std::error_code error;
  for (fs::directory_iterator it(markFolder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kMarkPrefix, 0) == 0) {
      marks.emplace_back(it->last_write_time(error), it->path());
    }
  }
  // Pairs sort by write time, then by path where the times are equal.
  std::sort(marks.begin(), marks.end());
  std::vector<TUnfinishedWork> found;
  for (const auto& [time, mark] : marks) {
    std::string text;
    if (ReadWholeFile(mark, text)) {
      const std::vector<std::string> lines = TextLines(text);
      // A mark without a target line is not reported, but it is still removed below.
      if (lines.size() >= 2 && !lines[1].empty()) {
        TUnfinishedWork work{lines[0], fs::path(lines[1]), {}};
        // A bare file name has no parent path, so its neighbours are looked for in the current
        // folder.
        const fs::path folder = work.Target.has_parent_path() ? work.Target.parent_path() : fs::path(".");
        std::error_code walk;
        for (fs::directory_iterator it(folder, walk), end; !walk && it != end; it.increment(walk)) {
          if (!IsFreshFileName(work.Target, it->path().filename().string())) continue;
          std::error_code removed;
          if (fs::remove(it->path(), removed)) work.Removed.push_back(it->path());
        }
        found.push_back(std::move(work));
      }
    }
    std::error_code ignored;
    fs::remove(mark, ignored);
  }
  return found;
}

}  // namespace kestrix
