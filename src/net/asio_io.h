#pragma once
// Asio with coroutines, for the stream and dial code. Same content as
// net/asio.h minus the experimental awaitable operators, which Boost 1.74
// does not ship. <utility> first: Boost 1.74's awaitable.hpp needs it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
}  // namespace net
