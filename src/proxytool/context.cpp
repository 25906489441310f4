/*
 * Derives the three login certificate file paths by appending fixed names to one folder.
 */
#include "proxytool/context.h"

namespace proxytool {

Configuration configurationFor(const std::string& configFolder) {
  return Configuration{configFolder + "/login-key.pem", configFolder + "/login-cert.pem",
                       configFolder + "/login-cacert.pem"};
}

}  // namespace proxytool
