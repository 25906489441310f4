/*
 * Puts UTF-8 text into composed normal form through utf8proc, and passes on its message when it
 * refuses the input.
 */
#include "crypto/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace crypto {

base::Result<std::string> nfc(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return base::fail(utf8proc_errmsg(n));
  // utf8proc_map allocates with malloc, so free releases it, also if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace crypto
