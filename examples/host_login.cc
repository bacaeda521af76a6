// The path of a host program that logs its users in: open a domain database, create a user with
// a password, a group holding the user and a policy the group turns on, then authenticate the
// user and read the policy's result from the session.
//
//   host_login PATH      (PATH: a database file that does not exist yet)

#include <cstdio>
#include <string>

#include "authenticate.h"
#include "backend.h"
#include "gpo.h"
#include "group.h"
#include "password_hasher.h"
#include "session.h"
#include "user.h"

using namespace ostrel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  try {
    AuthBackend db(0, argv[1], "example.org");  // type 0: a database file, created on first use
    PasswordHasher hasher;                       // argon2id under the default policy

    uuid userId, groupId, policyId, domainId;
    userId.generate();
    groupId.generate();
    policyId.generate();
    domainId.generate();  // the id the host gives this domain; sessions record it

    class UserData user(userId);
    user.setUserName("ada");
    user.setMail("ada@example.org");
    user.setPwHash(hasher.hash("correct horse battery staple"));
    User::create(db, &user);

    class GroupData group(groupId);
    group.setName("deployers");
    group.addMember(userId);
    Group::create(db, &group);

    GpoData policy(policyId);
    policy.setName("Can Deploy");
    policy.setDesc("May start a deployment");
    policy.setGpoValue(false);      // off for everyone ...
    policy.setAllowed({groupId});   // ... but the members of deployers
    Gpo::create(db, &policy);

    LocalSession sessions;
    Authentication login = authenticate(db, domainId, "ada", "correct horse battery staple", sessions, hasher);
    uuid sid;
    login.session->getSid(sid);
    bool canDeploy = login.session->checkGPO(policyId);
    std::printf("%s logged in, session %s\n", login.session->getUsername(), sid.c_str());
    std::printf("Can Deploy: %s\n", canDeploy ? "true" : "false");

    try {
      authenticate(db, domainId, "ada", "wrong password", sessions, hasher);
      std::printf("a wrong password was accepted\n");
      return 1;
    } catch (const AuthBackendError& e) {
      std::printf("wrong password: %s\n", e.what());
    }
    return canDeploy ? 0 : 1;
  } catch (const AuthBackendError& e) {
    std::fprintf(stderr, "host_login: %s\n", e.what());
    return 1;
  }
}
