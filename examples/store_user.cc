// Creates a domain database file, stores a user's fields, reads them back and prints them.
//
//   store_user PATH

#include <cstdio>
#include <cstring>
#include <string>

#include "backend.h"
#include "data.h"
#include "index.h"
#include "ostrel.h"

using namespace ostrel;

namespace {

// Fills one user under a fresh id with three text fields and an enabled flag, stores it, reads it
// back as a chain of field nodes and prints the text and boolean ones, then asks the backend's
// index for the id under the name. setText passes the string's size plus one, so each stored value
// keeps its terminating NUL and can be printed as a C string.
void setText(AuthData& user, AuthData::Record*& binding, const char* field, const std::string& value) {
  setAuthData<char>(UserData, TextStorage, &user, &binding, field, value.c_str(), value.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  try {
    AuthBackend backend(0, argv[1], "example.org");
    std::printf("database %s for domain %s\n", backend.getOptions().c_str(), backend.getDomain().c_str());

    uuid id;
    id.generate();
    AuthData user(id);
    // Each field has its own Record pointer, null at first, which setAuthData is handed by
    // address.
    AuthData::Record *name = nullptr, *mail = nullptr, *display = nullptr, *enabled = nullptr;
    setText(user, name, "username", "ada");
    setText(user, mail, "mail", "ada@example.org");
    setText(user, display, "displayname", "Ada Lovelace");
    bool on = true;
    // The flag is stored as one byte, which the print loop reads back as data[0].
    setAuthData<bool>(UserData, BoolStorage, &user, &enabled, "enabled", &on, 1);
    backend.createRecord(user, UserData);
    std::printf("stored user %s (revision %zu)\n", id.c_str(), backend.getRevesion());

    AuthData loaded(id);
    if (!backend.getRecord(loaded, UserData)) {
      std::fprintf(stderr, "user not found\n");
      return 1;
    }
    // The first node is the loaded record itself; fields of any other storage kind are skipped.
    for (AuthData* node = &loaded; node != nullptr; node = node->next()) {
      const AuthData::Record& rec = node->Data;
      if (rec.storage == TextStorage)
        std::printf("  %-12s %s\n", rec.fieldname, reinterpret_cast<const char*>(rec.data));
      else if (rec.storage == BoolStorage)
        std::printf("  %-12s %s\n", rec.fieldname, rec.data[0] ? "true" : "false");
    }
    uuid found;
    // The shared guard stays held from the index refresh through the lookup until the try block
    // ends.
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    backend.getIndex().refreshIfStale(backend);
    if (backend.getIndex().findByName(UserData, "username", "ada", found))
      std::printf("index finds ada: %s\n", found.c_str());
  } catch (const AuthBackendError& e) {
    std::fprintf(stderr, "store_user: %s\n", e.what());
    return 1;
  }
  return 0;
}
