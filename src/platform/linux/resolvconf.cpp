/*
 * Swaps the resolver file's contents for a given list of servers and puts the earlier contents
 * back. Whether a kept copy exists at kept_ is the only record of a takeover, so the state
 * outlives the object and the process. take() makes that copy once and then rewrites path_;
 * restore() writes it back and removes it last. Both rewrite through writeInPlace, and both server
 * queries parse with nameServersIn.
 */
#include "platform/linux/resolvconf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/fd.h"

namespace platform::linux_ {
namespace {

// Opens without O_CREAT, so a missing file is an error and not created. O_TRUNC empties the file
// first, so a shorter text leaves no tail of the old one.
base::Status writeInPlace(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(fmt::format("{}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    // A write may take only part of the text; the loop goes on from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::vector<IPv4> nameServersIn(const std::string& text) {
  std::vector<IPv4> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    std::stringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver")
      if (auto ip = IPv4::parse(value)) out.push_back(*ip);
  }
  return out;
}

base::Result<std::vector<IPv4>> ResolvConf::servers() const {
  auto text = base::readFile(path_);
  if (!text) return std::unexpected(text.error());
  return nameServersIn(*text);
}

std::optional<std::vector<IPv4>> ResolvConf::originalServers() const {
  auto text = base::readFile(kept_);
  if (!text) return std::nullopt;
  return nameServersIn(*text);
}

bool ResolvConf::taken() const {
  std::error_code ec;
  return std::filesystem::exists(kept_, ec);
}

base::Status ResolvConf::take(const std::vector<std::string>& servers, const std::vector<std::string>& searchList) {
  // Every server is checked before any file is touched, so a bad entry leaves both files as they
  // were.
  for (const auto& s : servers)
    if (!IPv4::parse(s)) return base::fail(fmt::format("not an IPv4 name server: {}", s));
  // A second take() must not copy again: path_ then holds the generated text, which would replace
  // the original.
  if (!taken()) {
    auto original = base::readFile(path_);
    if (!original) return std::unexpected(original.error());
    // Kept before anything changes, so that a crash can always be undone.
    if (auto r = base::writeFileAtomic(kept_, *original, 0600); !r) return r;
  }
  std::string text = "# written by corvelwgs; the original is restored when it is done\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  if (!searchList.empty()) text += fmt::format("search {}\n", fmt::join(searchList, " "));
  return writeInPlace(path_, text);
}

base::Status ResolvConf::restore() {
  if (!taken()) return {};
  auto original = base::readFile(kept_);
  if (!original) return std::unexpected(original.error());
  // The kept copy goes only after the write succeeded; on a failure it stays and restore() can be
  // called again.
  if (auto r = writeInPlace(path_, *original); !r) return r;
  std::error_code ec;
  std::filesystem::remove(kept_, ec);
  if (ec) return base::fail(fmt::format("{}: {}", kept_, ec.message()));
  return {};
}

}  // namespace platform::linux_
