/*
 * Keeps a line-per-route file that outlives the process, so that a later run can read back what an
 * earlier one added. Init opens it for appending, Append buffers lines and flushes them before it
 * reports success, and Delete replays the lines through a callback. Closing through Close or
 * Delete also removes the file, while the destructor only closes the descriptor and leaves the
 * lines on disk. One lock guards the descriptor, the writer flag and the buffer together.
 */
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
  auto f = file_.lock();
  if (f->fileDes >= 0) ::close(f->fileDes);
}

base::Status excRouteStore::Init() {
  auto f = file_.lock();
  if (f->fileDes >= 0) {
    LOG_WARN("exclude route store file descriptor was not closed before, why?");
    // lockedClose also removes the file, so a second Init without a Close starts an empty record.
    // With no descriptor open, O_APPEND keeps the lines already there.
    lockedClose(*f);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kExcRouteFileMode);
  if (fd < 0)
    return base::fail(fmt::format("failed to open file to store exclude route, err:open {}: {}", path_,
                                  std::strerror(errno)));
  f->fileDes = fd;
  f->writer = true;
  f->buffer.clear();
  return {};
}

base::Status excRouteStore::lockedFlush(File& f) {
  if (f.buffer.empty()) return {};
  size_t n = base::writeAll(f.fileDes, f.buffer);
  // errno is saved at once, before erase or another call can change it. Only the n written bytes
  // are dropped; the rest stay buffered for the next flush.
  int err = errno;
  f.buffer.erase(0, n);
  if (!f.buffer.empty()) return base::fail(std::strerror(err));
  return {};
}

base::Status excRouteStore::Append(const std::vector<std::string>& cidrs) {
  auto f = file_.lock();
  LOG_INFO("store exclude route to the file, ips:{}", listText(cidrs));
  if (!f->writer)
    return base::fail(fmt::format("exclude route file writer is not initialised, ips:{}", listText(cidrs)));
  for (const auto& c : cidrs) {
    f->buffer += c;
    f->buffer += '\n';
    // Long lists are written in pieces of roughly 4 KiB. If a write fails, the remaining CIDRs are
    // not buffered.
    if (f->buffer.size() >= kWriterSize)
      if (auto r = lockedFlush(*f); !r)
        return base::fail(fmt::format("failed to write the ip:{}, err:{}", c, r.error()));
  }
  if (auto r = lockedFlush(*f); !r)
    return base::fail(fmt::format("failed to flush to exclude file store, err:{}", r.error()));
  return {};
}

base::Status excRouteStore::Delete(const std::function<base::Status(const std::string&)>& del) {
  auto f = file_.lock();
  // Declared after f, so it is destroyed first and the close and removal still happen under the
  // lock, on every return path below.
  struct CloseOnExit {
    excRouteStore* s;
    File& f;
    ~CloseOnExit() { s->lockedClose(f); }
  } closeOnExit{this, *f};
  // Reads by path rather than through the descriptor, so Delete also works on a store that was
  // never initialised in this run.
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
    // The length is measured before trimming: 65536 bytes still pass, 65537 end the loop.
    if (line.size() > kExcRouteMaxLine) {
      auto err = base::Error("bufio.Scanner: token too long");
      LOG_ERROR("failed to read exclude route store file, {}", err);
      result = std::unexpected(err);
      break;
    }
    std::string entry(trimmed(line));
    if (entry.empty()) continue;
    // The callback runs with the store's lock held. A failure is remembered but does not stop the
    // lines after it.
    if (auto r = del(entry); !r) {
      LOG_ERROR("delete route failed for ip:{} with err:{}", entry, r.error());
      result = r;
    }
  }
  return result;
}

void excRouteStore::Close() {
  auto f = file_.lock();
  lockedClose(*f);
}

void excRouteStore::lockedClose(File& f) {
  if (f.fileDes >= 0) {
    (void)lockedFlush(f);
    if (::close(f.fileDes) != 0)
      LOG_ERROR("failed to close the file to store exclude route ips, err:{}", std::strerror(errno));
    f.fileDes = -1;
  }
  f.writer = false;
  f.buffer.clear();
  // The removal does not depend on an open descriptor, so Close on an unopened store also deletes
  // the file.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_ERROR("failed to remove the exclude route file {}, err:{}", path_, ec.message());
}

}  // namespace service
