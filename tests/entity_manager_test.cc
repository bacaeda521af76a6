// The pattern all six entity managers share, run over every kind: create with its name and id
// checks and their order, the existence check, info, edit, remove and list, one owner per name
// on every path that writes a name (create, edit, rename, import), and the bad input every kind
// must refuse or survive (empty, long and NUL-carrying names, nil ids) without writing half an
// entity.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <type_traits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client.h"
#include "domain.h"
#include "entity_test_support.h"
#include "gpo.h"
#include "group.h"
#include "halvix.h"
#include "import.h"
#include "service.h"
#include "user.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

// One kind of entity seen through the shared pattern. The name travels as std::string; kinds
// whose setters take const char* see it up to its first NUL.
struct Kind {
  // Used as the parameter's printed name and as the first part of each test name.
  const char* label;
  // The numeric kind written into import records; SameNameInAnotherKindIsNoConflict also uses it
  // to give each kind its own id, 10 + type.
  int type;
  const char* nameField;
  // Besides being the expected refusal, operationOn cuts the "Create X" part out of this text.
  const char* nameTaken;
  const char* idTaken;
  // When null, the test expects the generic refusal "Create X: the nil entity id is refused!"
  // instead.
  const char* createNilId;  // null: create accepts the nil id
  const char* infoNilId;
  // When true, create reaches the empty-name refusal after the getter logs the missing field; when
  // false it throws "<field> data not found !".
  bool namelessCreates;     // create accepts an entity without a name field
  std::function<std::unique_ptr<AuthData>(const uuid&)> make{};
  std::function<void(AuthData&, const std::string&)> setName{};
  // A getter that throws AuthBackendError is caught, so callers only ever see a string.
  std::function<std::string(AuthData&)> getName{};  // never throws for a missing name: returns ""
  std::function<void(AuthBackend&, AuthData*)> create{};
  std::function<bool(AuthBackend&, const uuid&, const std::string&, int&)> exits{};
  std::function<void(AuthBackend&, AuthData&)> info{};
  std::function<void(AuthBackend&, AuthData&)> edit{};  // null: the kind has no edit
  std::function<void(AuthBackend&, const uuid&)> remove{};
  std::function<void(AuthBackend&, std::vector<uuid>&)> list{};
};

// gtest uses this to print a Kind parameter as its label.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.label; }

// "Create User", "Edit GPO": how the kind's messages name an operation on it.
std::string operationOn(const Kind& kind, const std::string& verb) {
  const std::string taken = kind.nameTaken;
  // For "Create GPO: GPOname..." the first space is at 6 and the colon at 10, so substr(6, 4) is "
  // GPO" and verb "Edit" gives "Edit GPO".
  return verb + taken.substr(taken.find(' '), taken.find(':') - taken.find(' '));
}
std::string refusal(const Kind& kind, const std::string& verb, const std::string& what) {
  // For example "Create User: an empty name is refused!".
  return operationOn(kind, verb) + ": " + what + " is refused!";
}

// An import document naming each (id, name) as an entity of the kind.
std::unique_ptr<json_object, decltype(&json_object_put)> nameDocument(const Kind& kind,
                                                                       const std::vector<std::pair<uuid, std::string>>& named) {
  // The document is released through json_object_put; records added to it by
  // json_object_object_add are owned by it, so only doc needs freeing.
  std::unique_ptr<json_object, decltype(&json_object_put)> doc(json_object_new_object(), &json_object_put);
  json_object* records = json_object_new_array();
  for (const auto& [id, name] : named) {
    json_object* rec = json_object_new_object();
    json_object_object_add(rec, "ruid", json_object_new_string(id.c_str()));
    json_object_object_add(rec, "type", json_object_new_int(kind.type));
    json_object_object_add(rec, "storage", json_object_new_int(TextStorage));
    json_object_object_add(rec, "fieldname", json_object_new_string(kind.nameField));
    std::vector<unsigned char> value(name.begin(), name.end());
    // The stored value carries a terminating NUL, as text values do, before it is base64-encoded
    // into "data".
    value.push_back(0);
    json_object_object_add(rec, "data", json_object_new_string(halvix::base64::encode(value).c_str()));
    json_object_array_add(records, rec);
  }
  json_object_object_add(doc.get(), "records", records);
  return doc;
}

