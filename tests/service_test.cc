// Services: every field through create and info, and the getters that throw versus the one
// that logs.

#include <gtest/gtest.h>

#include <string>

#include "entity_test_support.h"
#include "service.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// A new fixture, and so a new TempDatabase, is built for each test, so services stored by one test
// are never seen by another.
class ServiceTest : public ::testing::Test {
 protected:
  AuthBackend& backend() { return db_.backend(); }
  TempDatabase db_;
};

// A service with every field set is stored under id 1 and read back into a separate object; the
// pointer check shows that the loaded name points into loaded's own Data.
TEST_F(ServiceTest, EveryFieldSurvivesCreateAndInfo) {
  class ostrel::ServiceData service(fixedId(1));
  service.setServiceName("mail");
  service.setHostName("mx.example.org");
  service.setClientId("client-7");
  service.setSecret("shared-secret");
  service.setKrbKey("krb");
  ServiceManager::create(backend(), &service);

  class ostrel::ServiceData loaded(fixedId(1));
  size_t position = 280;
  ServiceManager::info(backend(), loaded, position);
  EXPECT_EQ(loaded._ServiceName, &loaded.Data);
  EXPECT_STREQ(loaded.getServiceName(), "mail");
  EXPECT_STREQ(loaded.getHostName(), "mx.example.org");
  EXPECT_STREQ(loaded.getClientId(), "client-7");
  EXPECT_STREQ(loaded.getSecret(), "shared-secret");
  EXPECT_EQ(loaded.getKrbKey(), "krb");
}

// Only the name is stored, so the secret, host name and client id getters each throw their own
// message, while the Kerberos key getter writes to standard error instead and returns empty.
TEST_F(ServiceTest, MissingFields) {
  class ostrel::ServiceData service(fixedId(1));
  service.setServiceName("mail");
  ServiceManager::create(backend(), &service);
  class ostrel::ServiceData loaded(fixedId(1));
  size_t position = 280;
  ServiceManager::info(backend(), loaded, position);
  EXPECT_EQ(errorOf([&] { loaded.getSecret(); }), "servicesecret data not found !");
  EXPECT_EQ(errorOf([&] { loaded.getHostName(); }), "hostname data not found !");
  EXPECT_EQ(errorOf([&] { loaded.getClientId(); }), "clientid data not found !");
  std::string key = "unset";
  // key starts as "unset", so the check below proves getKrbKey really returned an empty value
  // rather than leaving key untouched.
  EXPECT_EQ(stderrOf([&] { key = loaded.getKrbKey(); }), "krbkey data not found !\n");
  EXPECT_EQ(key, "");
}

// The change sets only the secret, so the check on the name shows that edit keeps fields it was
// not given.
TEST_F(ServiceTest, EditChangesTheSecretOnly) {
  class ostrel::ServiceData service(fixedId(1));
  service.setServiceName("mail");
  service.setSecret("old");
  ServiceManager::create(backend(), &service);
  class ostrel::ServiceData change(fixedId(1));
  change.setSecret("new");
  ServiceManager::edit(backend(), change);
  class ostrel::ServiceData loaded(fixedId(1));
  size_t position = 280;
  ServiceManager::info(backend(), loaded, position);
  EXPECT_STREQ(loaded.getServiceName(), "mail");
  EXPECT_STREQ(loaded.getSecret(), "new");
}

// The second create uses a new id but a taken name; the list afterwards shows that only id 1 was
// stored.
TEST_F(ServiceTest, SecondServiceWithTheSameNameIsRefused) {
  class ostrel::ServiceData first(fixedId(1));
  first.setServiceName("mail");
  ServiceManager::create(backend(), &first);
  class ostrel::ServiceData second(fixedId(2));
  second.setServiceName("mail");
  second.setSecret("shared-secret");
  EXPECT_EQ(errorOf([&] { ServiceManager::create(backend(), &second); }),
            "Create Service: Servicename already Exists aborting!");
  std::vector<uuid> ids;
  ServiceManager::list(backend(), ids);
  EXPECT_EQ(ids, std::vector<uuid>{fixedId(1)});
}

}  // namespace
