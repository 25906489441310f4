#pragma once
// Quoted texts as the logs print them: a string in double quotes with Go's
// escapes, a list as ["a" "b"]. Names from the network are logged this way
// so that control characters in them cannot forge log lines.

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string quote(std::string_view s);
std::string quoteList(const std::vector<std::string>& list);

}  // namespace base
