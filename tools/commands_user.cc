// ostrel user add|list|show|edit|passwd|rm|import-shadow

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "cli.h"
#include "entities.h"
#include "output.h"
#include "password_hasher.h"
#include "secrets.h"
#include "shadow_import.h"

namespace ostrel::cli {

namespace {

// readAvatar throws only once the bytes read exceed this, 16 × 1024 × 1024 = 16,777,216, so a
// picture of exactly 16 MiB is accepted.
constexpr size_t kLargestAvatar = 16 * 1024 * 1024;

// One instance is shared by every user subcommand, and each subcommand fills only its own options.
// Unset fields keep these defaults: hash argon2id, the system's /etc/passwd and /etc/shadow, and
// minUid 1000.
struct UserArgs {
  std::string user;  // name or id
  std::string name;  // new name
  std::string first, last, mail, avatar;
  bool krbkeyStdin = false;
  bool noPassword = false;
  bool showSecrets = false;
  std::string hash = "argon2id";  // format of a new password's stored value
  std::string passwdFile = "/etc/passwd", shadowFile = "/etc/shadow";
  uint32_t minUid = 1000;
  bool force = false;
};

// The stored value of a new password in the format of --hash. The hashing is the command's own
// work, not a wait on a node set.
std::string storedPassword(Context& ctx, const UserArgs& a, const std::string& password) {
  // The guard lives until the function returns, so the hashing below runs inside it.
  Context::OffTheClock hashing(ctx);
  PasswordPolicy policy;
  // Only sha512 changes the policy; argon2id, the other value addHashOption admits, keeps
  // PasswordPolicy's default format.
  if (a.hash == "sha512") policy.format = PasswordFormat::Sha512;
  return PasswordHasher(policy).hash(password);
}

void addHashOption(CLI::App* sub, UserArgs& a) {
  // IsMember rejects any other value while the command line is parsed, and capture_default_str
  // puts argon2id into the help text.
  sub->add_option("--hash", a.hash, "Stored form of the password: argon2id, or sha512 for peers that need it")
      ->check(CLI::IsMember({"argon2id", "sha512"}))
      ->capture_default_str();
}

std::vector<char> readAvatar(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw CommandError(path + ": cannot be read");
  std::vector<char> bytes;
  char chunk[65536];
  // A short last chunk makes read() false while gcount() is still above zero, so the tail is kept.
  // For example, a 100,000-byte file is read as 65,536 bytes, then 34,464 bytes, and the loop ends
  // on a read of 0 bytes.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    // The size is checked after each chunk, so at most one chunk beyond the limit is held before
    // the throw.
    if (bytes.size() > kLargestAvatar) throw CommandError(path + ": an avatar is at most 16 MiB");
  }
  // End of file and a short read only end the loop; bad() separates a real read error from them.
  if (file.bad()) throw CommandError(path + ": cannot be read");
  return bytes;
}

// The Kerberos key of --krbkey-stdin, read before any lock is taken.
std::optional<std::string> readKrbKey(Context& ctx, const UserArgs& a) {
  // Without --krbkey-stdin, nothing is read from standard input.
  if (!a.krbkeyStdin) return std::nullopt;
  return readSecret(ctx, "Kerberos key: ", "Kerberos key");
}

// The profile options given on the command line of sub, set on user; whether any was given.
bool applyProfile(CLI::App* sub, const UserArgs& a, const std::optional<std::string>& krbkey, UserRecord& user) {
  // `any` is set by the comma expressions on the lines below. userEdit uses it to refuse an edit
  // that changes nothing; userAdd ignores it.
  bool any = false;
  if (sub->count("--first")) user.setFirstName(a.first), any = true;
  if (sub->count("--last")) user.setLastName(a.last), any = true;
  if (sub->count("--mail")) user.setMail(a.mail), any = true;
  // The file is read only now. In userEdit this happens inside the exclusive guard, and a read
  // failure throws before User::edit is reached.
  if (sub->count("--avatar")) user.setAvatar(readAvatar(a.avatar)), any = true;
  if (krbkey) user.setKrbKey(*krbkey), any = true;
  return any;
}

void addProfileOptions(CLI::App* sub, UserArgs& a) {
  sub->add_option("--first", a.first, "Given name");
  sub->add_option("--last", a.last, "Family name");
  sub->add_option("--mail", a.mail, "Mail address");
  sub->add_option("--avatar", a.avatar, "File holding the user's picture")->check(CLI::ExistingFile);
  sub->add_flag("--krbkey-stdin", a.krbkeyStdin, "Read a Kerberos key from standard input (after a password)");
}

// The user as shown: profile fields, whether a password is set, and with secrets the stored
// hash and key.
Json userJson(const AuthData& rec, const uuid& id, bool secrets) {
  Json obj = jsonObject();
  put(obj.get(), "id", id.c_str());
  put(obj.get(), "name", textOr(rec, "username"));
  put(obj.get(), "first_name", textOr(rec, "firstname"));
  put(obj.get(), "last_name", textOr(rec, "lastname"));
  put(obj.get(), "mail", textOr(rec, "mail"));
  // password_set is true when the stored pwhash is non-empty; the hash itself is added only with
  // secrets.
  put(obj.get(), "password_set", !textOr(rec, "pwhash").empty());
  if (secrets) {
    put(obj.get(), "pwhash", textOr(rec, "pwhash"));
    put(obj.get(), "krbkey", textOr(rec, "krbkey"));
  }
  return obj;
}

void userAdd(Context& ctx, CLI::App* sub, const UserArgs& a) {
  // The name is checked before creatingDb, so a bad name never creates a database file.
  checkNewName(kUser, a.name);
  AuthBackend& db = ctx.creatingDb();
  uuid id;
  id.generate();
  UserRecord user(id);
  user.setUserName(a.name);
  if (!a.noPassword) user.setPwHash(storedPassword(ctx, a, readNewPassword(ctx)));
  applyProfile(sub, a, readKrbKey(ctx, a), user);
  User::create(db, &user);
  emitAdded(ctx, kUser, id, a.name);
}

void userList(Context& ctx, const UserArgs& a) {
  AuthBackend& db = ctx.db();
  Listing listing;
  // Each row is keyed by the user name. Listing prints "no users" when no entity of kUser was
  // visited.
  forEachEntity(db, kUser, [&](const uuid& id, const AuthData& rec) {
    listing.add(textOr(rec, "username"), userJson(rec, id, a.showSecrets));
  });
  listing.emit(ctx, "no users");
}

void userShow(Context& ctx, const UserArgs& a) {
  AuthBackend& db = ctx.db();
  uuid id;
  // loadNamed resolves a.user as a name, or as an id under --by-id, and writes the resolved id
  // into id.
  std::unique_ptr<AuthData> rec = loadNamed(db, kUser, a.user, id, ctx.options.byId);
  Json obj = userJson(*rec, id, a.showSecrets);
  const AuthData::Record* avatar = findField(*rec, "avatar", BinaryStorage);
  // avatar_bytes is 0 when the record has no binary avatar field.
  put(obj.get(), "avatar_bytes", static_cast<int64_t>(avatar ? avatar->datasize : 0));
  std::vector<std::string> groups;
  // A user's groups are found by scanning every group's groupmembers for the id, so the cost grows
  // with the number of groups.
  forEachEntity(db, kGroup, [&](const uuid&, const AuthData& group) {
    std::vector<uuid> members = idListField(group, "groupmembers");
    if (std::find(members.begin(), members.end(), id) != members.end()) groups.push_back(textOr(group, "groupname"));
  });
  put(obj.get(), "groups", sortedArray(std::move(groups)));
  emit(ctx, obj.get());
}

void userEdit(Context& ctx, CLI::App* sub, const UserArgs& a) {
  AuthBackend& db = ctx.db();
  // The key is read before the exclusive guard is taken, so the lock is not held while standard
  // input is awaited.
  std::optional<std::string> krbkey = readKrbKey(ctx, a);
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  // The lookup and the load happen inside the guard, so the changes apply to the record as it is
  // stored now.
  uuid id = findEntity(db, kUser, a.user, ctx.options.byId);
  auto user = loadEntity<User, UserRecord>(db, kUser, id);
  bool any = applyProfile(sub, a, krbkey, *user);
  // count() tells a given --name from the unset default. Renaming a user to the name it already
  // holds passes the check, because then holder equals id.
  if (sub->count("--name")) {
    checkNewName(kUser, a.name);
    std::optional<uuid> holder = findByName(db, kUser, a.name);
    if (holder && *holder != id) throw CommandError("a user named '" + printable(a.name) + "' exists already");
    user->setUserName(a.name);
    any = true;
  }
  // Neither a profile option, --krbkey-stdin nor --name was given.
  if (!any) throw UsageError("user edit: nothing to change (see ostrel user edit --help)");
  size_t position = 280;
  User::edit(db, *user, position);
  // The result never shows secrets, whatever flags were given.
  emit(ctx, userJson(*user, id, false).get(), "changed user " + printable(textOr(*user, "username")));
}

void userPasswd(Context& ctx, const UserArgs& a) {
  AuthBackend& db = ctx.db();
  uuid id = findEntity(db, kUser, a.user, ctx.options.byId);
  // The password is read and hashed before the guard, so neither the input nor the hashing holds
  // the exclusive lock; the record is loaded fresh inside it.
  std::string hash = storedPassword(ctx, a, readNewPassword(ctx));
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  auto user = loadEntity<User, UserRecord>(db, kUser, id);
  // Only the password changes; the other fields are written back as they were loaded.
  user->setPwHash(hash);
  size_t position = 280;
  User::edit(db, *user, position);
  Json result = jsonObject();
  put(result.get(), "id", id.c_str());
  put(result.get(), "password_set", true);
  emit(ctx, result.get(), "changed the password of " + printable(textOr(*user, "username")));
}

// A system's users file, whole; at most 64 MiB.
std::string readSystemFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw CommandError(path + ": cannot be read");
  std::string text;
  char chunk[65536];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(file.gcount()));
    // 64u << 20 is 67,108,864 bytes. As with avatars, the check runs per chunk.
    if (text.size() > (64u << 20)) throw CommandError(path + ": larger than 64 MiB, not a users file");
  }
  if (file.bad()) throw CommandError(path + ": cannot be read");
  return text;
}

