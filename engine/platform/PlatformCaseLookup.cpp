#include "platform/PlatformCaseLookup.h"

#include <dirent.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>

#include "platform/PlatformCodePage.h"
#include "platform/PlatformSys.h"

namespace qlb::platform {

unsigned char FoldAnsi(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  switch (c) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    default: return c;
  }
}

namespace {

// Few directories hold the engine's files (the database folder, the
// program's own); the limit only bounds the watches a process takes.
constexpr size_t kMaxListings = 16;
// A larger directory is read on every miss rather than held in memory.
constexpr size_t kMaxListedNames = 20000;
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr size_t kEventBuffer = 16384;

using TDir = std::unique_ptr<DIR, int (*)(DIR*)>;

// The name as the engine compares it: ANSI, letters folded.
std::string FoldedKey(std::string_view diskName) {
  bool ascii = true;
  for (const char c : diskName) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string key = ascii ? std::string(diskName) : Utf8ToAnsi(diskName);
  for (char& c : key) c = static_cast<char>(FoldAnsi(static_cast<unsigned char>(c)));
  return key;
}

bool IsDotEntry(std::string_view name) { return name == "." || name == ".."; }

// Local file systems, where the watch reports the changes of every process.
bool WatchSeesEveryChange(int dirFd) {
  struct statfs fs;
  if (sys::fstatfs(dirFd, &fs) != 0) return false;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

// The smallest entry of an open directory whose folded name is `key`.
bool ScanFor(DIR* dir, const std::string& key, std::string& best) {
  best.clear();
  while (const dirent* entry = sys::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (IsDotEntry(name) || FoldedKey(name) != key) continue;
    if (best.empty() || name < best) best = name;
  }
  return !best.empty();
}

// The names of the watched directories, kept current from the watch's queue.
class TListings {
 public:
  TListings() { ::pthread_atfork(&Prepare, &Parent, &Child); }
  TListings(const TListings&) = delete;
  TListings& operator=(const TListings&) = delete;

  // Never destroyed: sessions still close and delete their files while the
  // program's static objects end.
  static TListings& Instance() {
    alignas(TListings) static unsigned char storage[sizeof(TListings)];
    static TListings* const listings = ::new (storage) TListings();
    return *listings;
  }

  // 1 with the entry found, 0 when the directory has none, -1 when no listing
  // can answer (the caller reads the directory itself).
  int Find(const std::string& dirPath, const std::string& key, std::string& entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Ready()) return -1;
    // Every change made before this call is in the queue now.
    TakeChanges();
    // An absolute path whose directory is still watched, not moved and not
    // deleted, names the same directory as before: no new watch is needed
    // for it. (A folder above it renamed away and made anew would go
    // unseen; the engine's folders are not moved under an open database.)
    // Any other path may name another directory than at the last lookup:
    // the watch answers for the directory it names now.
    int wd = -1;
    const auto known = paths_.find(dirPath);
    if (known != paths_.end() && listings_.contains(known->second)) {
      wd = known->second;
    } else {
      wd = sys::inotify_add_watch(notify_, dirPath.c_str(), kWatchMask);
      if (wd < 0) return -1;
      if (!dirPath.empty() && dirPath.front() == '/') paths_[dirPath] = wd;
    }
    auto it = listings_.find(wd);
    if (it == listings_.end()) {
      // Read after the watch is set, so that no change falls between the two.
      TListing listing;
      if (!Read(dirPath, listing)) {
        sys::inotify_rm_watch(notify_, wd);
        ForgetPaths(wd);
        return -1;
      }
      MakeRoom();
      it = listings_.emplace(wd, std::move(listing)).first;
    }
    TListing& listing = it->second;
    listing.LastUse = ++useClock_;
    if (!listing.Kept) return -1;
    const auto found = listing.Names.find(key);
    if (found == listing.Names.end()) return 0;
    entry = *found->second.begin();
    return 1;
  }

 private:
  struct TListing {
    std::map<std::string, std::set<std::string>> Names;  // folded key -> on-disk names
    size_t Count = 0;
    bool Kept = false;  // false: the directory is read on every lookup
    uint64_t LastUse = 0;
  };

  static void Prepare() { Instance().mutex_.lock(); }
  static void Parent() { Instance().mutex_.unlock(); }
  // The child shares the parent's queue: reading it would take the parent's
  // changes away. It starts over with a queue of its own.
  static void Child() {
    TListings& self = Instance();
    if (self.notify_ >= 0) sys::close(self.notify_);
    self.notify_ = -1;
    self.unavailable_ = false;
    self.listings_.clear();
    self.paths_.clear();
    self.mutex_.unlock();
  }

  bool Ready() {
    if (notify_ >= 0) return true;
    if (unavailable_) return false;
    notify_ = sys::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    unavailable_ = notify_ < 0;
    return !unavailable_;
  }

  static bool Read(const std::string& dirPath, TListing& listing) {
    TDir dir(sys::opendir(dirPath.c_str()), sys::closedir);
    if (!dir) return false;
    listing.Kept = WatchSeesEveryChange(::dirfd(dir.get()));
    if (!listing.Kept) return true;
    while (const dirent* entry = sys::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (IsDotEntry(name)) continue;
      if (!Add(listing, name)) return true;
    }
    return true;
  }

  // False when the listing grew too large and is given up.
  static bool Add(TListing& listing, std::string_view name) {
    if (listing.Count >= kMaxListedNames) {
      listing.Names.clear();
      listing.Kept = false;
      return false;
    }
    if (listing.Names[FoldedKey(name)].emplace(name).second) ++listing.Count;
    return true;
  }

  static void Remove(TListing& listing, std::string_view name) {
    const auto found = listing.Names.find(FoldedKey(name));
    if (found == listing.Names.end()) return;
    if (found->second.erase(std::string(name)) != 0) --listing.Count;
    if (found->second.empty()) listing.Names.erase(found);
  }

  void TakeChanges() {
    alignas(inotify_event) char buffer[kEventBuffer];
    for (;;) {
      const ssize_t got = sys::read(notify_, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          // A queue that cannot be read can vouch for nothing.
          DropAll();
          sys::close(notify_);
          notify_ = -1;
          unavailable_ = true;
        }
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Apply(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      // Room for another event left over: the queue was empty.
      if (static_cast<size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
    }
  }

  void Apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {  // changes were lost
      DropAll();
      return;
    }
    const auto it = listings_.find(event.wd);
    if (it == listings_.end()) return;
    if (event.mask & IN_IGNORED) {  // the directory is gone, or its watch was removed
      listings_.erase(it);
      ForgetPaths(event.wd);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {  // its path names it no more
      sys::inotify_rm_watch(notify_, event.wd);
      listings_.erase(it);
      ForgetPaths(event.wd);
      return;
    }
    TListing& listing = it->second;
    if (!listing.Kept || event.len == 0) return;
    const std::string_view name(event.name);  // NUL-padded to len
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      Add(listing, name);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      Remove(listing, name);
    }
  }

  void DropAll() {
    for (const auto& [wd, listing] : listings_) sys::inotify_rm_watch(notify_, wd);
    listings_.clear();
    paths_.clear();
  }

  void ForgetPaths(int wd) {
    std::erase_if(paths_, [wd](const auto& known) { return known.second == wd; });
  }

  void MakeRoom() {
    if (listings_.size() < kMaxListings) return;
    auto oldest = listings_.begin();
    for (auto it = listings_.begin(); it != listings_.end(); ++it) {
      if (it->second.LastUse < oldest->second.LastUse) oldest = it;
    }
    sys::inotify_rm_watch(notify_, oldest->first);
    ForgetPaths(oldest->first);
    listings_.erase(oldest);
  }

  std::mutex mutex_;
  int notify_ = -1;            // guarded by mutex_
  bool unavailable_ = false;   // guarded by mutex_
  uint64_t useClock_ = 0;      // guarded by mutex_
  std::unordered_map<int, TListing> listings_;  // by watch; guarded by mutex_
  // Absolute directory paths looked up before and their watches.
  std::unordered_map<std::string, int> paths_;  // guarded by mutex_
};

// The directory part of an on-disk path ("." for a bare name).
std::string DirectoryOf(const std::string& path, size_t slash) {
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool FindCaseVariant(const std::string& diskPath, std::string& variant, bool& directorySeen) {
  // Callers report the miss that brought them here from errno.
  struct TKeepErrno {
    int Saved = errno;
    ~TKeepErrno() { errno = Saved; }
  } keepErrno;
  const size_t slash = diskPath.rfind('/');
  const std::string base = slash == std::string::npos ? diskPath : diskPath.substr(slash + 1);
  directorySeen = false;
  if (base.empty()) return false;
  const std::string dirPath = DirectoryOf(diskPath, slash);
  const std::string key = FoldedKey(base);
  std::string best;
  const int listed = TListings::Instance().Find(dirPath, key, best);
  directorySeen = listed >= 0;
  if (listed == 0) return false;
  if (listed < 0) {
    TDir dir(sys::opendir(dirPath.c_str()), sys::closedir);
    directorySeen = dir != nullptr;
    if (!dir || !ScanFor(dir.get(), key, best)) return false;
  }
  variant = slash == std::string::npos ? best : diskPath.substr(0, slash + 1) + best;
  return true;
}

}  // namespace qlb::platform
