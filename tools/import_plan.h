#pragma once
// What `ostrel import` takes from a document. The library appends whatever the document holds;
// the command first sorts the elements of "records" into those it will import and those it
// skips, each with its reason, and refuses a document that would leave the database unsound:
// records `check` would call corrupt, the nil id, two entities of one kind with one name, a
// second record of one field, or (against the database) an entity that is stored already.
//
// Nothing here writes except replaceStoredFields, which runs inside the caller's exclusive
// section so that the blanking and the appends commit together or not at all.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backend.h"
#include "output.h"

namespace ostrel::cli {

// The version of the document this command writes and reads.
inline constexpr int kDocumentVersion = 1;

struct ImportPlan {
  // The document handed to the library: {"records": [...]} with only the elements to import.
  Json document;
  size_t total = 0;     // elements in the document's "records"
  size_t accepted = 0;  // elements in document
  std::map<std::string, uint64_t> skipped;  // reason -> elements skipped for it

  // Fields the accepted elements bring: (kind, entity id, field name).
  std::set<std::tuple<int, uuid, std::string>> fields;
  // Entities the accepted elements name: kind, id and name.
  struct Named {
    int type;
    uuid id;
    std::string name;
  };
  std::vector<Named> named;

  uint64_t skippedCount() const { return total - accepted; }
  // "reason (count), reason (count)"
  std::string skippedText() const;
};

// Sorts the elements of root. Fails for a root that is not an object, a "version" other than
// kDocumentVersion, a missing "records" array (the library's message) and entities of the
// document that clash with each other (same kind and name, other ids).
ImportPlan planImport(json_object* root);

// Refuses a field the database holds already for the same entity (kind and id) unless replace,
// and always an entity whose name another stored entity of its kind holds. With replace, the
// stored records of the fields the plan brings are blanked, so no field has two live records.
// The caller holds an exclusive guard.
void settleStoredEntities(AuthBackend& db, const ImportPlan& plan, bool replace);

}  // namespace ostrel::cli
