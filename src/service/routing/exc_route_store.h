#pragma once
// The exclude-route file: every destination routed via the default gateway
// for an excluded domain is appended here before its route is made, so that
// the routes a run leaves behind (it crashed) can be removed at the next
// start. One CIDR text per line, never truncated while open.
//
// Its own lock serialises the operations; callers holding the tunnel
// manager's lock take it first.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lock_guarded.h"

namespace service {

inline constexpr const char* kExcRouteStorePath = "/ProgramData/Corvel/corvelwgs/excroute";
// The longest line Delete reads.
inline constexpr size_t kExcRouteMaxLine = 64 * 1024;

class excRouteStore {
 public:
  explicit excRouteStore(std::string path) : path_(std::move(path)) {}
  ~excRouteStore();
  excRouteStore(const excRouteStore&) = delete;

  base::Status Init();
  base::Status Append(const std::vector<std::string>& cidrs);
  // Hands every recorded line (trimmed) to `del`, then removes the file,
  // also when a deletion or the read failed. The last failure is returned;
  // a missing file is a not-found error.
  base::Status Delete(const std::function<base::Status(const std::string&)>& del);
  void Close();
  const std::string& path() const { return path_; }

 private:
  struct File {
    int fileDes = -1;
    bool writer = false;
    std::string buffer;  // the buffered writer's pending bytes
  };
  void lockedClose(File& f);
  static base::Status lockedFlush(File& f);

  std::string path_;
  base::LockGuarded<File> file_;
};

}  // namespace service
