#include "base/perm.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

namespace base {

namespace {

Error osError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, std::system_category().message(errnum)));
}

}  // namespace

Status EnsureFilePermissions(const std::string& name, std::uint32_t mode) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::unexpected(osError("stat", name, errno));
  // A regular file has no type flag in the portable mode word; every other
  // kind keeps its type bits and so never matches plain permission bits.
  std::uint32_t word = static_cast<std::uint32_t>(st.st_mode);
  if (word == mode || (S_ISREG(st.st_mode) && (word & ~static_cast<std::uint32_t>(S_IFMT)) == mode))
    return {};
  if (::chmod(name.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
    return std::unexpected(osError("chmod", name, errno));
  return {};
}

}  // namespace base
