/*
 * Compares and lowercases text byte by byte through one shared character helper.
 */
#include "base/strings.h"

#include <algorithm>
#include <cctype>

namespace base {

namespace {
// The unsigned char cast matters: tolower is undefined for negative values other than EOF.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

}  // namespace base
