// Holding back a table's hand-over of its level while this thread still
// holds what the taker needs next: the end of a transaction gives its kept
// write levels back before its container unit is committed, and a taker of
// such a level would only wait for the container. While a scope lives on a
// thread, the waits for a taker that its unlocks start are kept, and run
// when the scope ends.
#pragma once

#include <functional>
#include <vector>

namespace qlb {

class TQlbGiveWayScope {
 public:
  TQlbGiveWayScope();
  // Runs the kept waits; they swallow their own failures.
  ~TQlbGiveWayScope();
  TQlbGiveWayScope(const TQlbGiveWayScope&) = delete;
  TQlbGiveWayScope& operator=(const TQlbGiveWayScope&) = delete;

  // False when no scope lives on this thread: the caller waits now.
  static bool Keep(std::function<void()> wait);

 private:
  TQlbGiveWayScope* outer_;
  std::vector<std::function<void()>> kept_;
};

}  // namespace qlb
