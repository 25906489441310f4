#pragma once
// The one way in to Boost.Asio/Beast. Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, so that comes first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {
namespace asio = boost::asio;
}  // namespace net
