/*
 * Builds ClusterBackend objects behind AuthBackendApi pointers and deletes them through the
 * concrete type, so destroyClusterBackend takes only pointers that createClusterBackend returned.
 */
#include "cluster_backend_factory.h"

#include "cluster_backend.h"

namespace ostrel {

AuthBackendApi* createClusterBackend(const std::string& domain, size_t version, const std::string& options) {
  return new ClusterBackend(domain.c_str(), version, options.c_str());
}

void destroyClusterBackend(AuthBackendApi* backend) { delete static_cast<ClusterBackend*>(backend); }

}  // namespace ostrel
