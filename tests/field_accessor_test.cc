// The typed field accessors: setAuthData stores a value under a field name in a chain,
// getAuthData finds it again.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpo.h"
#include "group.h"
#include "ostrel.h"
#include "record_store_testing.h"
#include "user.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Stores the value as its characters plus the terminating NUL, so the recorded size is
// value.size() + 1; "bob" becomes 4 bytes. The kind defaults to UserData so group fields can use
// the same helper.
void setText(AuthData& rec, AuthData::Record** binding, const char* name, const std::string& value, int type = UserData) {
  setAuthData<char>(type, TextStorage, &rec, binding, name, value.c_str(), value.size() + 1);
}

// A user chain with its two usual text fields, and their bindings.
struct NameAndMail {
  // Both bindings start null, so the setter has no record to start from and must search the chain
  // or append.
  AuthData::Record* name = nullptr;
  AuthData::Record* mail = nullptr;
};

// Sets username before mail, so on a fresh chain username fills the head record and mail becomes
// the second node, which the first test checks.
NameAndMail setNameAndMail(AuthData& rec, const std::string& name, const std::string& mail) {
  NameAndMail fields;
  setText(rec, &fields.name, "username", name);
  setText(rec, &fields.mail, "mail", mail);
  return fields;
}

// The head record is filled in place before any node is appended; the second field then adds
// exactly one node.
TEST(FieldAccessors, FirstSetFillsTheHeadSecondAddsANode) {
  const uuid id = idFrom(1);
  AuthData rec(id);
  AuthData::Record *name = nullptr, *mail = nullptr;
  setText(rec, &name, "username", "bob");
  EXPECT_EQ(name, &rec.Data);
  EXPECT_EQ(rec.next(), nullptr);

  setText(rec, &mail, "mail", "bob@example.org");
  ASSERT_NE(rec.next(), nullptr);
  EXPECT_EQ(mail, &rec.next()->Data);
  EXPECT_EQ(chainLength(rec), 2u);
  // Walks every node through next() and checks that each carries the id given to the head's
  // constructor, along with the kind and storage passed to the setter.
  for (const AuthData* node = &rec; node != nullptr; node = node->next()) {
    EXPECT_EQ(std::memcmp(node->Data.ruid, id.data(), 16), 0);
    EXPECT_EQ(node->Data.start, 254);
    EXPECT_EQ(node->Data.type, UserData);
    EXPECT_EQ(node->Data.storage, TextStorage);
  }
}

TEST(FieldAccessors, TextValueStoresTheLettersAndANul) {
  AuthData rec(idFrom(2));
  AuthData::Record* name = nullptr;
  setText(rec, &name, "username", "bob");
  // 4 bytes: the three letters of "bob" plus the NUL that setText counts.
  ASSERT_EQ(rec.Data.datasize, 4u);
  EXPECT_EQ(std::memcmp(rec.Data.data, "bob\0", 4), 0);
  EXPECT_STREQ(rec.Data.fieldname, "username");
  // The name area is compared over 255 bytes; "username" takes 8, so the 247 bytes from the
  // terminator on must all be zero.
  const unsigned char zeros[255] = {};
  EXPECT_EQ(std::memcmp(rec.Data.fieldname + 8, zeros, 255 - 8), 0) << "the rest of the name is zero";
}

TEST(FieldAccessors, SettingAFieldAgainReusesItsRecord) {
  AuthData rec(idFrom(3));
  // Only the name binding is kept; the mail record stays as the second node.
  const AuthData::Record* firstBinding = setNameAndMail(rec, "first", "m").name;

  // A fresh null binding makes the setter find the record by kind and name instead of starting
  // from a pointer.
  AuthData::Record* fresh = nullptr;
  setText(rec, &fresh, "username", "a much longer second value");
  // The same record is reused although the new value is longer than "first", so the value is
  // replaced in place and the chain stays at 2 nodes.
  EXPECT_EQ(fresh, firstBinding);
  EXPECT_EQ(chainLength(rec), 2u);
  EXPECT_EQ(valueText(rec.Data), "a much longer second value");
  // sizeof on a string literal counts its NUL, which matches setText's size + 1.
  EXPECT_EQ(rec.Data.datasize, sizeof("a much longer second value"));
}

