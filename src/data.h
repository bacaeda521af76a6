#pragma once
// Record operations on a database image. Entities are read, created, edited and deleted
// through the members of AuthBackend (createRecord, getRecord, editRecord, delRecord); the image
// is append-only apart from blanking, and vacuumRecords removes what is blanked.

#include "backend.h"
#include "ostrel.h"

namespace ostrel {

// Compacts the image under an exclusive guard: for each (entity id, field name, kind) only the
// last record stays, in the order each first appeared; blanked records are dropped.
void vacuumRecords(AuthBackend& backend);

}  // namespace ostrel
