/*
 * Appends bytes to a log file and, when a write would take it past its size limit, renames it to a
 * time-stamped backup and starts a new one. The first Write opens the file and picks up its
 * present size; a Write after Close opens it again. Write, Close and Rotate take mu_, and the
 * methods ending in Locked count on it being held. No list of backups is kept in memory: each
 * rotation reads the directory, parses the stamps in the names and deletes what exceeds the count
 * or age limit.
 */
#include "base/rotating_writer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log_detail.h"

namespace base::log {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// "2024-05-01T13-45-10.123"
constexpr size_t kStampLen = 23;

// dir is a view into the path that was split, which must outlive it; stem and ext are copies
// because they come from a temporary fs::path.
struct NameParts {
  std::string_view dir;  // with its trailing "/", or empty
  std::string stem;
  std::string ext;
};

NameParts splitName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  fs::path p{std::string(base)};
  return {slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1),
          p.stem().string(), p.extension().string()};
}

std::string stampText(system_clock::time_point when) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down before 1970 too, so that milli stays within 0 to 999: -1 ms gives second -1 and
  // 999 ms.
  std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int milli = static_cast<int>(ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

std::optional<system_clock::time_point> parseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.')
    return std::nullopt;
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2),
       sec = num(17, 2), milli = num(20, 3);
  if (!year || !mon || !day || !hour || !min || !sec || !milli) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // stampText writes UTC, so the fields are read back with timegm; mktime would shift them by the
  // local zone.
  std::time_t t = timegm(&tm);
  return system_clock::time_point(std::chrono::seconds(t)) + std::chrono::milliseconds(*milli);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, RotationOptions options)
    : path_(std::move(path)), opts_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() { (void)Close(); }

system_clock::time_point RotatingFileWriter::now() const {
  return opts_.clock ? opts_.clock() : system_clock::now();
}

std::string RotatingFileWriter::BackupName(std::string_view path, system_clock::time_point when) {
  NameParts n = splitName(path);
  return fmt::format("{}{}-{}{}", n.dir, n.stem, stampText(when), n.ext);
}

Status RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (auto st = openLocked(); !st) return st;
  }
  // With a limit of 100 and 90 bytes in the file, 10 more still fit and 11 rotate first. An empty
  // file is not rotated here, so a write larger than the limit goes into it whole. The error of a
  // failed rotation is returned only after the bytes are written.
  Status rotation;
  // After a failed rotation the file grows past its size until the retry:
  // losing records would be worse.
  if (size_ > 0 && size_ + bytes.size() > opts_.maxSizeBytes && now() >= retryAt_) rotation = rotateLocked();
  if (fd_ < 0) return rotation;
  size_t n = writeAll(fd_, bytes);
  size_ += n;
  if (n != bytes.size()) return std::unexpected(detail::pathError("write", path_, errno));
  return rotation;
}

Status RotatingFileWriter::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared before the result is checked, so a failed close is not repeated on a descriptor number
  // that may already belong to another file.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return std::unexpected(detail::pathError("close", path_, errno));
  return {};
}

Status RotatingFileWriter::Rotate() {
  std::lock_guard lk(mu_);
  return rotateLocked();
}

