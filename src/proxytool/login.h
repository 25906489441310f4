#pragma once
// The login check: has the desktop application left a valid client
// certificate for the user? When not, it asks the application to show its
// login page.

#include "base/error.h"
#include "net/asio_io.h"
#include "proxytool/context.h"

namespace proxytool {

namespace asio = net::asio;

// `CheckCert`. Runs the login prompt on the failures the user can fix by
// logging in (a missing file, an expired certificate); a failing prompt is
// reported and does not change the result.
asio::awaitable<base::Status> CheckCert(const ToolContext& ctx, const std::string& keyFile,
                                        const std::string& certFile, const std::string& caFile);

// `notifyToLogin`: GET of the application's login endpoint; 200 is success.
asio::awaitable<base::Status> notifyToLogin(const ToolContext& ctx);

}  // namespace proxytool
