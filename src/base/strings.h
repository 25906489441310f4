#pragma once
// ASCII text helpers shared by every module (host names, header names,
// command words are ASCII; nothing here knows about Unicode).

#include <string>
#include <string_view>

namespace base {

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

}  // namespace base
