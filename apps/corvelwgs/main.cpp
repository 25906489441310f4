#include "base/crash.h"
#include "platform/host.h"
#include "service/app/service.h"

int main(int argc, char** argv) {
  base::installCrashHandlers();
  return service::corvelwgsMain(argc, argv, platform::makeHost());
}