// Calls f with the name as std::string when it takes one, else as const char* (up to the
// first NUL), and with a position of 280 when it takes one.
template <class F, class... Args>
decltype(auto) callWithName(F f, const std::string& name, Args&&... args) {
  // Chosen at compile time: a std::string setter sees embedded NULs, a const char* one stops at
  // the first.
  if constexpr (std::is_invocable_v<F, Args..., const std::string&>) return std::invoke(f, args..., name);
  else return std::invoke(f, args..., name.c_str());
}

template <class F, class... Args>
void callWithPosition(F f, Args&&... args) {
  // The position starts at 280 and must come back unchanged from any info or edit that takes one.
  size_t position = 280;
  if constexpr (std::is_invocable_v<F, Args..., size_t&>) std::invoke(f, args..., position);
  else std::invoke(f, args...);
  EXPECT_EQ(position, 280u) << "the position is never changed";
}

// A row: the kind's facts, then its manager, data class and the accessors of its name. Edit is
// null for a kind without edit.
template <class Manager, class Data, class SetName, class GetName, class Exits, class Edit>
Kind kindOf(Kind row, SetName setName, GetName getName, Exits exits, Edit edit) {
  row.make = [](const uuid& id) { return std::make_unique<Data>(id); };
  // The static_cast downcasts from AuthData; it holds only for objects built by this row's make.
  row.setName = [setName](AuthData& d, const std::string& n) { callWithName(setName, n, static_cast<Data&>(d)); };
  row.getName = [getName](AuthData& d) -> std::string {
    try {
      return std::invoke(getName, static_cast<Data&>(d));
    } catch (const AuthBackendError&) {
      return "";  // the kinds whose name getter throws
    }
  };
  row.create = [](AuthBackend& b, AuthData* d) { Manager::create(b, static_cast<Data*>(d)); };
  // Picks the std::string or const char* overload of exits at compile time, like callWithName.
  row.exits = [exits](AuthBackend& b, const uuid& id, const std::string& n, int& out) {
    if constexpr (std::is_invocable_v<Exits, AuthBackend&, const uuid&, const std::string&, int&>)
      return exits(b, id, n, out);
    else
      return exits(b, id, n.c_str(), out);
  };
  row.info = [](AuthBackend& b, AuthData& d) { callWithPosition(&Manager::info, b, static_cast<Data&>(d)); };
  // A nullptr edit leaves the std::function empty, which tests check with !kind().edit.
  if constexpr (!std::is_same_v<Edit, std::nullptr_t>)
    row.edit = [edit](AuthBackend& b, AuthData& d) { callWithPosition(edit, b, static_cast<Data&>(d)); };
  row.remove = [](AuthBackend& b, const uuid& id) { Manager::remove(b, id); };
  row.list = [](AuthBackend& b, std::vector<uuid>& out) { Manager::list(b, out); };
  return row;
}

