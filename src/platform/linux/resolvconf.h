#pragma once
// The namespace's resolver configuration as the interface DNS settings of
// the Linux host. Taking it over keeps the original file aside (in the data
// root, before the first change) and restoring puts those very bytes back,
// also in a later run after the service was killed. The file is written in
// place: under `ip netns exec` it is a bind mount, and a systemd-resolved
// link stays a link.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/types.h"

namespace platform::linux_ {

class ResolvConf {
 public:
  ResolvConf(std::string path, std::string keptPath) : path_(std::move(path)), kept_(std::move(keptPath)) {}

  // The name servers the file lists now (IPv4).
  base::Result<std::vector<IPv4>> servers() const;
  // The servers of the original, while it is kept aside.
  std::optional<std::vector<IPv4>> originalServers() const;
  // Lists exactly these servers and search domains.
  base::Status take(const std::vector<std::string>& servers, const std::vector<std::string>& searchList);
  // The original back, byte for byte; nothing to do when none is kept.
  base::Status restore();
  bool taken() const;

 private:
  std::string path_;
  std::string kept_;
};

std::vector<IPv4> nameServersIn(const std::string& text);

}  // namespace platform::linux_
