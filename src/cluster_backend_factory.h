#pragma once
// Creation and destruction of the cluster backend (backend type 2), kept apart so that the
// front does not depend on the cluster node's headers.

#include <cstddef>
#include <string>

#include "backend.h"

namespace ostrel {

AuthBackendApi* createClusterBackend(const std::string& domain, size_t version, const std::string& options);
void destroyClusterBackend(AuthBackendApi* backend);

}  // namespace ostrel
