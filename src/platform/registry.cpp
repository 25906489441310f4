/*
 * Recognises a missing key or value by its Windows error text.
 */
#include "platform/registry.h"

namespace platform {

bool isNotExist(const base::Error& e) { return e.is("The system cannot find the file specified."); }

}  // namespace platform