// The aliases select the data classes, since these names also name type values in ostrel.
std::vector<Kind> allKinds() {
  using UserData = class ostrel::UserData;
  using GroupData = class ostrel::GroupData;
  using DomainData = class ostrel::DomainData;
  using ClientData = class ostrel::ClientData;
  using ServiceData = class ostrel::ServiceData;
  return {
      kindOf<User, UserData>({"User", 1, "username", "Create User: Username already Exists aborting!",
                              "Create User: UUID already Exists aborting!", nullptr, "user info uid required!", true},
                             &UserData::setUserName, &UserData::getUsername, &User::exits, &User::edit),
      kindOf<Group, GroupData>({"Group", 3, "groupname", "Create Group: Groupname already Exists aborting!",
                                "Create Group: GUID already Exists aborting!", "Create Group: GUID not set !",
                                "group info gid required!", true},
                               &GroupData::setName, &GroupData::getName, &Group::exits, &Group::edit),
      kindOf<Domain, DomainData>({"Domain", 2, "domainname", "Create Domain: Domainname already Exists aborting!",
                                  "Create Domain: UUID already Exists aborting!", nullptr,
                                  "Domain info domainid required!", false},
                                 &DomainData::setDomainName, &DomainData::getDomainName, &Domain::exits, nullptr),
      kindOf<Gpo, GpoData>({"Gpo", 4, "gponame", "Create GPO: GPOname already Exists aborting!",
                            "Create GPO: GPIID already Exists aborting!", "Create GPO: GUID not set !",
                            "gpo info gpoid required!", false},
                           &GpoData::setName, &GpoData::getName, &Gpo::exists, &Gpo::edit),
      kindOf<Client, ClientData>({"Client", 5, "clientname", "Create Client: Clientname already Exists aborting!",
                                  "Create Client: UUID already Exists aborting!", nullptr, "client info uid required!",
                                  false},
                                 &ClientData::setName, &ClientData::getName, &Client::exits, &Client::edit),
      kindOf<ServiceManager, ServiceData>(
          {"Service", 6, "servicename", "Create Service: Servicename already Exists aborting!",
           "Create Service: UUID already Exists aborting!", nullptr, "service info uid required!", false},
          &ServiceData::setServiceName, &ServiceData::getServiceName, &ServiceManager::exits, &ServiceManager::edit),
  };
}

// Every kind over every storage.
class EntityPattern : public ::testing::TestWithParam<std::tuple<Kind, Storage>> {
 protected:
  // Each test runs once for every (kind, storage) pair.
  const Kind& kind() { return std::get<0>(GetParam()); }
  Storage storage() { return std::get<1>(GetParam()); }
  AuthBackend& backend() { return db_.backend(); }

  std::unique_ptr<AuthData> named(const uuid& id, const std::string& name) {
    auto data = kind().make(id);
    kind().setName(*data, name);
    return data;
  }
  void store(const uuid& id, const std::string& name) {
    auto data = named(id, name);
    kind().create(backend(), data.get());
  }
  std::unique_ptr<AuthData> load(const uuid& id) {
    auto data = kind().make(id);
    kind().info(backend(), *data);
    return data;
  }
  std::string nameOf(const uuid& id) {
    auto data = load(id);
    std::string name;
    // stderrOf swallows what a getter logs when the name field is missing.
    stderrOf([&] { name = kind().getName(*data); });
    return name;
  }
  // exits returns whether anything matched and puts a code in out; the two must agree, with -1 as
  // the no-match code.
  int check(const uuid& id, const std::string& name) {
    int out = 0;
    bool taken = kind().exits(backend(), id, name, out);
    EXPECT_EQ(taken, out != -1);
    return out;
  }
  std::vector<uuid> listed() {
    std::vector<uuid> ids;
    kind().list(backend(), ids);
    return ids;
  }
  // A create that must be refused with message and leave the file as it was.
  void expectRefused(AuthData* data, const std::string& message) {
    const auto before = db_.bytes();
    EXPECT_EQ(errorOf([&] { kind().create(backend(), data); }), message);
    EXPECT_EQ(db_.bytes(), before);
  }

  // Built from the current storage parameter, so each test gets a fresh database of that storage.
  TempDatabase db_{storage()};
};

TEST_P(EntityPattern, CreatedEntityIsFoundByNameAndIdAndLoads) {
  store(fixedId(1), "alpha");
  // Worked codes: 1 when the name matches, 2 when only the id matches (empty name), -1 when
  // neither does.
  EXPECT_EQ(check(fixedId(1), "alpha"), 1);
  EXPECT_EQ(check(fixedId(1), ""), 2);
  EXPECT_EQ(check(uuid(), "alpha"), 1);
  EXPECT_EQ(check(fixedId(2), "beta"), -1);
  EXPECT_EQ(check(uuid(), ""), -1);
  EXPECT_EQ(check(fixedId(1), "Alpha"), 2) << "names compare case-sensitively";
  EXPECT_EQ(nameOf(fixedId(1)), "alpha");
  EXPECT_EQ(listed(), std::vector<uuid>{fixedId(1)});
}

