// The errors a host tells apart: each failure is thrown as one kind derived from
// AuthBackendError (a host that catches the base catches them all), with its fixed message,
// and as no other kind.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "authenticate.h"
#include "data.h"
#include "entity_test_support.h"
#include "group.h"
#include "password_test_support.h"
#include "session.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

enum class Kind { Authentication, NotFound, AlreadyExists, InvalidInput, Storage, Busy };

// Maps a kind to the name of its error class, so a mismatch at the check below prints readable
// names instead of enum values; the empty string is reached only for a value outside the enum.
const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::Authentication: return "AuthenticationError";
    case Kind::NotFound: return "NotFoundError";
    case Kind::AlreadyExists: return "AlreadyExistsError";
    case Kind::InvalidInput: return "InvalidInputError";
    case Kind::Storage: return "StorageError";
    case Kind::Busy: return "BusyError";
  }
  return "";
}

// The kinds an error is; exactly one for every error of ours.
std::vector<Kind> kindsOf(const AuthBackendError& e) {
  // Each class is probed with its own dynamic_cast rather than an else-if chain, so an error
  // deriving from two kinds yields two entries and fails the single-kind check in the test.
  std::vector<Kind> kinds;
  if (dynamic_cast<const AuthenticationError*>(&e)) kinds.push_back(Kind::Authentication);
  if (dynamic_cast<const NotFoundError*>(&e)) kinds.push_back(Kind::NotFound);
  if (dynamic_cast<const AlreadyExistsError*>(&e)) kinds.push_back(Kind::AlreadyExists);
  if (dynamic_cast<const InvalidInputError*>(&e)) kinds.push_back(Kind::InvalidInput);
  if (dynamic_cast<const StorageError*>(&e)) kinds.push_back(Kind::Storage);
  if (dynamic_cast<const BusyError*>(&e)) kinds.push_back(Kind::Busy);
  return kinds;
}

TEST(ErrorKinds, EachFailureIsThrownAsItsOneKindWithItsMessage) {
  TempDatabase db;
  AuthBackend& backend = db.backend();
  // The same hasher stores ann's hash and checks the password in the authenticate cases, so both
  // sides use one policy.
  PasswordHasher hasher(cheapPolicy());
  class UserData ann(fixedId(1));
  ann.setUserName("ann");
  ann.setPwHash(hasher.hash("right"));
  // The taken-name case below depends on ann existing here; no case writes successfully, so the
  // cases do not disturb one another.
  User::create(backend, &ann);
  LocalSession sessions;
  const std::string notADatabase = db.sibling("notes.txt");
  // A 400-byte file of text, which opening as a database must refuse.
  std::ofstream(notADatabase) << std::string(400, 'x');
  const std::string emptyFile = db.sibling("empty.db");
  // An empty file, which a front opens without complaint; only the compaction case below fails on
  // it.
  std::ofstream(emptyFile).flush();

  struct Case {
    const char* what;
    std::function<void()> fail;
    Kind kind;
    std::string message;
  };
  // Both authenticate cases expect kAuthenticationFailed, so a wrong password and an unknown user
  // give the same kind and the same message.
  const Case cases[] = {
      {"wrong password", [&] { authenticate(backend, fixedId(9), "ann", "wrong", sessions, hasher); },
       Kind::Authentication, kAuthenticationFailed},
      {"unknown user", [&] { authenticate(backend, fixedId(9), "bob", "right", sessions, hasher); }, Kind::Authentication,
       kAuthenticationFailed},
      {"refresh of an unknown session", [&] { sessions.relSession(backend, fixedId(7)); }, Kind::NotFound,
       "reload session: sessionid not found !"},
      {"edit of an unknown user",
       [&] {
         // fixedId(5) was never created, so the edit finds no record to change.
         class UserData nobody(fixedId(5));
         nobody.setMail("x");
         size_t pos = 280;
         User::edit(backend, nobody, pos);
       },
       Kind::NotFound, "Edit User: UUID not found aborting!"},
      {"create of a taken name",
       [&] {
         // The twin has its own id but ann's name, so the conflict is found by name, not by id.
         class UserData twin(fixedId(2));
         twin.setUserName("ann");
         User::create(backend, &twin);
       },
       Kind::AlreadyExists, "Create User: Username already Exists aborting!"},
      {"group create without id",
       [&] {
         // A default-constructed uuid counts as no id here.
         class GroupData group{uuid()};
         group.setName("staff");
         Group::create(backend, &group);
       },
       Kind::InvalidInput, "Create Group: GUID not set !"},
      {"info without id",
       [&] {
         class UserData user{uuid()};
         size_t pos = 280;
         User::info(backend, user, pos);
       },
       Kind::InvalidInput, "user info uid required!"},
      {"unknown backend type", [] { AuthBackend front(1, "", "example.org"); }, Kind::InvalidInput, "unkown file backend"},
      {"a file that is not a database", [&] { AuthBackend front(0, notADatabase, "example.org"); }, Kind::InvalidInput,
       "could not open file: " + notADatabase + " is not an ostrel database!"},
      {"compaction of a file without header",
       [&] {
         // Construction succeeds on the empty file; the header is missing only when vacuumRecords
         // reads it.
         AuthBackend front(0, emptyFile, "example.org");
         vacuumRecords(front);
       },
       Kind::Storage, "vacuum: could not read header!"},
      {"a write through a second front inside an exclusive section",
       [&] {
         // A copy of the front, working on the same database, so the second Guard must throw
         // BusyError at once rather than wait on its own thread's exclusive section; unwinding
         // then releases held.
         AuthBackend second(backend);
         AuthBackend::Guard held(backend, AuthBackend::Exclusive);
         AuthBackend::Guard write(second, AuthBackend::Exclusive);
       },
       Kind::Busy, "this thread holds an exclusive section on another front of this database; write through that front"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.fail();
      // Reached only when the case returned without throwing.
      ADD_FAILURE() << "nothing thrown";
    } catch (const AuthBackendError& e) {
      EXPECT_EQ(e.what(), c.message);
      const std::vector<Kind> kinds = kindsOf(e);
      // An ASSERT inside the loop returns from the whole test, so an error of several kinds stops
      // the remaining cases.
      ASSERT_EQ(kinds.size(), 1u);
      EXPECT_EQ(nameOf(kinds[0]), std::string(nameOf(c.kind)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an AuthBackendError: " << e.what();
    }
  }
}

}  // namespace
