/*
 * Sorts an import document's records into those to import and those to skip, then checks the
 * accepted ones against the database. planImport checks the root and version and feeds each
 * element of "records" to an ImportPlanner. Its take() runs readElement, refuses a second record
 * of one field through FieldSet's digests, and throws when two ids of one kind share a name.
 * Accepted elements are gathered into a new document. settleStoredEntities then compares the
 * finished plan with the stored records, refusing name clashes and either refusing or blanking
 * fields that are stored already.
 */
#include "import_plan.h"

#include <openssl/sha.h>

#include <cstring>

#include "cli.h"
#include "entities.h"
#include "image_check.h"
#include "import.h"
#include "record_stream.h"
#include "text.h"

namespace ostrel::cli {

namespace {

// Names up to this many bytes are found by the record index; longer ones never are.
constexpr size_t kLongestIndexedName = 4094;

std::string textOf(json_object* value) {
  // The length is passed on, so a NUL inside the name is kept for the check in readElement.
  return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

using Element = ImportElement;

// The text a name record holds, up to its NUL.
std::string nameIn(const Element& e) {
  if (e.value.empty()) return "";
  const char* text = reinterpret_cast<const char*>(e.value.data());
  // strnlen is bounded by the value, so a value without a NUL ends at its last byte.
  return std::string(text, strnlen(text, e.value.size()));
}

// Why the element is skipped, or "": the library's reading first, then what check would call
// unsound and what the command could never reach.
std::string readElement(json_object* element, Element& out) {
  if (const char* reason = detail::readImportElement(element, out.header, out.value)) return reason;
  out.id = uuid(out.header.ruid);
  if (out.id.empty()) return "the nil entity id";
  json_object* fieldname = nullptr;
  json_object_object_get_ex(element, "fieldname", &fieldname);
  out.fieldname = textOf(fieldname);
  if (out.fieldname.find('\0') != std::string::npos) return "a field name holding a NUL byte";
  // One byte of the header's array stays for the terminating NUL.
  if (out.fieldname.size() > sizeof out.header.fieldname - 1) return "a field name longer than 254 bytes";
  if (!isValidUtf8(out.fieldname)) return "a field name that is not UTF-8";
  // The same test check applies, so import takes nothing check would call corrupt.
  std::string fault = liveRecordFault(out.header, out.value);
  if (!fault.empty()) return fault;
  // liveRecordFault has passed, so the kind is known and not null.
  const Kind* kind = kindOf(out.header.type);
  if (out.fieldname == kind->nameField) {
    size_t length = nameIn(out).size();
    if (out.header.storage != TextStorage) return "a name that is not text";
    if (length == 0) return "an empty name";
    if (length > kLongestIndexedName) return "a name longer than 4094 bytes";
  }
  return "";
}

}  // namespace

void checkDocumentVersion(json_object* version) {
  // Any integer but kDocumentVersion is refused; a version 2 throws.
  if (version == nullptr) return;  // JSON null: absent
  if (!json_object_is_type(version, json_type_int))
    throw CommandError("import: \"version\" is not an integer; this ostrel reads version " +
                       std::to_string(kDocumentVersion));
  int64_t number = json_object_get_int64(version);
  if (number != kDocumentVersion)
    throw CommandError("import: document version " + std::to_string(number) + " is not known; this ostrel reads version " +
                       std::to_string(kDocumentVersion));
}

FieldSet::Key FieldSet::keyOf(int type, const uuid& id, std::string_view fieldname) {
  // The type and 16 id bytes have fixed length and the field name comes last, so different triples
  // give different input bytes. Only the first 16 of the 32 digest bytes are kept.
  std::string bytes(reinterpret_cast<const char*>(&type), sizeof type);
  bytes.append(reinterpret_cast<const char*>(id.data()), 16);
  bytes.append(fieldname);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  Key key;
  std::memcpy(&key.low, digest, 8);
  std::memcpy(&key.high, digest + 8, 8);
  return key;
}

bool FieldSet::add(int type, const uuid& id, std::string_view fieldname) {
  // operator[] inserts a zero mark for a new key, so a mark that is not zero means the field was
  // added before.
  char& mark = _keys[keyOf(type, id, fieldname)];
  if (mark != 0) return false;
  mark = 1;
  ++_size;
  return true;
}

bool FieldSet::contains(int type, const uuid& id, std::string_view fieldname) const {
  return _keys.contains(keyOf(type, id, fieldname));
}

bool ImportPlanner::take(json_object* element, ImportElement& e) {
  // Every element is counted, skipped or not, so skippedCount is total minus accepted.
  ++_plan.total;
  e.header = AuthData::Record();  // the reading fills a fresh record
  std::string reason = readElement(element, e);
  // Only an element that passed reading reaches the set, so a skipped element never blocks a later
  // one.
  if (reason.empty() && !_plan.fields.add(e.header.type, e.id, e.fieldname))
    reason = "a second record of one field of one entity";
  if (!reason.empty()) {
    ++_plan.skipped[reason];
    return false;
  }
  const Kind* kind = kindOf(e.header.type);
  if (e.fieldname == kind->nameField) {
    std::string name = nameIn(e);
    // Names are keyed by kind and name; a second id under one key stops the whole import rather
    // than skipping the element.
    auto [at, fresh] = _names.emplace(std::make_pair(e.header.type, name), e.id);
    if (!fresh && at->second != e.id)
      throw CommandError("import: the document holds two " + std::string(kind->plural) + " named '" + printable(name) +
                         "'; nothing was imported");
    _plan.named.push_back({e.header.type, e.id, name});
  }
  ++_plan.accepted;
  return true;
}

std::string ImportPlan::skippedText() const {
  std::string text;
  // The map keeps reasons in sorted order, e.g. "an empty name (2), the nil entity id (1)".
  for (const auto& [reason, count] : skipped) text += (text.empty() ? "" : ", ") + reason + " (" + std::to_string(count) + ")";
  return text;
}

ImportPlan planImport(json_object* root) {
  if (!json_object_is_type(root, json_type_object))
    throw CommandError("import: the top level of the document must be a JSON object");
  json_object* version = nullptr;
  json_object_object_get_ex(root, "version", &version);
  checkDocumentVersion(version);
  json_object* records = nullptr;
  json_object_object_get_ex(root, "records", &records);
  if (!json_object_is_type(records, json_type_array))
    throw CommandError("import: missing or invalid 'records' array!");

  ImportPlan plan;
  plan.document = jsonObject();
  Json accepted = jsonArray();
  ImportPlanner planner(plan);
  const size_t count = json_object_array_length(records);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(records, i);
    Element e;
    // The element stays held by root as well, so json_object_get takes a reference for the new
    // array.
    if (planner.take(element, e)) json_object_array_add(accepted.get(), json_object_get(element));
  }
  put(plan.document.get(), "records", std::move(accepted));
  return plan;
}

void settleStoredEntities(AuthBackend& db, const ImportPlan& plan, bool replace) {
  for (const ImportPlan::Named& entity : plan.named) {
    const Kind& kind = *kindOf(entity.type);
    std::optional<uuid> holder = findByName(db, kind, entity.name);
    // A stored name held by the same id is not refused.
    if (holder && *holder != entity.id)
      throw CommandError("import: the database already holds another " + std::string(kind.noun) + " named '" +
                         printable(entity.name) + "'; nothing was imported");
  }
  RecordStream stream(db);
  while (stream.next()) {
    // Only live records can clash; blanked ones are passed over.
    if (!stream.isLive()) continue;
    const AuthData::Record& rec = stream.header();
    std::string fieldname(rec.fieldname, strnlen(rec.fieldname, sizeof rec.fieldname));
    uuid id(rec.ruid);
    if (!plan.fields.contains(rec.type, id, fieldname)) continue;
    // Without replace, the first stored field throws before anything is blanked.
    if (!replace) {
      const Kind* kind = kindOf(rec.type);
      std::string noun = kind ? kind->noun : "entity";
      std::string name = kind ? nameOf(db, *kind, id) : std::string();
      throw CommandError("import: the database already holds " + noun + " '" +
                         printable(name.empty() ? std::string(id.c_str()) : name) +
                         "' (--force replaces its fields); nothing was imported");
    }
    stream.blank();
  }
}

}  // namespace ostrel::cli
