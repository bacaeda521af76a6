#pragma once
// Record operations on a database image. Entities are read, created, edited and deleted
// through the members of AuthBackend (createRecord, getRecord, editRecord, delRecord); the image
// is append-only apart from blanking, and vacuumRecords removes what is blanked.

#include "backend.h"
#include "ostrel.h"

namespace ostrel {

// Compacts the image under an exclusive guard without changing what any read returns: for each
// (entity id, kind, storage type, field name) the first live record stays, the one a field's
// reader finds, in stream order; later live copies and blanked records are dropped.
void vacuumRecords(AuthBackend& backend);

}  // namespace ostrel
