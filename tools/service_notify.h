#pragma once
// Tells a service manager what a long-running command is doing. Under systemd (a unit of
// Type=notify sets NOTIFY_SOCKET) the node says "READY=1" once its server serves, "RELOADING=1"
// and "READY=1" around a reload, and "STOPPING=1" when it begins to stop. Outside a service
// manager, and in a build without libsystemd, every call does nothing.

#include <string>

namespace ostrel::cli {

// Sends state (one or more "KEY=value" lines) to the service manager; false when there is none
// or it could not be told. Never throws.
bool notifyServiceManager(const std::string& state);

}  // namespace ostrel::cli
