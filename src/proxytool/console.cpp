/*
 * Formats the local time and the message into one string before writing, so the descriptor gets a
 * whole line at once instead of pieces.
 */
#include "proxytool/console.h"

#include <ctime>

#include "base/files.h"

namespace proxytool {

void ConsoleMessageLogger::Print(std::string_view message) const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line += '\n';
  base::writeAll(fd_, line);
}

}  // namespace proxytool
