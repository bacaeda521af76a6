// The service manager's notify socket, through libsystemd.

#include "service_notify.h"

#ifdef OSTREL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ostrel::cli {

bool notifyServiceManager(const std::string& state) {
#ifdef OSTREL_HAVE_SYSTEMD
  return sd_notify(0, state.c_str()) > 0;
#else
  (void)state;
  return false;
#endif
}

}  // namespace ostrel::cli
