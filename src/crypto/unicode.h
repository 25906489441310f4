#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crypto {

// Unicode normalisation form C of UTF-8 text; invalid UTF-8 is an error.
base::Result<std::string> nfc(std::string_view utf8);

}  // namespace crypto
