// Process-wide objects that are never destroyed. The session registry
// disconnects the sessions still registered while the program ends, and a
// disconnect closes tables into the page cache, the open containers, the
// relation list and the lock-file bookkeeping; those must still be alive then,
// whatever order they were first used in, so they are made in static storage
// and left standing. Their memory goes with the process.
#pragma once

#include <new>
#include <utility>

namespace qlb {

template <class T>
class TProcessObject {
 public:
  template <class... Args>
  explicit TProcessObject(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  TProcessObject(const TProcessObject&) = delete;
  TProcessObject& operator=(const TProcessObject&) = delete;
  // No destructor of T runs: the object outlives every static destructor.
  ~TProcessObject() = default;

  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qlb
