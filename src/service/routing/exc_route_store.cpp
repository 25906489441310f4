#include "service/routing/exc_route_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"

namespace service {
namespace {

constexpr size_t kWriterSize = 4096;
constexpr mode_t kExcRouteFileMode = 0644;

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string_view trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

excRouteStore::~excRouteStore() {
  std::lock_guard lk(mu_);
  if (fileDes_ >= 0) ::close(fileDes_);
}

base::Status excRouteStore::Init() {
  std::lock_guard lk(mu_);
  if (fileDes_ >= 0) {
    LOG_WARN("exclude route store file descriptor was not closed before, why?");
    lockedClose();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kExcRouteFileMode);
  if (fd < 0)
    return base::fail(fmt::format("failed to open file to store exclude route, err:open {}: {}", path_,
                                  std::strerror(errno)));
  fileDes_ = fd;
  writer_ = true;
  buffer_.clear();
  return {};
}

base::Status excRouteStore::lockedFlush() {
  if (buffer_.empty()) return {};
  size_t n = base::writeAll(fileDes_, buffer_);
  int err = errno;
  buffer_.erase(0, n);
  if (!buffer_.empty()) return base::fail(std::strerror(err));
  return {};
}

base::Status excRouteStore::Append(const std::vector<std::string>& cidrs) {
  std::lock_guard lk(mu_);
  LOG_INFO("store exclude route to the file, ips:{}", listText(cidrs));
  if (!writer_) return base::fail(fmt::format("exclude route file writer is not initialised, ips:{}", listText(cidrs)));
  for (const auto& c : cidrs) {
    buffer_ += c;
    buffer_ += '\n';
    if (buffer_.size() >= kWriterSize)
      if (auto r = lockedFlush(); !r) return base::fail(fmt::format("failed to write the ip:{}, err:{}", c, r.error()));
  }
  if (auto r = lockedFlush(); !r)
    return base::fail(fmt::format("failed to flush to exclude file store, err:{}", r.error()));
  return {};
}

base::Status excRouteStore::Delete(const std::function<base::Status(const std::string&)>& del) {
  std::lock_guard lk(mu_);
  struct CloseOnExit {
    excRouteStore* s;
    ~CloseOnExit() { s->lockedClose(); }
  } closeOnExit{this};
  auto text = base::readFile(path_);
  if (!text) {
    if (base::isNotExist(text.error())) {
      LOG_INFO("exclude route file does not exist, skip deletion");
    } else {
      LOG_ERROR("failed to open exclude route store file, {}", text.error());
    }
    return std::unexpected(text.error());
  }
  base::Status result;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() > kExcRouteMaxLine) {
      auto err = base::Error("bufio.Scanner: token too long");
      LOG_ERROR("failed to read exclude route store file, {}", err);
      result = std::unexpected(err);
      break;
    }
    std::string entry(trimmed(line));
    if (entry.empty()) continue;
    if (auto r = del(entry); !r) {
      LOG_ERROR("delete route failed for ip:{} with err:{}", entry, r.error());
      result = r;
    }
  }
  return result;
}

void excRouteStore::Close() {
  std::lock_guard lk(mu_);
  lockedClose();
}

void excRouteStore::lockedClose() {
  if (fileDes_ >= 0) {
    (void)lockedFlush();
    if (::close(fileDes_) != 0)
      LOG_ERROR("failed to close the file to store exclude route ips, err:{}", std::strerror(errno));
    fileDes_ = -1;
  }
  writer_ = false;
  buffer_.clear();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_ERROR("failed to remove the exclude route file {}, err:{}", path_, ec.message());
}

}  // namespace service