TEST_P(EntityPattern, ConflictsAreRefusedNameFirstAndWriteNothing) {
  store(fixedId(1), "alpha");
  auto sameName = named(fixedId(2), "alpha");
  expectRefused(sameName.get(), kind().nameTaken);
  auto sameId = named(fixedId(1), "beta");
  expectRefused(sameId.get(), kind().idTaken);
  auto both = named(fixedId(1), "alpha");
  // Matching both name and id gives the name message, so the name check runs first.
  expectRefused(both.get(), kind().nameTaken);
  EXPECT_EQ(listed().size(), 1u);
}

TEST_P(EntityPattern, SameNameInAnotherKindIsNoConflict) {
  store(fixedId(1), "shared");
  for (const Kind& other : allKinds()) {
    if (other.type == kind().type) continue;
    // Ids 10 + type keep each kind's entity apart, e.g. Group (3) gets fixedId(13).
    auto data = other.make(fixedId(static_cast<unsigned char>(10 + other.type)));
    other.setName(*data, "shared");
    EXPECT_NO_THROW(other.create(backend(), data.get())) << other.label;
  }
  EXPECT_EQ(check(uuid(), "shared"), 1);
  EXPECT_EQ(listed(), std::vector<uuid>{fixedId(1)});
}

TEST_P(EntityPattern, NilIdOnCreateInfoAndRemove) {
  auto data = named(uuid(), "nil");
  // An entity without id could never be found, listed or imported again.
  expectRefused(data.get(), kind().createNilId != nullptr ? kind().createNilId
                                                          : refusal(kind(), "Create", "the nil entity id"));
  auto fresh = kind().make(uuid());
  EXPECT_EQ(errorOf([&] { kind().info(backend(), *fresh); }), kind().infoNilId);
  // Every kind's remove gives this same user message for the nil id.
  EXPECT_EQ(errorOf([&] { kind().remove(backend(), uuid()); }), "user info uid required!");
}

TEST_P(EntityPattern, InfoOfUnknownIdLeavesObjectEmpty) {
  store(fixedId(1), "alpha");
  auto data = load(fixedId(2));
  // An unknown id loads nothing: no data and no chained record.
  EXPECT_EQ(data->Data.datasize, 0u);
  EXPECT_EQ(data->next(), nullptr);
  EXPECT_EQ(nameOf(fixedId(2)), "");
}

TEST_P(EntityPattern, EditRenamesAndFreesTheOldName) {
  if (!kind().edit) GTEST_SKIP() << "no edit for this kind";
  store(fixedId(1), "alpha");
  auto data = load(fixedId(1));
  kind().setName(*data, "gamma");
  kind().edit(backend(), *data);
  EXPECT_EQ(check(uuid(), "alpha"), -1);
  EXPECT_EQ(check(uuid(), "gamma"), 1);
  EXPECT_EQ(nameOf(fixedId(1)), "gamma");
  // The old name is free again, so another id can take it.
  EXPECT_NO_THROW(store(fixedId(2), "alpha"));
}

TEST_P(EntityPattern, RemoveDeletesEveryTrace) {
  store(fixedId(1), "alpha");
  store(fixedId(2), "beta");
  ::testing::internal::CaptureStdout();
  kind().remove(backend(), fixedId(1));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(check(fixedId(1), "alpha"), -1);
  EXPECT_EQ(listed(), std::vector<uuid>{fixedId(2)});
  auto data = load(fixedId(1));
  EXPECT_EQ(data->Data.datasize, 0u);
  EXPECT_NO_THROW(store(fixedId(1), "alpha"));
}

