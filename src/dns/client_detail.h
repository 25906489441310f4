#pragma once
// Coroutine side of the DNS client; included only by the module's .cpp
// files.

#include <memory>
#include <mutex>
#include <optional>

#include "dns/asio_detail.h"
#include "dns/client.h"

namespace dns {

struct Client::Impl {
  ClientSettings settings;
  IoRuntimePtr runtime;
  std::optional<asio::ssl::context> tls;
  std::optional<base::Error> tlsError;  // roots could not be loaded
};

namespace detail {

// Runs one exchange on the calling coroutine's executor, which must be a
// strand (time-out handlers and I/O completions must not run at once).
asio::awaitable<ExchangeReply> exchangeWire(std::shared_ptr<Client::Impl> client,
                                            std::shared_ptr<const Bytes> wire, uint16_t id,
                                            std::string address, std::optional<base::Signal> cancel,
                                            uint16_t requestUdpSize = 0);

}  // namespace detail
}  // namespace dns
