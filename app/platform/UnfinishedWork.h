// Work that makes a whole file beside its target and renames it over it
// (backup, restore, export) leaves the fresh file behind when the program is
// killed meanwhile. Each such piece of work is marked in a folder of the
// program for as long as it runs: a mark found at the next start names work
// that did not finish, and leads to its fresh files, which go. The main
// window's backup, restore, auto backup and exports make marks; its start-up
// clears them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrix {

// Marks one piece of work for its scope. `what` (Windows-1252) says what did
// not happen if the program dies meanwhile ("the backup to ..."); `target`
// is the file the work replaces.
class TUnfinishedWorkMark {
 public:
  TUnfinishedWorkMark(const std::filesystem::path& markFolder, const std::string& what,
                      const std::filesystem::path& target);
  ~TUnfinishedWorkMark();
  TUnfinishedWorkMark(const TUnfinishedWorkMark&) = delete;
  TUnfinishedWorkMark& operator=(const TUnfinishedWorkMark&) = delete;

 private:
  std::filesystem::path mark_;
};

struct TUnfinishedWork {
  std::string What;
  std::filesystem::path Target;
  std::vector<std::filesystem::path> Removed;  // the fresh files that went
};

// True when the name is one the safe file's writers give a fresh file of
// this target: "." + stem + "." + six letters or digits + the extension.
bool IsFreshFileName(const std::filesystem::path& target, const std::string& name);

// The work the marks name, oldest first; each mark's fresh files and the
// mark itself are removed.
std::vector<TUnfinishedWork> ClearUnfinishedWork(const std::filesystem::path& markFolder);

}  // namespace kestrix
