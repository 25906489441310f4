/*
 * Sends a short error answer; the local string keeps the bytes alive while the write is suspended.
 */
#include "net/plain_error.h"

#include "net/http_head.h"

namespace net {

asio::awaitable<IoResult> writePlainError(Stream& s, int status, std::string_view text) {
  const std::string resp = plainErrorResponse(status, text);
  co_return co_await writeAll(s, asio::buffer(resp));
}

}  // namespace net
