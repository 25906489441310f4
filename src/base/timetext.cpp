/*
 * Formats durations and time points as text, working in integer nanoseconds so that no digit is
 * lost to floating point. Durations pick a unit by magnitude and share fixed() for the fraction;
 * time points are split into whole seconds for the calendar and a remainder for the fraction.
 */
#include "base/timetext.h"

#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

// Integer and fraction digits of v / unit, fraction without trailing zeros.
std::string fixed(uint64_t v, uint64_t unit, int digits) {
  std::string s = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return s;
  // Zero padding keeps the place value: 1050 over 1000 with 3 digits gives "050", trimmed to "05",
  // so "1.05".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating avoids overflow for the smallest int64 value, whose magnitude does
  // not fit in int64.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + fixed(u, 1000, 3) + "µs";
  if (u < 1000'000'000) return sign + fixed(u, 1000'000, 6) + "ms";
  uint64_t secsNs = u % 60'000'000'000ULL;
  uint64_t mins = u / 60'000'000'000ULL;
  std::string out = sign;
  // 3661 s is 61 minutes and 1 s, giving "1h1m1s"; minutes are kept even when zero, as in
  // "1h0m0s".
  if (mins >= 60) out += std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m";
  else if (mins > 0) out += std::to_string(mins) + "m";
  return out + fixed(secsNs, 1000'000'000, 9) + "s";
}

std::string timeText(std::chrono::system_clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return "0001-01-01 00:00:00 +0000 UTC";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000'000'000);
  int64_t frac = ns % 1000'000'000;
  // Division truncates toward zero, so -1 ns gives second 0 and remainder -1; this turns it into
  // second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000'000'000;
    --secs;
  }
  tm local{};
  ::localtime_r(&secs, &local);
  char date[32], zone[16], off[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%Z", &local);
  std::strftime(off, sizeof off, "%z", &local);
  std::string out = date;
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " " + off + " " + zone;
}

}  // namespace base
