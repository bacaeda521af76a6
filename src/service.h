#pragma once
// Services of a domain: a host name, a client id, a shared secret and a Kerberos key under a
// service name.
//
// The DataType enumerator ServiceData (types.h) hides this class's name in namespace ostrel, so
// outside the class it is named with the class key: `class ostrel::ServiceData service(id);`.

#include <cstddef>
#include <string>

#include "backend.h"
#include "entity_manager.h"
#include "ostrel.h"

namespace ostrel {

// One service's field records (DataType ServiceData, 6). The const char* getters return
// pointers into this object's own buffers, valid until the field is set again or the object
// ends, and throw the reader's message for a missing field; getKrbKey logs the reader's message
// and returns "" instead. Values are stored unchanged and secrets are never logged. Used by one
// thread at a time.
class ServiceData : public AuthData {
 public:
  explicit ServiceData(const uuid& id) : AuthData(id) {}
  ServiceData(const ServiceData& src) : AuthData(src) {}  // the copy's bindings find the copy's records

  void setServiceName(const char* name);
  void setHostName(const char* host);
  void setClientId(const char* clientId);
  void setKrbKey(const std::string& key);
  void setSecret(const char* secret);

  const char* getServiceName();
  const char* getHostName();
  const char* getClientId();
  const std::string getKrbKey();
  const char* getSecret();

  AuthData::Record* _ServiceName = nullptr;  // "servicename", text (name field)
  AuthData::Record* _HostName = nullptr;     // "hostname", text
  AuthData::Record* _ClientId = nullptr;     // "clientid", text
  AuthData::Record* _KrbKey = nullptr;       // "krbkey", text: the Kerberos key
  AuthData::Record* _Secret = nullptr;       // "servicesecret", text: the shared secret
};

// Manager of services: the shared entity pattern with name field "servicename"; a service
// without a name is refused on create with the reader's message. Stateless and thread-safe.
class ServiceManager : public EntityManager<ServiceManager, class ServiceData> {
 public:
  // A null or empty name is not looked up.
  static bool exits(AuthBackend& backend, const uuid& id, const char* name, int& out) {
    return EntityManager::exits(backend, id, name, out);
  }
  static void edit(AuthBackend& backend, class ServiceData& data) { EntityManager::edit(backend, data); }

 private:
  friend EntityManager;
  static constexpr EntityKind kKind = {DataType::ServiceData, "servicename",
                                       "Create Service: Servicename already Exists aborting!",
                                       "Create Service: UUID already Exists aborting!", nullptr,
                                       "service info uid required!", nullptr};
  static std::string nameOf(class ServiceData& data) { return data.getServiceName(); }
  static AuthData::Record*& nameBinding(class ServiceData& data) { return data._ServiceName; }
};

}  // namespace ostrel
