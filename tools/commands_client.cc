// ostrel client add|list|rm

#include <CLI/CLI.hpp>

#include "cli.h"
#include "entities.h"
#include "output.h"
#include "secrets.h"
#include "service.h"

namespace ostrel::cli {

namespace {

// One instance is shared by all three subcommands; only the fields of the chosen one are filled.
struct ClientArgs {
  std::string client;  // name or id
  std::string name;
  bool keyStdin = false;
  bool krbkeyStdin = false;
  bool showSecrets = false;
};

// A client's key comes from standard input, or is generated and shown once at creation.
void clientAdd(Context& ctx, const ClientArgs& a) {
  checkNewName(kClient, a.name);
  AuthBackend& db = ctx.creatingDb();
  // With --key-stdin the key is read from standard input; otherwise randomKey makes one.
  std::string key = a.keyStdin ? readSecret(ctx, "Client key: ", "client key") : randomKey();
  // An empty key, such as an empty line on standard input, is rejected before anything is stored.
  if (key.empty()) throw CommandError("an empty client key is refused");
  uuid id;
  id.generate();
  ClientRecord client(id);
  client.setName(a.name.c_str());
  client.setKey(key.c_str());
  // Read after the client key, which matches the order that the --krbkey-stdin help gives.
  if (a.krbkeyStdin) client.setKrbKey(readSecret(ctx, "Kerberos key: ", "Kerberos key"));
  Client::create(db, &client);
  // The key is printed only when it was generated, since a key read from standard input is already
  // known to whoever supplied it.
  if (a.keyStdin)
    emitAdded(ctx, kClient, id, a.name);
  else
    emitAddedWithSecret(ctx, kClient, id, a.name, "key", key);
}

void clientList(Context& ctx, const ClientArgs& a) {
  AuthBackend& db = ctx.db();
  Listing listing;
  forEachEntity(db, kClient, [&](const uuid& id, const AuthData& rec) {
    Json row = jsonObject();
    put(row.get(), "id", id.c_str());
    put(row.get(), "name", textOr(rec, "clientname"));
    if (a.showSecrets) {
      put(row.get(), "key", textOr(rec, "clientkey"));
      put(row.get(), "krbkey", textOr(rec, "krbkey"));
    }
    listing.add(textOr(rec, "clientname"), std::move(row));
  });
  listing.emit(ctx, "no clients");
}

// Clears the client id of every service that names the client before the client goes.
void dropFromServices(AuthBackend& db, const uuid& id) {
  // Service client ids that are empty or fail to parse are skipped, as are those naming another
  // client.
  for (const uuid& sid : listEntities(db, kService)) {
    auto service = loadEntity<ServiceManager, ServiceRecord>(db, kService, sid);
    uuid client;
    if (!client.parse(textOr(*service, "clientid")) || client != id) continue;
    service->setClientId("");
    ServiceManager::edit(db, *service);
  }
}

}  // namespace

void addClientCommands(CLI::App& app, Context& ctx, Action& action) {
  CLI::App* client = app.add_subcommand("client", "Manage clients: programs known by a name and a key")
                         ->require_subcommand(1);
  // The lambdas hold the shared_ptr, so the argument struct lives as long as the command tree
  // does.
  auto a = std::make_shared<ClientArgs>();

  CLI::App* add = client->add_subcommand("add", "Add a client with a generated key, or one read from standard input");
  add->add_option("name", a->name, "Client name")->required();
  add->add_flag("--key-stdin", a->keyStdin, "Read the client's key from standard input");
  add->add_flag("--krbkey-stdin", a->krbkeyStdin, "Read a Kerberos key from standard input (after the key)");
  onRun(add, action, [&ctx, a] { clientAdd(ctx, *a); });

  CLI::App* list = client->add_subcommand("list", "List clients");
  list->add_flag("--show-secrets", a->showSecrets, "Also print keys");
  onRun(list, action, [&ctx, a] { clientList(ctx, *a); });

  CLI::App* rm = client->add_subcommand("rm", "Remove a client; services that name it keep no client");
  rm->add_option("client", a->client, "Name or id")->required();
  onRun(rm, action, [&ctx, a] { removeEntity<Client>(ctx, kClient, a->client, dropFromServices); });
}

}  // namespace ostrel::cli
