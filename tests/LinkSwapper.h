// A second thread that swaps a file for a link leading out and back, for
// tests of opens that must never follow such a link.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qlb::testing {

// While it lives, a second thread turns a file into a link to a target
// outside and back into a copy of itself, again and again. Afterwards the
// file is as it was.
class TLinkSwapper {
 public:
  TLinkSwapper(std::string file, std::string target) : file_(std::move(file)), target_(std::move(target)) {
    std::filesystem::copy_file(file_, file_ + ".keep");
    thread_ = std::thread([this] { Run(); });
  }
  ~TLinkSwapper() {
    stop_ = true;
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    std::filesystem::rename(file_ + ".keep", file_, ignored);
  }
  TLinkSwapper(const TLinkSwapper&) = delete;
  TLinkSwapper& operator=(const TLinkSwapper&) = delete;

 private:
  void Run() {
    namespace fs = std::filesystem;
    const std::string plain = file_ + ".plain";
    const std::string link = file_ + ".link";
    while (!stop_.load()) {
      std::error_code ignored;
      fs::copy_file(file_ + ".keep", plain, fs::copy_options::overwrite_existing, ignored);
      fs::rename(plain, file_, ignored);
      fs::remove(link, ignored);
      fs::create_symlink(target_, link, ignored);
      fs::rename(link, file_, ignored);
    }
  }

  const std::string file_;
  const std::string target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qlb::testing
