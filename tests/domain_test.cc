// Domains: the getters that throw, and the resolution of a domain id in an administrative
// database to a backend of the domain's own database.

#include <gtest/gtest.h>

#include <string>

#include "domain.h"
#include "entity_test_support.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// Runs against a temporary database whose backend acts as the administrative database holding
// domain entities.
class DomainTest : public ::testing::Test {
 protected:
  AuthBackend& admin() { return db_.backend(); }

  // Stores a domain; a negative storage type or a null options text leaves that field out.
  void storeDomain(const uuid& id, const std::string& name, int storage, const char* options) {
    // The elaborated class specifier picks the class, since DomainData also names the type value
    // passed to storeRawField below.
    class ostrel::DomainData domain(id);
    domain.setDomainName(name);
    if (storage >= 0) domain.setStorageType(storage);
    if (options != nullptr) domain.setStorageOptions(options);
    Domain::create(admin(), &domain);
  }

  TempDatabase db_;
};

TEST_F(DomainTest, GettersThrowForMissingFields) {
  class ostrel::DomainData domain(fixedId(1));
  EXPECT_EQ(errorOf([&] { domain.getDomainName(); }), "domainname data not found !");
  EXPECT_EQ(errorOf([&] { domain.getStorageType(); }), "domainstorage data not found !");
  EXPECT_EQ(errorOf([&] { domain.getStorageOptions(); }), "domainoptions data not found !");
  // setStorageType stores the int as a 4-byte IntStorage record, which getStorageType then reads
  // back.
  domain.setStorageType(2);
  ASSERT_NE(domain._storageType, nullptr);
  EXPECT_EQ(domain._storageType->datasize, 4u);
  EXPECT_EQ(domain._storageType->storage, IntStorage);
  EXPECT_EQ(domain.getStorageType(), 2);
}

TEST_F(DomainTest, ResolvesToAFileBackendOfTheDomainsDatabase) {
  const std::string path = db_.sibling("example.db");
  // Storage type 0 with the path as its options gives a file backend on that database.
  storeDomain(fixedId(1), "example.org", 0, path.c_str());

  // The domain's own database gets a user through the resolved backend.
  {
    DomainBackend resolver(admin());
    DomainInfo info = resolver.resolve(fixedId(1));
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.storageType, 0);
    EXPECT_EQ(info.storageOptions, path);
    EXPECT_EQ(info.domainName, "example.org");
    // data() opens a backend from the same resolved facts, carrying the type, path and domain name
    // it was stored with.
    AuthBackend* domain = resolver.data(fixedId(1));
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->getType(), 0);
    EXPECT_EQ(domain->getOptions(), path);
    EXPECT_EQ(domain->getDomain(), "example.org");
    class ostrel::UserData user(fixedId(2));
    user.setUserName("ada");
    User::create(*domain, &user);
  }
  // Opening the path directly after the resolver is gone shows the user was written into that
  // file.
  AuthBackend direct(0, path, "example.org");
  int out = 0;
  EXPECT_TRUE(User::exits(direct, uuid(), "ada", out));
  EXPECT_FALSE(User::exits(admin(), uuid(), "ada", out)) << "the user lives in the domain's database only";
}

TEST_F(DomainTest, UnknownIdResolvesToNothing) {
  storeDomain(fixedId(1), "example.org", 0, db_.sibling("example.db").c_str());
  // The asked id holds a user, and its name even equals a stored domain name, so resolution must
  // look at the entity's kind and not only at its id or name.
  class ostrel::UserData user(fixedId(2));  // an entity of another kind under the asked id
  user.setUserName("example.org");
  User::create(admin(), &user);
  DomainBackend resolver(admin());
  DomainInfo info = resolver.resolve(fixedId(2));
  EXPECT_FALSE(info.found);
  EXPECT_EQ(info.storageOptions, "");
  EXPECT_EQ(info.domainName, "");
  EXPECT_EQ(resolver.data(fixedId(2)), nullptr);
  // A not-found DomainInfo produces no backend either.
  EXPECT_EQ(resolver.create(info), nullptr);
}

TEST_F(DomainTest, ResolutionFailures) {
  struct Case {
    const char* label;
    int storage;
    const char* options;
    const char* error;
  };
  const std::string path = db_.sibling("d.db");
  // Storage types other than 0 throw, and a missing field throws its getter's message; the
  // messages are compared as they stand.
  const Case cases[] = {
      {"storage type 1", 1, path.c_str(), "unkown file backend"},
      {"storage type 7", 7, path.c_str(), "unkown file backend"},
      {"no options", 0, nullptr, "domainoptions data not found !"},
      {"no storage type", -1, path.c_str(), "domainstorage data not found !"},
  };
  // Each case stores under a fresh id and its own label as name, so no case meets the name or id
  // of an earlier one.
  unsigned char seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    storeDomain(fixedId(seed), c.label, c.storage, c.options);
    DomainBackend resolver(admin());
    EXPECT_EQ(errorOf([&] { resolver.data(fixedId(seed)); }), c.error);
    ++seed;
  }
}

TEST_F(DomainTest, StoredStorageTypeOfTheWrongSizeIsRefused) {
  // Fields are written raw, skipping the setters, so the storage type can be 2 bytes instead of
  // the 4 the getter expects.
  storeRawField(admin(), fixedId(1), ostrel::DomainData, TextStorage, "domainname", {'d', 0});
  storeRawField(admin(), fixedId(1), ostrel::DomainData, IntStorage, "domainstorage", {0, 0});
  storeRawField(admin(), fixedId(1), ostrel::DomainData, TextStorage, "domainoptions", {'x', 0});
  DomainBackend resolver(admin());
  EXPECT_EQ(errorOf([&] { resolver.resolve(fixedId(1)); }), "domainstorage data has a wrong size !");
}

// Asking for the second domain must not invalidate the first backend; both pointers stay usable
// while the resolver lives.
TEST_F(DomainTest, EarlierBackendsStayValidUntilTheResolverEnds) {
  storeDomain(fixedId(1), "one.org", 0, db_.sibling("one.db").c_str());
  storeDomain(fixedId(2), "two.org", 0, db_.sibling("two.db").c_str());
  DomainBackend resolver(admin());
  AuthBackend* one = resolver.data(fixedId(1));
  AuthBackend* two = resolver.data(fixedId(2));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->getDomain(), "one.org");
  EXPECT_EQ(two->getDomain(), "two.org");
}

TEST_F(DomainTest, DomainWithoutNameIsRefusedAndNothingWritten) {
  class ostrel::DomainData domain(fixedId(1));
  domain.setStorageType(0);
  // The whole file is compared so a half-written entity would show up.
  const auto before = db_.bytes();
  EXPECT_EQ(errorOf([&] { Domain::create(admin(), &domain); }), "domainname data not found !");
  EXPECT_EQ(db_.bytes(), before);
}

}  // namespace
