// ostrel login USER: the user's password is checked against the stored hash, then a session is
// evaluated and shown: the user, the groups it belongs to and every policy's result. A stored
// hash weaker than argon2id under the default policy is replaced at the login, and said so.

#include <CLI/CLI.hpp>
#include <openssl/sha.h>

#include <algorithm>

#include "authenticate.h"
#include "cli.h"
#include "entities.h"
#include "output.h"
#include "secrets.h"
#include "session.h"

namespace ostrel::cli {

namespace {

struct LoginArgs {
  std::string user;
};

// The name of the user a login is for: a user named by its id (or by --id) is looked up by
// that name; a name no user has stays as typed, so its refusal reads as any other.
std::string loginName(Context& ctx, const std::string& given) {
  try {
    return nameOf(ctx.db(), kUser, findEntity(ctx.db(), kUser, given, ctx.options.byId));
  } catch (const CommandError&) {
    return ctx.options.byId ? std::string() : given;
  }
}

}  // namespace

uuid domainIdOf(const std::string& domainName) {
  // A name-based id: the first 16 bytes of a SHA-256 of the name, marked as such (version 5's
  // bits, variant 1). The image names its domain but holds no id for it.
  const std::string input = "ostrel domain " + domainName;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  return uuid(digest);
}

Authentication loginFromCommandLine(Context& ctx, const std::string& given, LocalSession& sessions) {
  std::string password = readSecret(ctx, "Password: ", "password");
  const std::string username = loginName(ctx, given);
  storeBuiltinPolicies(ctx.db());
  return authenticate(ctx.db(), domainIdOf(ctx.domainName()), username, password, sessions);
}

namespace {

void login(Context& ctx, const LoginArgs& a) {
  AuthBackend& db = ctx.db();
  LocalSession sessions;
  Authentication login = loginFromCommandLine(ctx, a.user, sessions);
  const SessionData* session = login.session;
  const uuid& uid = login.userid;
  uuid sid;
  session->getSid(sid);
  std::vector<uuid> members;
  session->getMembers(members);
  std::vector<std::pair<uuid, bool>> results;
  session->getGPOResults(results);

  Json obj = jsonObject();
  put(obj.get(), "user", session->getUsername());
  put(obj.get(), "user_id", uid.c_str());
  put(obj.get(), "session", sid.c_str());
  put(obj.get(), "domain", ctx.domainName());
  put(obj.get(), "password_upgraded", login.upgraded);
  std::vector<std::string> groups;
  for (const uuid& gid : members) groups.push_back(nameOf(db, kGroup, gid));
  put(obj.get(), "groups", sortedArray(std::move(groups)));

  std::vector<std::pair<std::string, std::pair<uuid, bool>>> policies;
  for (const auto& result : results) policies.emplace_back(nameOf(db, kPolicy, result.first), result);
  std::stable_sort(policies.begin(), policies.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json policyList = jsonArray();
  for (const auto& [name, result] : policies) {
    Json row = jsonObject();
    put(row.get(), "name", name);
    put(row.get(), "id", result.first.c_str());
    put(row.get(), "result", result.second);
    push(policyList.get(), std::move(row));
  }
  put(obj.get(), "policies", std::move(policyList));
  emit(ctx, obj.get());
}

}  // namespace

void addSessionCommands(CLI::App& app, Context& ctx, Action& action) {
  auto a = std::make_shared<LoginArgs>();
  CLI::App* cmd = app.add_subcommand(
      "login", "Log a user in (password from standard input) and show its groups and policy results");
  cmd->add_option("user", a->user, "Name or id")->required();
  onRun(cmd, action, [&ctx, a] { login(ctx, *a); });
}

}  // namespace ostrel::cli