// Sets what the system knows of the user on record; whether that changed anything.
bool applySystemUser(const SystemUser& from, UserRecord& user) {
  bool changed = false;
  // A setter runs only when the record's current text differs from the system's value, so
  // `changed` stays false when all three fields already match.
  auto set = [&](const char* field, const std::string& value, void (UserRecord::*setter)(const std::string&)) {
    if (textOr(user, field) == value) return;
    (user.*setter)(value);
    changed = true;
  };
  set("firstname", from.firstName, &UserRecord::setFirstName);
  set("lastname", from.lastName, &UserRecord::setLastName);
  set("pwhash", from.stored, &UserRecord::setPwHash);
  return changed;
}

// Creates the users of a passwd and shadow pair in one section: all of them or, on a failure,
// none. A user whose name is taken is skipped unless --force, which replaces its names and
// password with the system's; so a second run changes nothing unless forced.
void userImportShadow(Context& ctx, const UserArgs& a) {
  // Both files are read whole before parsing and before the database is opened, so an unreadable
  // file stops the command before any change.
  const std::string passwd = readSystemFile(a.passwdFile), shadow = readSystemFile(a.shadowFile);
  // readSystemUsers is given the naming rule of user add as its check for each name.
  SystemUsers found =
      readSystemUsers(passwd, shadow, a.minUid, [](const std::string& name) { checkNewName(kUser, name); });
  AuthBackend& db = ctx.creatingDb();
  // `taken` collects new users and `replaced` collects forced ones; `text` is the plain output
  // built alongside the JSON.
  Json taken = jsonArray(), replaced = jsonArray(), skipped = jsonArray();
  std::string text;
  int64_t takenCount = 0, replacedCount = 0;
  // Every skip is recorded twice, as a JSON row and as a text line.
  auto skip = [&](const std::string& name, const std::string& reason) {
    Json row = jsonObject();
    put(row.get(), "name", name);
    put(row.get(), "reason", reason);
    push(skipped.get(), std::move(row));
    text += "skipped " + printable(name) + ": " + reason + "\n";
  };
  {
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    for (const SystemUser& from : found.users) {
      // The description is computed before the skip decision and is used only in the output rows
      // and text.
      const std::string password = from.stored.empty() ? "none (" + from.withoutPassword + ")"
                                                       : PasswordHasher::formName(from.stored);
      std::optional<uuid> holder = findByName(db, kUser, from.name);
      uuid id;
      if (holder && !a.force) {
        skip(from.name, "a user of that name exists already (--force replaces its names and password)");
        continue;
      }
      if (holder) {
        id = *holder;
        auto user = loadEntity<User, UserRecord>(db, kUser, id);
        // A forced user whose names and password already match is skipped without an edit, so a
        // second forced run only skips users it already replaced.
        if (!applySystemUser(from, *user)) {
          skip(from.name, "exists already as the system has it");
          continue;
        }
        size_t position = 280;
        User::edit(db, *user, position);
      } else {
        id.generate();
        UserRecord user(id);
        user.setUserName(from.name);
        // For a new user, empty names and an empty stored password are left unset rather than
        // stored as empty fields.
        if (!from.firstName.empty()) user.setFirstName(from.firstName);
        if (!from.lastName.empty()) user.setLastName(from.lastName);
        if (!from.stored.empty()) user.setPwHash(from.stored);
        User::create(db, &user);
      }
      Json row = jsonObject();
      put(row.get(), "name", from.name);
      put(row.get(), "id", id.c_str());
      put(row.get(), "uid", static_cast<int64_t>(from.uid));
      put(row.get(), "password", password);
      // `holder` selects both the array and the counter, so each listed user lands in exactly one
      // of them.
      push((holder ? replaced : taken).get(), std::move(row));
      ++(holder ? replacedCount : takenCount);
      text += std::string(holder ? "replaced " : "imported ") + printable(from.name) + " (uid " +
              std::to_string(from.uid) + ", password " + password + ")\n";
    }
  }
  // The readSystemUsers skips are added after the guard, so they follow the database skips in the
  // output.
  for (const SkippedEntry& entry : found.skipped) skip(entry.name, entry.reason);
  Json result = jsonObject();
  put(result.get(), "imported", std::move(taken));
  put(result.get(), "replaced", std::move(replaced));
  put(result.get(), "skipped", std::move(skipped));
  // Skipped equals parse skips plus users found, minus created and replaced. For example, 1 + 5 −
  // (3 + 1) = 2.
  text += "imported " + std::to_string(takenCount) + ", replaced " + std::to_string(replacedCount) + ", skipped " +
          std::to_string(found.skipped.size() + found.users.size() - static_cast<size_t>(takenCount + replacedCount));
  emit(ctx, result.get(), text);
}

