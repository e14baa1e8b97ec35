// Takes arbitrary bytes as the marker a rename or an alteration of a table
// left beside it (cut by a death, from another database or written by
// another program) and lets the next open's recovery act on it, in a folder
// of the table's files, files aside and work files, and files outside it.
// The first byte chooses the marker's kind, the next two which files exist;
// the rest is the marker. The recovery may name plain files of the table's
// folder only; a rename's recovery only renames, and an alteration's deletes
// only files aside ("...~"), work files ("~...") and a file whose copy aside
// takes its place; no rename overwrites a file, no file stays open.
// Anything else, or any crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbErrors.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

constexpr std::string_view kFolder = "db/";

[[noreturn]] void Finding(const char* what, const std::string& name) {
  std::fprintf(stderr, "marker recovery %s: \"%s\"\n", what, name.c_str());
  std::abort();
}

// The file name inside the table's folder, or a finding.
std::string InFolder(const std::string& path) {
  if (path.compare(0, kFolder.size(), kFolder) != 0) Finding("reaches outside the folder", path);
  const std::string name = path.substr(kFolder.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/:") != std::string::npos) {
    Finding("names no plain file", path);
  }
  return name;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The memory file system with a listing of the folder and a watch on every
// name the recovery asks about.
class WatchedFileSystem : public qlb::testing::MemoryFileSystemFake {
public:
  bool AlterKind = false;
  std::string Marker;

  void Put(const std::string& path, const std::string& content) {
    PutContent(path, std::vector<uint8_t>(content.begin(), content.end()));
    names_.insert(path);
  }

  bool FindFirst(const std::string& pattern, uint32_t mask, TvrSearchRec& rec) override {
    listing_.clear();
    next_ = 0;
    if (!pattern.empty() && pattern.back() == '*') {
      const std::string prefix = Upper(pattern.substr(0, pattern.size() - 1));
      if (prefix != Upper(std::string(kFolder))) Finding("lists another folder", pattern);
      for (const std::string& name : names_) {
        if (Upper(name).compare(0, prefix.size(), prefix) == 0)
          listing_.push_back(name.substr(prefix.size()));
      }
      return FindNext(rec);
    }
    InFolder(pattern);
    return MemoryFileSystemFake::FindFirst(pattern, mask, rec);
  }
  bool FindNext(TvrSearchRec& rec) override {
    if (next_ >= listing_.size()) return false;
    rec.Name = listing_[next_++];
    rec.Attr = 0;
    return true;
  }
  int32_t FileOpen(const std::string& name, uint32_t mode) override {
    InFolder(name);
    return MemoryFileSystemFake::FileOpen(name, mode);
  }
  int32_t FileCreate(const std::string& name) override { Finding("creates a file", name); }
  bool DeleteFile(const std::string& name) override {
    const std::string file = InFolder(name);
    if (Upper(name) != Upper(Marker)) {
      if (!AlterKind) Finding("of a rename deletes", name);
      // A file of the table goes only for the one waiting aside under its
      // name, which takes its place.
      if (file.front() != '~' && file.back() != '~' && Find(name + "~") == nullptr) {
        Finding("deletes a file of the table", name);
      }
    }
    if (!MemoryFileSystemFake::DeleteFile(name)) return false;
    Forget(name);
    return true;
  }
  bool RenameFile(const std::string& oldName, const std::string& newName) override {
    InFolder(oldName);
    InFolder(newName);
    if (Find(newName) != nullptr) Finding("renames over a file", newName);
    if (!MemoryFileSystemFake::RenameFile(oldName, newName)) return false;
    Forget(oldName);
    names_.insert(newName);
    return true;
  }

private:
  void Forget(const std::string& path) {
    for (auto it = names_.begin(); it != names_.end(); ++it) {
      if (Upper(*it) == Upper(path)) {
        names_.erase(it);
        return;
      }
    }
  }

  std::set<std::string> names_;
  std::vector<std::string> listing_;
  size_t next_ = 0;
};

// The files a table A with memo and index leaves in the folder in the
// course of a rename to A2 or an alteration, and what lies outside.
const char* const kFiles[] = {"A.dat",  "A.mmo",  "A!ByK.ind",  "A2.dat", "A2.mmo", "A2!ByK.ind",
                              "A.dat~", "A.mmo~", "A!ByK.ind~", "~A.dat", "~A.mmo", "~A!ByK.ind",
                              "~A.tra", "B.dat",  "ByK.ind",    "A.cin"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t kind = in.Byte();
  const uint16_t present = in.Word();
  const std::vector<uint8_t> marker = in.Rest();

  WatchedFileSystem fs;
  fs.AlterKind = (kind & 1) != 0;
  fs.Marker = std::string(kFolder) + (fs.AlterKind ? "A.alt" : "A.ren");
  for (size_t n = 0; n < std::size(kFiles); ++n) {
    // The table's data file is there but for one input in four.
    const bool there = n == 0 ? (kind & 6) != 0 : (present >> (n - 1) & 1) != 0;
    if (there) fs.Put(std::string(kFolder) + kFiles[n], kFiles[n]);
  }
  fs.Put("A.dat", "outside");
  fs.Put("db.dat", "outside");
  fs.Put(fs.Marker, std::string(marker.begin(), marker.end()));
  try {
    if (fs.AlterKind) {
      TQlbLocalSession::RecoverAlteration(fs, std::string(kFolder) + "A.dat", (kind & 8) != 0);
    } else {
      TQlbTable::RecoverRename(fs, std::string(kFolder) + "A.dat");
    }
  } catch (const EQlbEngine&) {
  }
  if (fs.OpenHandles() != 0) Finding("leaves a file open", fs.Marker);
  return 0;
}
