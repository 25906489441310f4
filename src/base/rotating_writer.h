#pragma once
// Size-rotated log file. Appends to its file; when a write would make the
// file larger than the maximum size, the file is renamed to
// "<stem>-<UTC rotation time><ext>" (time as 2024-05-01T13-45-10.123), a new
// file is started and backups beyond the number kept or older than the
// maximum age are deleted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace base::log {

inline constexpr std::uint64_t kMegabyte = 1024 * 1024;

struct RotationOptions {
  std::uint64_t maxSizeBytes = kMegabyte;
  int maxBackups = 2;                               // 0: keep every backup
  std::chrono::seconds maxAge = std::chrono::hours(24 * 28);  // 0: no age limit
  // Rotation times and backup ages are read from this clock (system clock
  // when empty).
  std::function<std::chrono::system_clock::time_point()> clock;
  // Permission bits of a file this writer creates (before the umask). A file
  // started by a rotation takes the bits of the file it replaces.
  std::uint32_t fileMode = 0644;
};

class RotatingFileWriter : public ByteSink {
 public:
  RotatingFileWriter(std::string path, RotationOptions options);
  ~RotatingFileWriter() override;

  // Thread-safe. A write larger than the maximum size on its own goes whole
  // into a fresh file rather than being refused. When the rotation fails
  // (out of descriptors, say) the bytes are still appended to the current
  // file, the rotation's error is returned, and the rotation is tried again
  // a second later; the number of backups is never exceeded.
  Status Write(std::string_view bytes) override;
  // Closes the file; a later Write opens it again.
  Status Close() override;
  // Rotates now, whatever the size.
  Status Rotate();

  const std::string& path() const { return path_; }

  // The backup name of `path` for a rotation at `when`.
  static std::string BackupName(std::string_view path, std::chrono::system_clock::time_point when);

 private:
  struct Backup {
    std::chrono::system_clock::time_point at;
    std::string path;
  };
  // A failed rotation is tried again after this long.
  static constexpr std::chrono::seconds kRotateRetry{1};

  Status openLocked();
  Status openNewLocked(std::uint32_t mode, bool exact);
  Status rotateLocked();
  Result<std::vector<Backup>> listBackupsLocked() const;
  void removeOldBackupsLocked(std::vector<Backup>& backups, std::chrono::system_clock::time_point when);
  std::chrono::system_clock::time_point now() const;

  const std::string path_;
  const RotationOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point retryAt_{};
};

}  // namespace base::log
