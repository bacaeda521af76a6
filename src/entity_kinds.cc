// The entity kinds by DataType, for code that meets records of any kind (import).

#include "client.h"
#include "domain.h"
#include "entity_manager.h"
#include "gpo.h"
#include "group.h"
#include "service.h"
#include "user.h"

namespace ostrel::entity {

const EntityKind* kindOf(int type) {
  for (const EntityKind* kind : {&User::kind(), &Domain::kind(), &Group::kind(), &Gpo::kind(), &Client::kind(),
                                 &ServiceManager::kind()})
    if (kind->type == type) return kind;
  return nullptr;
}

}  // namespace ostrel::entity
