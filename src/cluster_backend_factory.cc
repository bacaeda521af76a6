#include "cluster_backend_factory.h"

namespace ostrel {

// The cluster backend arrives with the cluster node; until then type 2 cannot be opened.
AuthBackendApi* createClusterBackend(const std::string&, size_t, const std::string&) {
  throw AuthBackendError("cluster backend is not available");
}

void destroyClusterBackend(AuthBackendApi*) {}

}  // namespace ostrel
