/*
 * Reads and writes the three field records of a domain entity through the shared field helpers,
 * and turns a domain id into an open backend of that domain's own database. resolve holds a shared
 * guard on the administrative backend, scans for the id's "domainname" record, and only then reads
 * the entity from the first record onward. create builds a backend from the resolved info and
 * keeps ownership in _made, so callers only borrow the pointer.
 */
#include "domain.h"

#include "entity_fields.h"
#include "record_stream.h"
#include "stream_layout.h"

namespace ostrel {

namespace {
constexpr int kDomain = DataType::DomainData;
}

void DomainData::setDomainName(const std::string& name) {
  fields::setText(kDomain, this, &_name, "domainname", name);
}
void DomainData::setStorageType(int type) { fields::setInt(kDomain, this, &_storageType, "domainstorage", type); }
void DomainData::setStorageOptions(const std::string& options) {
  fields::setText(kDomain, this, &_storageOptions, "domainoptions", options);
}

const std::string DomainData::getDomainName() { return fields::getText(kDomain, this, &_name, "domainname"); }
int DomainData::getStorageType() { return fields::getInt(kDomain, this, &_storageType, "domainstorage"); }
const std::string DomainData::getStorageOptions() {
  return fields::getText(kDomain, this, &_storageOptions, "domainoptions");
}

bool DomainBackend::holdsDomainName(const uuid& did) {
  RecordStream stream(_adminbck);
  while (stream.next())
    if (stream.header().type == kDomain && stream.belongsTo(did.data()) && stream.hasFieldName("domainname"))
      return true;
  return false;
}

DomainInfo DomainBackend::resolve(uuid did) {
  DomainInfo info;
  AuthBackend::Guard guard(_adminbck, AuthBackend::Shared);
  // The scan and the read below run under the same shared guard. Writers in data.cc take it
  // exclusively, so both see one image.
  if (!holdsDomainName(did)) return info;
  class DomainData domain(did);
  size_t position = layout::kFirstRecord;
  Domain::info(_adminbck, domain, position);
  info.storageType = domain.getStorageType();
  info.storageOptions = domain.getStorageOptions();
  info.domainName = domain.getDomainName();
  info.found = true;
  return info;
}

AuthBackend* DomainBackend::create(const DomainInfo& info) {
  if (!info.found) return nullptr;
  _made.push_back(std::make_unique<AuthBackend>(info.storageType, info.storageOptions, info.domainName));
  _domainbck = _made.back().get();
  return _domainbck;
}

}  // namespace ostrel
