#include "net/accept.h"

#include <cerrno>

namespace net {

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category()) || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

bool AcceptBackoff::shouldLog(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed,
                              std::chrono::steady_clock::duration every) {
  if (logged_ && now - lastLog_ < every) return false;
  // failures_ counts this one too.
  suppressed = logged_ ? failures_ - loggedAt_ - 1 : 0;
  logged_ = true;
  lastLog_ = now;
  loggedAt_ = failures_;
  return true;
}

}  // namespace net