TEST_P(EntityPattern, ListAppendsToWhatTheVectorHolds) {
  store(fixedId(1), "alpha");
  store(fixedId(2), "beta");
  // The vector starts with one id that list must keep in front of what it adds.
  std::vector<uuid> ids{fixedId(9)};
  kind().list(backend(), ids);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], fixedId(9));
  // Only the appended part is sorted; list's order is not relied on.
  std::sort(ids.begin() + 1, ids.end());
  std::vector<uuid> expected{fixedId(1), fixedId(2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<uuid>(ids.begin() + 1, ids.end()), expected);
}

TEST_P(EntityPattern, NamelessEntityIsRefused) {
  auto data = kind().make(fixedId(1));
  if (kind().namelessCreates) {
    // The name getter logs the missing field and reads it as empty, which is refused.
    std::string logged = stderrOf([&] { expectRefused(data.get(), refusal(kind(), "Create", "an empty name")); });
    EXPECT_EQ(logged, std::string(kind().nameField) + " data not found !\n");
  } else {
    expectRefused(data.get(), std::string(kind().nameField) + " data not found !");
  }
  EXPECT_TRUE(listed().empty());
}

TEST_P(EntityPattern, EmptyAndOverlongNamesAreRefusedOnCreateAndEdit) {
  // 4095 bytes is one past the longest accepted name, 4094.
  const std::string tooLong(4095, 'n');
  for (const std::string& name : {std::string(), tooLong}) {
    const std::string what = name.empty() ? "an empty name" : "a name longer than 4094 bytes";
    auto data = named(fixedId(2), name);
    expectRefused(data.get(), refusal(kind(), "Create", what));
    if (!kind().edit) continue;
    store(fixedId(1), "alpha");
    auto renamed = load(fixedId(1));
    kind().setName(*renamed, name);
    const auto before = db_.bytes();
    EXPECT_EQ(errorOf([&] { kind().edit(backend(), *renamed); }), refusal(kind(), "Edit", what));
    EXPECT_EQ(db_.bytes(), before);
    EXPECT_EQ(nameOf(fixedId(1)), "alpha");
    // The holder is removed each round so the next name starts with id 1 free.
    kind().remove(backend(), fixedId(1));
  }
  EXPECT_TRUE(listed().empty());
}

// Every path that writes a name refuses one that another entity of the kind holds, in the
// section of the write, and leaves the holder as it was.
TEST_P(EntityPattern, EveryPathRefusesANameAnotherEntityHolds) {
  std::string notFound = std::string(kind().idTaken);
  // "Create User: UUID already Exists aborting!" becomes "Create User: UUID not found aborting!",
  // then "Edit User: UUID not found aborting!"; 14 is the length of "already Exists".
  notFound.replace(notFound.find("already Exists"), 14, "not found");
  notFound = "Edit" + notFound.substr(notFound.find(' '));
  struct Path {
    const char* what;
    bool needsEdit;
    std::function<void()> run;
    std::string message;
  };
  // The lambdas capture this and run only in the loop, after alpha and beta are stored.
  const std::vector<Path> paths = {
      {"create", false, [this] { store(fixedId(3), "alpha"); }, kind().nameTaken},
      {"rename of another entity", true,
       [this] {
         auto other = load(fixedId(2));
         kind().setName(*other, "alpha");
         kind().edit(backend(), *other);
       },
       kind().nameTaken},
      {"edit of an id that is not stored", true,
       [this] {
         auto stranger = named(fixedId(3), "alpha");
         kind().edit(backend(), *stranger);
       },
       notFound},
      {"import under a new id", false,
       [this] { Import::fromJson(backend(), nameDocument(kind(), {{fixedId(3), "alpha"}}).get()); }, kind().nameTaken},
      {"import naming two ids alike", false,
       [this] { Import::fromJson(backend(), nameDocument(kind(), {{fixedId(4), "omega"}, {fixedId(5), "omega"}}).get()); },
       kind().nameTaken},
  };
  store(fixedId(1), "alpha");
  store(fixedId(2), "beta");
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    // Paths that edit are skipped for kinds without edit.
    if (path.needsEdit && !kind().edit) continue;
    const auto before = db_.bytes();
    EXPECT_EQ(errorOf(path.run), path.message);
    EXPECT_EQ(db_.bytes(), before) << "nothing is written";
    // After every refused path the holders keep their names, id 3 stays unused and omega stays
    // free.
    EXPECT_EQ(check(uuid(), "alpha"), 1);
    EXPECT_EQ(nameOf(fixedId(1)), "alpha");
    EXPECT_EQ(nameOf(fixedId(2)), "beta");
    EXPECT_EQ(check(fixedId(3), ""), -1);
    EXPECT_EQ(check(uuid(), "omega"), -1);
  }
  // The error types tell the causes apart; all are AuthBackendError.
  EXPECT_THROW(store(fixedId(3), "alpha"), AlreadyExistsError);
  if (kind().edit) {
    auto stranger = named(fixedId(3), "gamma");
    EXPECT_THROW(kind().edit(backend(), *stranger), NotFoundError);
    // An entity keeps its own name through an edit of itself.
    auto self = load(fixedId(1));
    kind().setName(*self, "alpha");
    // Setting an entity's own name must not count as a clash with itself.
    EXPECT_NO_THROW(kind().edit(backend(), *self));
  }
  // And through an import of itself.
  EXPECT_EQ(Import::fromJson(backend(), nameDocument(kind(), {{fixedId(1), "alpha"}}).get()), 1);
}

