// ostrel service add|list|show|rm

#include <CLI/CLI.hpp>

#include "cli.h"
#include "entities.h"
#include "output.h"
#include "secrets.h"

namespace ostrel::cli {

namespace {

// Holds the arguments for every service subcommand. One instance is shared by all of them, and
// each subcommand binds only the fields it uses.
struct ServiceArgs {
  std::string service;  // name or id
  std::string name;
  std::string host;
  std::string client;  // name or id of the service's client
  // When both flags are set, the secret is read first and then the Kerberos key, in that order
  // from standard input.
  bool secretStdin = false;
  bool krbkeyStdin = false;
  bool showSecrets = false;
};

// Builds the output for list and show. The secret and krbkey appear only when secrets is true.
Json serviceJson(AuthBackend& db, const AuthData& rec, const uuid& id, bool secrets) {
  Json obj = jsonObject();
  put(obj.get(), "id", id.c_str());
  put(obj.get(), "name", textOr(rec, "servicename"));
  put(obj.get(), "host", textOr(rec, "hostname"));
  std::string clientId = textOr(rec, "clientid");
  uuid client;
  // The stored clientid is text. When it does not parse to a non-empty id, "client" is an empty
  // string. Otherwise the name is looked up on each call, while "client_id" keeps the raw text
  // either way.
  put(obj.get(), "client", client.parse(clientId) && !client.empty() ? nameOf(db, kClient, client) : std::string());
  put(obj.get(), "client_id", clientId);
  if (secrets) {
    put(obj.get(), "secret", textOr(rec, "servicesecret"));
    put(obj.get(), "krbkey", textOr(rec, "krbkey"));
  }
  return obj;
}

// A service's secret comes from standard input, or is generated and shown once at creation.
void serviceAdd(Context& ctx, const ServiceArgs& a) {
  checkNewName(kService, a.name);
  AuthBackend& db = ctx.creatingDb();
  // Without --secret-stdin, randomKey generates the secret.
  std::string secret = a.secretStdin ? readSecret(ctx, "Service secret: ", "service secret") : randomKey();
  // This check applies to the secret from either source.
  if (secret.empty()) throw CommandError("an empty service secret is refused");
  // An empty string here means no key was read.
  std::string krbkey = a.krbkeyStdin ? readSecret(ctx, "Kerberos key: ", "Kerberos key") : std::string();
  uuid id;
  id.generate();
  ServiceRecord service(id);
  service.setServiceName(a.name.c_str());
  service.setHostName(a.host.c_str());
  // The client is resolved to its id at creation and stored as that id. serviceJson later looks up
  // its current name.
  if (!a.client.empty()) service.setClientId(findEntity(db, kClient, a.client, ctx.options.byId).c_str());
  service.setSecret(secret.c_str());
  // The key is set only when --krbkey-stdin was given.
  if (a.krbkeyStdin) service.setKrbKey(krbkey);
  ServiceManager::create(db, &service);
  // A secret read from standard input is not echoed back. A generated secret is shown once, here,
  // because the caller has no other copy.
  if (a.secretStdin)
    emitAdded(ctx, kService, id, a.name);
  else
    emitAddedWithSecret(ctx, kService, id, a.name, "secret", secret);
}

void serviceList(Context& ctx, const ServiceArgs& a) {
  AuthBackend& db = ctx.db();
  Listing listing;
  forEachEntity(db, kService, [&](const uuid& id, const AuthData& rec) {
    // Each row may call nameOf for its client, so the listing does one lookup per service that has
    // one.
    listing.add(textOr(rec, "servicename"), serviceJson(db, rec, id, a.showSecrets));
  });
  listing.emit(ctx, "no services");
}

void serviceShow(Context& ctx, const ServiceArgs& a) {
  AuthBackend& db = ctx.db();
  uuid id;
  std::unique_ptr<AuthData> rec = loadNamed(db, kService, a.service, id, ctx.options.byId);
  emit(ctx, serviceJson(db, *rec, id, a.showSecrets).get());
}

}  // namespace

void addServiceCommands(CLI::App& app, Context& ctx, Action& action) {
  CLI::App* service = app.add_subcommand("service", "Manage services of the domain")->require_subcommand(1);
  // Every subcommand's lambda captures this pointer by value.
  auto a = std::make_shared<ServiceArgs>();

  CLI::App* add = service->add_subcommand("add", "Add a service with a generated secret, or one read from standard input");
  add->add_option("name", a->name, "Service name")->required();
  add->add_option("--host", a->host, "Host name of the service")->required();
  add->add_option("--client", a->client, "Name or id of the service's client");
  add->add_flag("--secret-stdin", a->secretStdin, "Read the service's secret from standard input");
  add->add_flag("--krbkey-stdin", a->krbkeyStdin, "Read a Kerberos key from standard input (after the secret)");
  onRun(add, action, [&ctx, a] { serviceAdd(ctx, *a); });

  CLI::App* list = service->add_subcommand("list", "List services");
  // The list and show subcommands bind the same showSecrets field, and only the subcommand that
  // runs reads it.
  list->add_flag("--show-secrets", a->showSecrets, "Also print secrets and keys");
  onRun(list, action, [&ctx, a] { serviceList(ctx, *a); });

  CLI::App* show = service->add_subcommand("show", "Show a service");
  show->add_option("service", a->service, "Name or id")->required();
  show->add_flag("--show-secrets", a->showSecrets, "Also print the secret and key");
  onRun(show, action, [&ctx, a] { serviceShow(ctx, *a); });

  CLI::App* rm = service->add_subcommand("rm", "Remove a service");
  rm->add_option("service", a->service, "Name or id")->required();
  // No cleanup hook is passed, so the service's record is removed without touching other entities.
  onRun(rm, action, [&ctx, a] { removeEntity<ServiceManager>(ctx, kService, a->service); });
}

}  // namespace ostrel::cli
