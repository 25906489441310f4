#pragma once
// Asio for the stream and dial code: net/asio.h plus the error type the
// stream interfaces use.
#include "net/asio.h"

namespace net {
using error_code = boost::system::error_code;
}  // namespace net
