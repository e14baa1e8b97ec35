#pragma once
// An outside oracle (a tool, a Python module, SQLite) that is missing: in CI
// (the environment variable CI set) the test fails, elsewhere it is skipped
// with the package to install. A comparison must never pass by not running.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qlb_test {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace qlb_test

// Use as a statement in a test body: QLB_NEED_ORACLE(HaveTool(), "the package");
#define QLB_NEED_ORACLE(available, package)                                                \
  if (available) {                                                                         \
  } else if (::qlb_test::InCi())                                                           \
    GTEST_FAIL() << "oracle missing: install " << (package) << " (CI runs every comparison)"; \
  else                                                                                     \
    GTEST_SKIP() << "oracle missing: install " << (package) << " to run this comparison"