TEST(FieldAccessors, IntAndBoolStoreTheirExactBytes) {
  AuthData rec(idFrom(4));
  AuthData::Record *storage = nullptr, *flag = nullptr;
  const int number = -123456789;
  const bool yes = true;
  // One chain holds fields of different kinds and storages: the int under DomainData and
  // IntStorage, the bool under PolicyData and BoolStorage.
  setAuthData<int>(DomainData, IntStorage, &rec, &storage, "domainstorage", &number, sizeof number);
  setAuthData<bool>(PolicyData, BoolStorage, &rec, &flag, "gpodefault", &yes, 1);

  // The int is stored as its 4 raw bytes in host order and the bool as a single byte of 1.
  ASSERT_EQ(storage->datasize, 4u);
  EXPECT_EQ(std::memcmp(storage->data, &number, 4), 0);
  ASSERT_EQ(flag->datasize, 1u);
  EXPECT_EQ(flag->data[0], 1);

  AuthData::Record* found = nullptr;
  // The same found binding is passed to both lookups; each call rebinds it to the record it
  // matched.
  EXPECT_EQ(*getAuthData<int>(DomainData, IntStorage, &rec, &found, "domainstorage"), number);
  EXPECT_EQ(found, storage);
  EXPECT_TRUE(*getAuthData<bool>(PolicyData, BoolStorage, &rec, &found, "gpodefault"));
  EXPECT_EQ(found, flag);
}

TEST(FieldAccessors, SetterCopiesTheSource) {
  AuthData rec(idFrom(5));
  AuthData::Record* blob = nullptr;
  unsigned char source[3] = {1, 2, 3};
  setAuthData<unsigned char>(UserData, BinaryStorage, &rec, &blob, "avatar", source, 3);
  source[0] = 9;
  // The record's buffer is not the source array and keeps 1 after the source changed to 9, so the
  // setter copies the bytes.
  EXPECT_NE(blob->data, source);
  EXPECT_EQ(blob->data[0], 1);
}

TEST(FieldAccessors, GetterReturnsTheValueAndBindsTheRecord) {
  AuthData rec(idFrom(6));
  NameAndMail fields = setNameAndMail(rec, "carol", "c@example.org");
  // The getter searches whatever the binding held before.
  AuthData::Record* binding = fields.name;
  // The binding starts at the username record, yet the lookup still finds mail and moves the
  // binding to the mail record.
  const char* value = getAuthData<char>(UserData, TextStorage, &rec, &binding, "mail");
  EXPECT_STREQ(value, "c@example.org");
  EXPECT_EQ(binding, fields.mail);
  // The returned pointer is the record's own data buffer, so a later set of the field shows
  // through it.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(value), fields.mail->data);
}

// One lookup that must miss: label tags the failure output, and type, storage and name go to the
// getter unchanged.
struct MissingCase {
  const char* label;
  int type;
  int storage;
  const char* name;
};

TEST(FieldAccessors, GetterForAFieldNotHeldThrowsAndClearsTheBinding) {
  AuthData rec(idFrom(7));
  AuthData::Record* name = nullptr;
  setText(rec, &name, "username", "dave");
  // Each case differs from the stored field in one attribute only; names must match exactly, so
  // neither the prefix "user" nor "usernames" matches.
  const MissingCase cases[] = {
      {"another storage type", UserData, BinaryStorage, "username"},
      {"another kind", GroupData, TextStorage, "username"},
      {"another name", UserData, TextStorage, "mail"},
      {"a prefix of the name", UserData, TextStorage, "user"},
      {"a longer name", UserData, TextStorage, "usernames"},
  };
  for (const MissingCase& c : cases) {
    // The binding is reset to a valid record before each case, so the check shows that a miss sets
    // it to null.
    AuthData::Record* binding = name;
    EXPECT_EQ(errorOf([&] { getAuthData<char>(c.type, c.storage, &rec, &binding, c.name); }),
              std::string(c.name) + " data not found !")
        << c.label;
    EXPECT_EQ(binding, nullptr) << c.label;
  }
}

// A null binding pointer is refused even though "username" exists in the chain.
TEST(FieldAccessors, GetterWithNullBindingPointerThrowsEvenWhenTheFieldExists) {
  AuthData rec(idFrom(8));
  AuthData::Record* name = nullptr;
  setText(rec, &name, "username", "erin");
  EXPECT_EQ(errorOf([&] { getAuthData<char>(UserData, TextStorage, &rec, nullptr, "username"); }),
            "getAuthData invalid pointer !");
  // With a name that is missing as well, the message is still about the pointer, so that check
  // comes before any search.
  EXPECT_EQ(errorOf([&] { getAuthData<int>(UserData, TextStorage, &rec, nullptr, "missing"); }),
            "getAuthData invalid pointer !");
}

