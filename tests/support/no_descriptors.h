#pragma once
// Runs the process out of file descriptors for as long as it lives: the
// soft limit is lowered to just above the highest descriptor in use and the
// rest are taken, so the next open/socket/accept fails with EMFILE. Undone
// (descriptors closed, limit restored) by the destructor.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class NoDescriptors {
 public:
  NoDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      try {
        highest = std::max(highest, std::stoi(e.path().filename().string()));
      } catch (...) {
      }
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; ok_ && (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptors() { release(); }
  NoDescriptors(const NoDescriptors&) = delete;
  NoDescriptors& operator=(const NoDescriptors&) = delete;

  bool ok() const { return ok_; }
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ok_ = false;
};

}  // namespace testsupport