// Drops the user from every group's member list before the user goes.
void dropFromGroups(AuthBackend& db, const uuid& id) {
  // Every group is loaded, but only a group that holds the id is edited.
  for (const uuid& gid : listEntities(db, kGroup)) {
    auto group = loadEntity<Group, GroupRecord>(db, kGroup, gid);
    if (!group->isMember(id)) continue;
    group->remMember(id);
    size_t position = 280;
    Group::edit(db, *group, position);
  }
}

}  // namespace

void addUserCommands(CLI::App& app, Context& ctx, Action& action) {
  // require_subcommand(1) makes `user` accept exactly one of the subcommands below.
  CLI::App* user = app.add_subcommand("user", "Manage users")->require_subcommand(1);
  // The lambdas share this one object through shared_ptr copies, which keep it alive after this
  // function returns.
  auto a = std::make_shared<UserArgs>();

  CLI::App* add = user->add_subcommand("add", "Add a user; its password is read from standard input");
  add->add_option("name", a->name, "Login name")->required();
  addProfileOptions(add, *a);
  add->add_flag("--no-password", a->noPassword, "Add the user without a password");
  addHashOption(add, *a);
  // add and edit capture their own CLI::App*, so applyProfile can ask which options were given on
  // that subcommand.
  onRun(add, action, [&ctx, add, a] { userAdd(ctx, add, *a); });

  CLI::App* list = user->add_subcommand("list", "List users");
  list->add_flag("--show-secrets", a->showSecrets, "Also print password hashes and keys");
  onRun(list, action, [&ctx, a] { userList(ctx, *a); });

  CLI::App* show = user->add_subcommand("show", "Show a user");
  show->add_option("user", a->user, "Name or id")->required();
  show->add_flag("--show-secrets", a->showSecrets, "Also print the password hash and key");
  onRun(show, action, [&ctx, a] { userShow(ctx, *a); });

  CLI::App* edit = user->add_subcommand("edit", "Change a user's name or profile");
  edit->add_option("user", a->user, "Name or id")->required();
  edit->add_option("--name", a->name, "New login name");
  addProfileOptions(edit, *a);
  onRun(edit, action, [&ctx, edit, a] { userEdit(ctx, edit, *a); });

  CLI::App* passwd = user->add_subcommand("passwd", "Set a user's password from standard input");
  passwd->add_option("user", a->user, "Name or id")->required();
  addHashOption(passwd, *a);
  onRun(passwd, action, [&ctx, a] { userPasswd(ctx, *a); });

  CLI::App* shadow = user->add_subcommand(
      "import-shadow", "Create the users of a system's passwd and shadow files, with their stored passwords");
  shadow->add_option("--passwd", a->passwdFile, "The passwd file")->capture_default_str();
  shadow->add_option("--shadow", a->shadowFile, "The shadow file")->capture_default_str();
  shadow->add_option("--min-uid", a->minUid, "Users with a lower uid are system accounts and are skipped")
      ->capture_default_str();
  shadow->add_flag("--force", a->force, "Replace the names and password of users that exist already");
  onRun(shadow, action, [&ctx, a] { userImportShadow(ctx, *a); });

  CLI::App* rm = user->add_subcommand("rm", "Remove a user and its group memberships");
  rm->add_option("user", a->user, "Name or id")->required();
  // dropFromGroups is handed to removeEntity as its per-user step.
  onRun(rm, action, [&ctx, a] { removeEntity<User>(ctx, kUser, a->user, dropFromGroups); });
}

}  // namespace ostrel::cli