TEST(FieldAccessors, ZeroLengthValueLeavesAVacantHead) {
  const uuid id = idFrom(9);
  AuthData rec(id);
  AuthData::Record *empty = nullptr, *name = nullptr;
  // An empty value of size 0 still writes the field name into the head, with datasize 0.
  setAuthData<char>(UserData, BinaryStorage, &rec, &empty, "avatar", "", 0);
  EXPECT_EQ(rec.Data.datasize, 0u);
  EXPECT_STREQ(rec.Data.fieldname, "avatar");
  // As the only node, a record of size 0 is vacant: the next new field takes its place.
  setText(rec, &name, "username", "frank");
  // One node only: username took over the vacant head instead of being appended, and the head kept
  // its id.
  EXPECT_EQ(chainLength(rec), 1u);
  EXPECT_STREQ(rec.Data.fieldname, "username");
  EXPECT_EQ(std::memcmp(rec.Data.ruid, id.data(), 16), 0);
}

TEST(FieldAccessors, BindingToAnotherFieldIsNotOverwritten) {
  AuthData rec(idFrom(10));
  AuthData::Record* mail = setNameAndMail(rec, "gina", "g@example.org").mail;
  // The binding points at the mail record, which holds a different kind and name than the one
  // being set.
  AuthData::Record* binding = mail;
  setText(rec, &binding, "groupname", "admins", GroupData);
  // mail keeps its name and value, and groupname gets a third node with kind GroupData.
  EXPECT_NE(binding, mail) << "a binding is trusted only while its record holds its own field";
  EXPECT_EQ(chainLength(rec), 3u);
  EXPECT_STREQ(mail->fieldname, "mail");
  EXPECT_EQ(valueText(*mail), "g@example.org");
  EXPECT_STREQ(binding->fieldname, "groupname");
  EXPECT_EQ(binding->type, GroupData);
  EXPECT_EQ(valueText(*binding), "admins");
}

TEST(FieldAccessors, SetterSearchMatchesKindAndNameButNotStorage) {
  AuthData rec(idFrom(11));
  AuthData::Record *first = nullptr, *again = nullptr, *otherKind = nullptr;
  setText(rec, &first, "avatar", "text");
  // Same kind and name with another storage and a 2-byte value: the text record is reused and
  // switched to BinaryStorage.
  setAuthData<char>(UserData, BinaryStorage, &rec, &again, "avatar", "\x01\x02", 2);
  EXPECT_EQ(again, first) << "the storage type is not part of the setter's search";
  EXPECT_EQ(first->storage, BinaryStorage);
  EXPECT_EQ(first->datasize, 2u);

  // The same name under GroupData does not match the UserData record, so a second node is
  // appended.
  setText(rec, &otherKind, "avatar", "group avatar", GroupData);
  EXPECT_NE(otherKind, first) << "another kind is another field";
  EXPECT_EQ(chainLength(rec), 2u);
}

TEST(FieldAccessors, GetterDoesNotCompareTheIdButTheSetterDoes) {
  const uuid id = idFrom(12), stranger = idFrom(13);
  AuthData rec(id);
  AuthData::Record* name = nullptr;
  setText(rec, &name, "username", "hank");
  // A node carrying another id (as a chain filled from an image could).
  AuthData::Record foreign;
  std::memcpy(foreign.ruid, stranger.data(), 16);
  foreign.type = UserData;
  foreign.storage = TextStorage;
  std::strcpy(foreign.fieldname, "mail");
  unsigned char value[] = "foreign";
  foreign.data = value;
  foreign.datasize = sizeof value;
  rec.append(foreign);

  AuthData::Record* binding = nullptr;
  // The getter returns the foreign node's value, so its search does not compare ids.
  EXPECT_STREQ(getAuthData<char>(UserData, TextStorage, &rec, &binding, "mail"), "foreign");

  AuthData::Record* mine = nullptr;
  // The setter ignores the foreign node and appends a third node carrying the head's id.
  setText(rec, &mine, "mail", "mine");
  EXPECT_NE(mine, binding) << "the setter only reuses records of the head's id";
  EXPECT_EQ(std::memcmp(mine->ruid, id.data(), 16), 0);
  EXPECT_EQ(chainLength(rec), 3u);
}

