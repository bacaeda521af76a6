// Stores a user and a group in a new database through the installed headers (included as
// <ostrel/...>, as a host includes them) and library, reads them back, and checks the password
// hash: exit 0 when all of it works.
#include <cstdio>
#include <string>
#include <vector>

#include <ostrel/group.h>
#include <ostrel/hash.h>
#include <ostrel/user.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DATABASE\n");
    return 2;
  }
  std::remove(argv[1]);
  try {
    ostrel::AuthBackend db(0, argv[1], "example.org");
    std::string hash;
    ostrel::Hash().hash("abc", hash);
    if (hash.rfind("ddaf35a193617aba", 0) != 0) return 1;

    ostrel::uuid uid, gid;
    uid.generate();
    gid.generate();
    class ostrel::UserData user(uid);
    user.setUserName("alice");
    user.setPwHash(hash);
    ostrel::User::create(db, &user);
    class ostrel::GroupData group(gid);
    group.setName("admins");
    group.addMember(uid);
    ostrel::Group::create(db, &group);

    std::vector<ostrel::uuid> users;
    ostrel::User::list(db, users);
    class ostrel::UserData loaded(uid);
    size_t position = 280;
    ostrel::User::info(db, loaded, position);
    class ostrel::GroupData loadedGroup(gid);
    ostrel::Group::info(db, loadedGroup, position);
    bool ok = users.size() == 1 && loaded.getUsername() == "alice" && loaded.getPwHash() == hash &&
              loadedGroup.isMember(uid);
    std::remove(argv[1]);
    std::remove((std::string(argv[1]) + ".lock").c_str());
    return ok ? 0 : 1;
  } catch (const ostrel::AuthBackendError& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
}
