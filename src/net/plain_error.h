#pragma once
// Writing a plain-text HTTP error answer (plainErrorResponse) to a stream:
// the proxies' refusals.

#include <string_view>

#include "net/stream.h"

namespace net {

asio::awaitable<IoResult> writePlainError(Stream& s, int status, std::string_view text);

}  // namespace net