Status RotatingFileWriter::openLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is created here, with the configured mode less the umask; an existing
    // one is continued from its size.
    if (errno == ENOENT) return openNewLocked(opts_.fileMode, false);
    return std::unexpected(detail::pathError("open", path_, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(detail::pathError("stat", path_, err));
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// fd_ and size_ change only after the open succeeds; rotateLocked relies on this when it puts the
// old descriptor back.
Status RotatingFileWriter::openNewLocked(std::uint32_t mode, bool exact) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(detail::pathError("open", path_, errno));
  // The replacement of a rotated file keeps its bits whatever the umask.
  if (exact) (void)::fchmod(fd, static_cast<mode_t>(mode));
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
  return {};
}

Status RotatingFileWriter::rotateLocked() {
  const auto when = now();
  // Every step that needs a descriptor comes before the current file is
  // given up, so that running out of them (or any failure) leaves the
  // writer appending where it was; it tries again a little later.
  auto failed = [&](Status st) {
    retryAt_ = when + kRotateRetry;
    return st;
  };
  // Without the list the number of backups could not be kept.
  auto backups = listBackupsLocked();
  if (!backups) return failed(std::unexpected(backups.error()));

  std::uint32_t mode = opts_.fileMode;
  bool exact = false;
  struct stat st {};
  if (fd_ >= 0 ? ::fstat(fd_, &st) == 0 : ::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    exact = true;
  }

  // Two rotations within one millisecond must not overwrite a backup: move
  // the stamp on until the name is free.
  auto stamp = std::chrono::floor<std::chrono::milliseconds>(when);
  std::string backup;
  for (int tries = 0;; ++tries) {
    backup = BackupName(path_, stamp);
    struct stat bs {};
    // lstat counts a dangling link as taken too. Any error but ENOENT also moves the stamp on, and
    // the search ends ten seconds past the first one.
    if (::lstat(backup.c_str(), &bs) != 0 && errno == ENOENT) break;
    if (tries == 10000) return failed(fail(fmt::format("rotate {}: no free backup name", path_)));
    stamp += std::chrono::milliseconds(1);
  }

  const bool hadFile = ::rename(path_.c_str(), backup.c_str()) == 0;
  if (!hadFile && errno != ENOENT) return failed(std::unexpected(detail::pathError("rename", path_, errno)));
  // The old descriptor follows the renamed file, so it is kept until the new file is open. ENOENT
  // above is no failure: there was nothing to back up.
  const int old = std::exchange(fd_, -1);
  if (Status opened = openNewLocked(mode, exact); !opened) {
    // Back to the file still open, under its own name.
    if (hadFile) (void)::rename(backup.c_str(), path_.c_str());
    fd_ = old;
    return failed(opened);
  }
  if (old >= 0) ::close(old);
  retryAt_ = {};
  // The list was read before the rename, so the new backup is added by hand to count towards
  // maxBackups.
  if (hadFile) backups->push_back({std::chrono::time_point_cast<system_clock::duration>(stamp), backup});
  removeOldBackupsLocked(*backups, when);
  return {};
}

Result<std::vector<RotatingFileWriter::Backup>> RotatingFileWriter::listBackupsLocked() const {
  NameParts n = splitName(path_);
  std::string prefix = n.stem + "-";
  fs::path dir = n.dir.empty() ? fs::path(".") : fs::path(std::string(n.dir));
  std::vector<Backup> backups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // For app.log a name must be 4 + 23 + 4 = 31 bytes long. The exact length keeps out the
    // backups of app-dns.log, which also start with app-.
    if (name.size() != prefix.size() + kStampLen + n.ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(n.ext)) continue;
    auto at = parseStamp(std::string_view(name).substr(prefix.size(), kStampLen));
    if (!at) continue;
    backups.push_back({*at, it->path().string()});
  }
  // A partial list would hide surplus backups, so it is an error and rotateLocked puts the
  // rotation off.
  if (ec) return fail(fmt::format("rotate {}: listing {}: {}", path_, dir.string(), ec.message()));
  return backups;
}

void RotatingFileWriter::removeOldBackupsLocked(std::vector<Backup>& backups, system_clock::time_point when) {
  // Newest first, so the index equals the number of newer backups; equal times fall back to the
  // path for a fixed order.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.at != b.at ? a.at > b.at : a.path > b.path;
  });
  std::error_code ec;
  for (size_t i = 0; i < backups.size(); ++i) {
    // With maxBackups 2, indexes 0 and 1 pass this test and the rest go. A limit of zero switches
    // its test off.
    bool tooMany = opts_.maxBackups > 0 && i >= static_cast<size_t>(opts_.maxBackups);
    bool tooOld = opts_.maxAge.count() > 0 && backups[i].at < when - opts_.maxAge;
    if (tooMany || tooOld) fs::remove(backups[i].path, ec);
  }
}

}  // namespace base::log
