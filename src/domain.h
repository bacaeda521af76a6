#pragma once
// Domains: the domain entities of an administrative database, their manager, and the
// resolution of a domain id to an open backend of the domain's own database.
//
// The DataType enumerator DomainData (types.h) hides this class's name in namespace ostrel, so
// outside the class it is named with the class key: `class ostrel::DomainData domain(id);`.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "entity_manager.h"
#include "ostrel.h"

namespace ostrel {

// One domain entity's field records (DataType DomainData, 2): its name and where its database
// lives, as the first two arguments of AuthBackend(type, options, domain). Unlike the user's,
// these getters throw the reader's message for a missing field. Used by one thread at a time.
class DomainData : public AuthData {
 public:
  explicit DomainData(const uuid& id) : AuthData(id) {}
  DomainData(const DomainData& src) : AuthData(src) {}  // the copy's bindings find the copy's records

  void setDomainName(const std::string& name);
  void setStorageType(int type);  // 0 file backend, 2 cluster backend
  void setStorageOptions(const std::string& options);

  const std::string getDomainName();
  int getStorageType();
  const std::string getStorageOptions();

  AuthData::Record* _name = nullptr;            // "domainname", text (name field)
  AuthData::Record* _storageType = nullptr;     // "domainstorage", int (4 bytes)
  AuthData::Record* _storageOptions = nullptr;  // "domainoptions", text
};

// Manager of domain entities: the shared entity pattern with name field "domainname"; a domain
// without a name is refused on create with the reader's message. There is no edit. Stateless
// and thread-safe.
class Domain : public EntityManager<Domain, class DomainData> {
 public:
  static bool exits(AuthBackend& backend, const uuid& id, const std::string& name, int& out) {
    return EntityManager::exits(backend, id, name.c_str(), out);
  }

 private:
  friend EntityManager;
  static constexpr EntityKind kKind = {DataType::DomainData, "domainname",
                                       "Create Domain: Domainname already Exists aborting!",
                                       "Create Domain: UUID already Exists aborting!", nullptr,
                                       "Domain info domainid required!", nullptr};
  static std::string nameOf(class DomainData& data) { return data.getDomainName(); }
  static AuthData::Record*& nameBinding(class DomainData& data) { return data._name; }
};

// Where a domain's database lives, as read from its domain entity. When found is false the
// other members carry nothing (both strings empty).
struct DomainInfo {
  int storageType = 0;         // "domainstorage"
  std::string storageOptions;  // "domainoptions"
  std::string domainName;      // "domainname"
  bool found = false;
};

// Opens the database of a domain named by id in an administrative database. It owns every
// backend it makes and destroys them with itself; a pointer it returns stays valid until then
// (a later create does not end an earlier backend). Used by one thread at a time; the
// administrative backend must outlive it.
class DomainBackend {
 public:
  explicit DomainBackend(AuthBackend& admin) : _adminbck(admin) {}
  ~DomainBackend() = default;
  DomainBackend(const DomainBackend&) = delete;
  DomainBackend& operator=(const DomainBackend&) = delete;

  // Finds the domain's "domainname" record by a scan of the administrative image (not the
  // index, so a stale index cannot hide it) and reads its storage fields; an id that names no
  // domain gives found false. A domain without "domainstorage" or "domainoptions" throws the
  // reader's message.
  DomainInfo resolve(uuid did);
  // A new backend for the resolved domain, or null when info.found is false. A storage type
  // other than 0 and 2 throws "unkown file backend".
  AuthBackend* create(const DomainInfo& info);
  AuthBackend* data(uuid did) { return create(resolve(did)); }

 private:
  bool holdsDomainName(const uuid& did);

  AuthBackend& _adminbck;
  AuthBackend* _domainbck = nullptr;                 // the latest backend made by create
  std::vector<std::unique_ptr<AuthBackend>> _made;  // owns every backend made, the latest last
};

}  // namespace ostrel
