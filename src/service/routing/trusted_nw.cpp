#include "service/routing/trusted_nw.h"

#include <cctype>
#include <vector>

#include "base/log.h"
#include "platform/icmp.h"
#include "platform/process.h"

namespace service {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool validOctetCount(size_t n) { return n == 6 || n == 8 || n == 20; }

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

}  // namespace

std::optional<std::string> canonicalHardwareAddr(const std::string& text) {
  std::vector<int> octets;
  auto hexRun = [&](std::string_view group, size_t digits) {
    if (group.size() != digits) return false;
    for (size_t i = 0; i < digits; i += 2) {
      int hi = hexValue(group[i]), lo = hexValue(group[i + 1]);
      if (hi < 0 || lo < 0) return false;
      octets.push_back(hi * 16 + lo);
    }
    return true;
  };
  char sep = text.find(':') != std::string::npos ? ':' : text.find('-') != std::string::npos ? '-' : '.';
  auto groups = splitOn(text, sep);
  size_t digits = sep == '.' ? 4 : 2;
  for (auto g : groups)
    if (!hexRun(g, digits)) return std::nullopt;
  if (!validOctetCount(octets.size())) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) out += fmt::format("{}{:02x}", i ? ":" : "", octets[i]);
  return out;
}

base::Result<std::string> hardwareAddrFromArpTable(const std::string& arpOutput, const std::string& ip) {
  for (auto line : splitOn(arpOutput, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 3 || fields[0] != ip) continue;
    std::string mac(fields[1]);
    for (auto& c : mac)
      if (c == '-') c = ':';
    return mac;
  }
  return base::fail(fmt::format("failed to find the mac address for the ip:{}", ip));
}

base::Result<std::string> gatewayHardwareAddr(const platform::Host& host, const std::string& ip,
                                              std::chrono::milliseconds echoWait) {
  // Only so that the neighbour shows in the ARP table: the reply is not needed.
  if (auto target = platform::IPv4::parse(ip); target && host.pinger) (void)host.pinger->Echo(*target, echoWait);
  if (!host.processes) return base::fail("exec: \"arp\": executable file not found in %PATH%");
  auto out = host.processes->Run("arp", {"-a"});
  if (!out) {
    fmt::print("Error executing arp command: {}\n", out.error());
    return std::unexpected(out.error());
  }
  return hardwareAddrFromArpTable(out->output, ip);
}

}  // namespace service
