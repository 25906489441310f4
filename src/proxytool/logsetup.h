#pragma once
// The proxy tool's log: console writer on standard output at critical only
// (the tool logs nothing there, so standard output stays free) and an
// owner-only rotating file at info.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace proxytool {

base::Status setupLogging(const std::string& path, base::log::Logger& logger = base::log::Global());

// Where the network library reports its own errors (the "default library
// logger"): one info record, one trailing line end removed.
void libraryLog(std::string_view text);

}  // namespace proxytool