TEST_P(EntityPattern, LongNamesUpToWhatTheIndexHoldsRoundTripAndConflict) {
  // 254 and 4094 are both checked; each length gets its own database so their names never meet.
  for (size_t length : {254u, 4094u}) {
    SCOPED_TRACE(length);
    TempDatabase db(storage());
    std::string name(length, 'n');
    auto first = named(fixedId(1), name);
    kind().create(db.backend(), first.get());
    auto loaded = kind().make(fixedId(1));
    kind().info(db.backend(), *loaded);
    EXPECT_EQ(kind().getName(*loaded), name);
    int out = 0;
    EXPECT_TRUE(kind().exits(db.backend(), uuid(), name, out));
    EXPECT_EQ(out, 1);
    auto second = named(fixedId(2), name);
    EXPECT_EQ(errorOf([&] { kind().create(db.backend(), second.get()); }), kind().nameTaken);
    auto other = named(fixedId(3), std::string(length, 'm'));
    EXPECT_NO_THROW(kind().create(db.backend(), other.get()));
  }
}

TEST_P(EntityPattern, NameIsTheTextUpToItsFirstNul) {
  // The name is passed with an embedded NUL; only "ab" is stored.
  store(fixedId(1), std::string("ab\0cd", 5));
  EXPECT_EQ(nameOf(fixedId(1)), "ab");
  // Lookup also stops at the NUL, so "ab\0zz" finds "ab".
  EXPECT_EQ(check(uuid(), std::string("ab\0zz", 5)), 1);
  auto clash = named(fixedId(2), "ab");
  expectRefused(clash.get(), kind().nameTaken);
}

TEST_P(EntityPattern, EditWithoutChangesWritesNothing) {
  if (!kind().edit) GTEST_SKIP() << "no edit for this kind";
  store(fixedId(1), "alpha");
  auto data = load(fixedId(1));
  const auto before = db_.bytes();
  // An edit with the loaded values unchanged must leave the file byte for byte as it was.
  kind().edit(backend(), *data);
  EXPECT_EQ(db_.bytes(), before);
}

// Six kinds times two storages give twelve runs per test, each named as label plus "File" or
// "Cluster".
INSTANTIATE_TEST_SUITE_P(AllKinds, EntityPattern,
                         ::testing::Combine(::testing::ValuesIn(allKinds()), ::testing::Values(Storage::File, Storage::Cluster)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, Storage>>& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == Storage::File ? "File" : "Cluster");
                         });

}  // namespace
