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
#include <string_view>
#include <tuple>
#include <vector>

#include "backend.h"
#include "flat_map.h"
#include "output.h"

namespace ostrel::cli {

// The version of the document this command writes and reads.
inline constexpr int kDocumentVersion = 1;

// The fields a document brings, each (kind, entity id, field name) kept as a 16-byte digest so
// that a million entities' fields fit in some 30 bytes each.
class FieldSet {
 public:
  // False when the set held the field already.
  bool add(int type, const uuid& id, std::string_view fieldname);
  bool contains(int type, const uuid& id, std::string_view fieldname) const;
  size_t size() const { return _size; }

 private:
  struct Key {
    uint64_t low = 0, high = 0;
    bool operator==(const Key& other) const { return low == other.low && high == other.high; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return static_cast<size_t>(key.low); }
  };
  static Key keyOf(int type, const uuid& id, std::string_view fieldname);
  FlatHashMap<Key, char, KeyHash> _keys;
  size_t _size = 0;
};

struct ImportPlan {
  // The document handed to the library: {"records": [...]} with only the elements to import
  // (null when the plan was made piece by piece).
  Json document;
  size_t total = 0;     // elements in the document's "records"
  size_t accepted = 0;  // elements in document
  std::map<std::string, uint64_t> skipped;  // reason -> elements skipped for it

  // Fields the accepted elements bring.
  FieldSet fields;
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

// One element as it is stored.
struct ImportElement {
  AuthData::Record header;
  uuid id;
  std::string fieldname;
  std::vector<unsigned char> value;
};

// Sorts elements one at a time, in document order, into plan: take() counts each and tells
// whether it is imported (filling out). Throws for two entities of one kind with one name.
class ImportPlanner {
 public:
  explicit ImportPlanner(ImportPlan& plan) : _plan(plan) {}
  bool take(json_object* element, ImportElement& out);

 private:
  ImportPlan& _plan;
  std::map<std::pair<int, std::string>, uuid> _names;
};

// Refuses a "version" member (its value; null counts as absent) other than kDocumentVersion.
void checkDocumentVersion(json_object* version);

// Sorts the elements of root. Fails for a root that is not an object, a "version" other than
// kDocumentVersion, a missing "records" array (the library's message) and entities of the
// document that clash with each other (same kind and name, other ids).
ImportPlan planImport(json_object* root);

// Refuses a field the database holds already for the same entity (kind and id) unless replace,
// and always an entity whose name another stored entity of its kind holds. With replace, the
// stored records of the fields the plan brings are blanked, so no field has two live records.
// The caller holds a guard: an exclusive one with replace.
void settleStoredEntities(AuthBackend& db, const ImportPlan& plan, bool replace);

}  // namespace ostrel::cli