TEST(FieldAccessors, OverlongNameIsCutTo254Characters) {
  AuthData rec(idFrom(14));
  AuthData::Record* field = nullptr;
  const std::string longName(300, 'n');
  // A 300-character name keeps only its first 254 characters, and byte 254 is the terminator.
  setText(rec, &field, longName.c_str(), "v");
  EXPECT_EQ(std::string(field->fieldname, strnlen(field->fieldname, 255)), longName.substr(0, 254));
  EXPECT_EQ(field->fieldname[254], '\0');
}

TEST(FieldAccessors, ReturnedPointerFollowsTheLatestValue) {
  AuthData rec(idFrom(15));
  AuthData::Record* name = nullptr;
  setText(rec, &name, "username", "ivy");
  AuthData::Record* binding = nullptr;
  EXPECT_STREQ(getAuthData<char>(UserData, TextStorage, &rec, &binding, "username"), "ivy");
  setText(rec, &name, "username", "ivy2");
  // The second set rewrites the same record, so a fresh lookup returns "ivy2".
  EXPECT_STREQ(getAuthData<char>(UserData, TextStorage, &rec, &binding, "username"), "ivy2");
}

// A field emptied to 0 bytes leaves its record vacant; the next field appended refills it, and
// the emptied field's binding must then not be taken for that other field.
TEST(FieldBindings, BindingThatLostItsFieldIsNotTrusted) {
  const uuid a = idFrom(1), b = idFrom(2);
  {
    // The class keyword is needed because GroupData also names the kind value used with the
    // accessors; the same holds for UserData below.
    class GroupData group(idFrom(10));
    group.addMember(a);
    // Adding and then removing the only member leaves the member list at 0 bytes; setName then
    // refills that vacant record.
    group.remMember(a);
    group.setName("a long group name");
    std::vector<uuid> members;
    group.getMembers(members);
    EXPECT_TRUE(members.empty()) << "the emptied member list reads as the name's bytes";
    // Adding b must not write into the record that now holds the name; the name reads back
    // unchanged and the members are exactly b.
    group.addMember(b);
    EXPECT_EQ(group.getName(), "a long group name") << "adding a member overwrote the name";
    members.clear();
    group.getMembers(members);
    EXPECT_EQ(members, std::vector<uuid>{b});
  }
  {
    class UserData user(idFrom(11));
    // An empty avatar leaves a vacant record before the user name is set, so the name refills it.
    user.setAvatar({});
    user.setUserName("ada");
    const std::vector<char> picture = {'p', 'n', 'g', 0, 1, 2};
    user.setAvatar(picture);
    EXPECT_EQ(user.getUsername(), "ada") << "setting the avatar erased the user name";
    std::vector<char> avatar;
    user.getAvatar(avatar);
    EXPECT_EQ(avatar, picture);
  }
  {
    class UserData user(idFrom(12));
    user.setAvatar({});
    user.setUserName("ada");
    std::vector<char> avatar;
    // With the avatar's record taken over by the name, reading the avatar throws AuthBackendError
    // instead of returning the name's bytes.
    EXPECT_THROW(user.getAvatar(avatar), AuthBackendError) << "the user name was read as the avatar";
  }
  {
    class GpoData gpo(idFrom(13));
    gpo.setAllowed({});
    gpo.setName("deploy");
    std::vector<uuid> allowed;
    // The allowed list was emptied before the name was set, so reading it must give no ids, and
    // the name must read back as set.
    gpo.getAlowed(allowed);
    EXPECT_TRUE(allowed.empty()) << "the policy's name was read as allowed group ids";
    EXPECT_STREQ(gpo.getName(), "deploy");
  }
}

TEST(FieldBindings, UserWithAnEmptiedAvatarIsStoredWithItsName) {
  TempDir tmp;
  AuthBackend front(0, tmp.path("domain.db"), "example.org");
  class UserData user(idFrom(20));
  // Empties the avatar, sets the name, then sets the avatar again before storing the user.
  user.setAvatar({});
  user.setUserName("ada");
  user.setAvatar({'x', 'y'});
  User::create(front, &user);
  uuid found;
  RecordIndex& index = front.getIndex();
  {
    // The index is refreshed while a shared guard is held; the guard's scope ends before the
    // lookup.
    AuthBackend::Guard guard(front, AuthBackend::Shared);
    index.refreshIfStale(front);
  }
  // Looking the user up by its name in the index shows that the name reached the stored file.
  EXPECT_TRUE(index.findByName(UserData, "username", "ada", found)) << "the user was stored without a name";
  EXPECT_EQ(found, idFrom(20));
}

}  // namespace
}  // namespace ostrel
