/*
 * Field accessors of a service record. Every setter and getter forwards four things to the shared
 * helpers of entity_fields.h: the service data type, this object, the member that binds the
 * field's record and the field's key. Each field's key and binding therefore appear in one place.
 * The shared secret is stored under the key "servicesecret".
 */
#include "service.h"

#include "entity_fields.h"

namespace ostrel {

namespace {
constexpr int kService = DataType::ServiceData;
}

void ServiceData::setServiceName(const char* name) {
  fields::setText(kService, this, &_ServiceName, "servicename", name);
}
void ServiceData::setHostName(const char* host) { fields::setText(kService, this, &_HostName, "hostname", host); }
void ServiceData::setClientId(const char* clientId) {
  fields::setText(kService, this, &_ClientId, "clientid", clientId);
}
void ServiceData::setKrbKey(const std::string& key) { fields::setText(kService, this, &_KrbKey, "krbkey", key); }
void ServiceData::setSecret(const char* secret) { fields::setText(kService, this, &_Secret, "servicesecret", secret); }

const char* ServiceData::getServiceName() { return fields::getText(kService, this, &_ServiceName, "servicename"); }
const char* ServiceData::getHostName() { return fields::getText(kService, this, &_HostName, "hostname"); }
const char* ServiceData::getClientId() { return fields::getText(kService, this, &_ClientId, "clientid"); }
// Unlike the other getters, it goes through getTextOrLog and returns an owned std::string rather
// than a pointer into the record.
const std::string ServiceData::getKrbKey() { return fields::getTextOrLog(kService, this, &_KrbKey, "krbkey"); }
const char* ServiceData::getSecret() { return fields::getText(kService, this, &_Secret, "servicesecret"); }

}  // namespace ostrel
