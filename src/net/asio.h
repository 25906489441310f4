#pragma once
// The one way in to Boost.Asio/Beast. Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, so that comes first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
// TLS is net::TlsStream; of asio::ssl only its error codes are used.
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {
namespace asio = boost::asio;
}  // namespace net
