#pragma once
// Creation and destruction of the PostgreSQL backend (backend type 3), kept apart so that the
// front does not depend on libpq's headers.

#include <cstddef>
#include <string>

#include "backend.h"

namespace ostrel {

AuthBackendApi* createPostgresBackend(const std::string& domain, size_t version, const std::string& options);
void destroyPostgresBackend(AuthBackendApi* backend);
// The key of a PostgreSQL domain's record index in the registry: one database holds many
// domains, so the connection string alone does not name one.
std::string postgresIndexKey(const std::string& domain, const std::string& options);

}  // namespace ostrel
