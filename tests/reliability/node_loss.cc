// Node loss: three "ostrel node" processes on loopback in the deployment's shape (one TLS
// certificate, one client name and key, k = 2, m = 1, each node with a durable store file).
//
//   node_loss run --dir DIR --ostrel PATH [--seconds S] [--seed N] [--groups G]
//
// 1. For S seconds two lanes of `ostrel` commands run side by side: logins (`ostrel session
//    login`, each session block written to the set before the command prints its id) and changes
//    of a cluster-backed domain (`ostrel --cluster ... user add|edit`, which report success only
//    once the set holds the change). At a random moment one node is killed with SIGKILL.
//    Afterwards, from the two survivors: every acknowledged session is fetchable and every
//    acknowledged domain change is readable (an unacknowledged one may be either way).
// 2. The killed node is started again on its store, G more domains are stored through a node of
//    this process, then the killed node's store is wiped and the node restarted empty, and a scrub runs:
//    every domain group must be whole on every node again, and a second scrub finds nothing to
//    repair. The nodes' own repair may have healed some groups before this scrub got the lock;
//    both counts are printed. The heal is timed; its figure is the time per 1,000 groups.
// The seed (printed, settable) chooses the kill's moment and victim and the operations. Exit 0 when all holds; the figures go to standard output.

#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>

#include "backend.h"
#include "child_process.h"
#include "cluster.h"
#include "cluster_backend.h"
#include "cluster_test_support.h"
#include "halvix.h"
#include "user.h"

using namespace ostrel;

namespace {

using Clock = std::chrono::steady_clock;
const char* kDomain = "nodes.example";
const char* kClientName = "ostrel-node";
const char* kClientKey = "the shared node key";

struct Options {
  std::string dir, ostrel;
  double seconds = 60;
  uint64_t seed = 0;
  int groups = 1000;
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NodeSet {
 public:
  explicit NodeSet(const Options& o) : o_(o), ports_(cluster_test::freePorts(3)), pids_(3, 0) {
    cert_ = quarnet_test::make_certificate(scratch_, "deployment");
    std::ofstream(o.dir + "/client.key") << kClientKey << "\n";
  }
  ~NodeSet() {
    for (size_t i = 0; i < pids_.size(); ++i) kill(i);
  }

  std::vector<std::string> setOptions() const {
    std::vector<std::string> args;
    for (int p : ports_) args.insert(args.end(), {"--peer", "127.0.0.1:" + std::to_string(p)});
    args.insert(args.end(), {"--cert", cert_.cert_file, "--key", cert_.key_file, "--client-name", kClientName,
                             "--client-key-file", o_.dir + "/client.key", "-k", "2", "-m", "1"});
    return args;
  }

  ClusterConfig config() const {
    ClusterConfig cfg;
    for (int p : ports_) cfg.peers.push_back({"127.0.0.1", p});
    cfg.bind_address = "127.0.0.1";
    cfg.port = 0;  // serves nothing anyone asks for and is none of the peers
    cfg.cert_file = cert_.cert_file;
    cfg.key_file = cert_.key_file;
    cfg.client_name = kClientName;
    cfg.client_key = kClientKey;
    cfg.data_blocks = 2;
    cfg.parity_blocks = 1;
    return cfg;
  }

  // Starts `ostrel args` with input on standard input and its output in files named after name.
  pid_t spawn(const std::vector<std::string>& args, const std::string& name, const std::string& input = "") {
    std::ofstream(o_.dir + "/" + name + ".in", std::ios::trunc) << input;
    return cluster_spawn(args, name);
  }

  Outcome finish(pid_t pid, const std::string& name) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) status = -1;
    return collected(status, name);
  }

  // What the command named name wrote, once it ended with the wait status given.
  Outcome collected(int status, const std::string& name) {
    Outcome r;
    if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = readFile(o_.dir + "/" + name + ".out");
    r.err = readFile(o_.dir + "/" + name + ".err");
    return r;
  }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return finish(spawn(args, "run", input), "run");
  }

  std::string storePath(size_t i) const { return o_.dir + "/node" + std::to_string(i) + ".store"; }

  void start(size_t i) {
    std::vector<std::string> args{"node", "--port", std::to_string(ports_[i]), "--wait", "0", "--store", storePath(i)};
    for (const std::string& a : setOptions()) args.push_back(a);
    pids_[i] = spawn(args, "node" + std::to_string(i));
    const bool up = cluster_test::eventually([&] { return cluster_test::listening(ports_[i]); }, std::chrono::seconds(60));
    if (!up) throw std::runtime_error("node " + std::to_string(i) + " does not listen: " + readFile(o_.dir + "/node" + std::to_string(i) + ".err"));
  }

  void kill(size_t i) {
    if (pids_[i] <= 0) return;
    ::kill(pids_[i], SIGKILL);
    ::waitpid(pids_[i], nullptr, 0);
    pids_[i] = 0;
  }

  // Removes what node i kept on disk (its store file and any companion of it).
  void wipe(size_t i) {
    const std::string prefix = "node" + std::to_string(i) + ".store";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(o_.dir))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
    for (const auto& f : files) std::filesystem::remove_all(f);
  }

 private:
  pid_t cluster_spawn(const std::vector<std::string>& args, const std::string& name) {
    const std::string path = o_.dir + "/" + name;
    const int in = ::open((path + ".in").c_str(), O_RDONLY),
              out = ::open((path + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
              err = ::open((path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{"ostrel"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = reliability::startChild(o_.ostrel, all, in, out, err);
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
    return pid;
  }

  const Options& o_;
  quarnet_test::scratch_dir scratch_;
  quarnet_test::certificate cert_;
  std::vector<int> ports_;
  std::vector<pid_t> pids_;
};

// A user of the cluster-backed domain: its last acknowledged mail, and the mails of changes
// begun after it and not acknowledged (the domain may hold any of them).
struct DomainUser {
  std::optional<std::string> acked;
  std::set<std::string> unacked;
};

// name -> mail of every user the domain's export holds.
std::map<std::string, std::string> usersInExport(const std::string& text) {
  std::map<std::string, std::string> out;
  json_object* root = json_tokener_parse(text.c_str());
  if (root == nullptr) throw std::runtime_error("the export is not JSON");
  json_object* records = nullptr;
  json_object_object_get_ex(root, "records", &records);
  std::map<std::string, std::map<std::string, std::string>> fields;  // ruid -> field -> text
  for (size_t i = 0; records != nullptr && i < json_object_array_length(records); ++i) {
    json_object *r = json_object_array_get_idx(records, i), *ruid = nullptr, *name = nullptr, *data = nullptr;
    json_object_object_get_ex(r, "ruid", &ruid);
    json_object_object_get_ex(r, "fieldname", &name);
    json_object_object_get_ex(r, "data", &data);
    std::vector<unsigned char> bytes;
    halvix::base64::decode(json_object_get_string(data), bytes);
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    fields[json_object_get_string(ruid)][json_object_get_string(name)] = std::string(bytes.begin(), bytes.end());
  }
  json_object_put(root);
  for (auto& [id, f] : fields)
    if (f.count("username")) out[f["username"]] = f["mail"];
  return out;
}

class Run {
 public:
  explicit Run(const Options& o) : o_(o), set_(o), rng_(o.seed) {}

  int go() {
    std::cout << "node_loss: seed " << o_.seed << ", " << o_.seconds << " s of load, " << o_.groups
              << " groups to heal, in " << o_.dir << std::endl;
    for (size_t i = 0; i < 3; ++i) set_.start(i);
    Outcome alice = set_.run({"--db", o_.dir + "/users.db", "user", "add", "alice", "--hash", "sha512"}, "alice pw\n");
    if (alice.status != 0) return fail("the login user cannot be added: " + alice.err);

    load();
    verify("with one node killed");

    set_.start(killed_);
    Cluster node;
    node.init(set_.config());
    node.start();
    g_Cluster = &node;
    int result = heal(node);
    g_Cluster = nullptr;
    node.stop();
    if (result == 0) verify("after the heal");

    for (const std::string& p : problems_) std::cout << "node_loss: FAULT: " << p << "\n";
    std::cout << "node_loss: seed=" << o_.seed << " load_seconds=" << o_.seconds << " killed_node=" << killed_
              << " sessions_acknowledged=" << sessions_.size() << " sessions_lost=" << sessionsLost_
              << " domain_changes_acknowledged=" << changesAcked_ << " domain_changes_lost=" << changesLost_
              << " failed_commands=" << failedCommands_ << " wiped_node=" << wiped_ << " groups_healed=" << healed_
              << " groups_healed_by_this_scrub=" << healedHere_
              << " heal_seconds=" << healSeconds_ << " heal_seconds_per_1000_groups="
              << (healed_ > 0 ? healSeconds_ * 1000.0 / static_cast<double>(healed_) : 0.0)
              << " faults=" << problems_.size() << std::endl;
    return problems_.empty() ? 0 : 1;
  }

 private:
  int fail(const std::string& why) {
    problems_.push_back(why);
    return 1;
  }

  std::vector<std::string> withSet(std::vector<std::string> args, const std::vector<std::string>& tail) {
    for (const std::string& a : set_.setOptions()) args.push_back(a);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
  std::vector<std::string> domainCommand(const std::vector<std::string>& tail) {
    return withSet({"--cluster", "--domain", kDomain, "--cluster-wait", "10"}, tail);
  }
  std::vector<std::string> loginCommand() {
    return withSet({"--db", o_.dir + "/users.db", "--json", "session"}, {"login", "alice"});
  }

  // The next change of the domain lane: a new user, or a new mail for one whose add was
  // acknowledged.
  std::vector<std::string> nextChange(std::string& name, std::string& mail) {
    std::vector<std::string> known;
    for (const auto& [n, u] : domain_)
      if (u.acked) known.push_back(n);
    mail = "m" + std::to_string(++changes_) + "@nodes.example";
    if (known.empty() || std::uniform_int_distribution<int>(0, 2)(rng_) == 0) {
      name = "u" + std::to_string(changes_);
      return domainCommand({"user", "add", name, "--mail", mail, "--no-password"});
    }
    name = known[std::uniform_int_distribution<size_t>(0, known.size() - 1)(rng_)];
    return domainCommand({"user", "edit", name, "--mail", mail});
  }

  // Both lanes run until the load time is over; one node is killed on the way.
  void load() {
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::milliseconds(static_cast<int64_t>(o_.seconds * 1000));
    const auto killAt =
        begin + std::chrono::milliseconds(static_cast<int64_t>(o_.seconds * 1000 * std::uniform_real_distribution<>(0.2, 0.6)(rng_)));
    killed_ = std::uniform_int_distribution<size_t>(0, 2)(rng_);
    bool killedYet = false;
    pid_t login = 0, change = 0;
    std::string name, mail;
    while (Clock::now() < end || login > 0 || change > 0) {
      const bool more = Clock::now() < end;
      if (more && login == 0) login = set_.spawn(loginCommand(), "login", "alice pw\n");
      if (more && change == 0) {
        std::vector<std::string> args = nextChange(name, mail);
        domain_[name].unacked.insert(mail);
        change = set_.spawn(args, "change");
      }
      if (!killedYet && Clock::now() >= killAt) {
        set_.kill(killed_);
        killedYet = true;
      }
      int status = 0;
      if (login > 0 && ::waitpid(login, &status, WNOHANG) == login) {
        Outcome r = set_.collected(status, "login");
        std::smatch m;
        if (r.status == 0 && std::regex_search(r.out, m, std::regex("\"session\": *\"([0-9a-f-]{36})\""))) {
          sessions_.push_back(m[1]);
        } else {
          ++failedCommands_;
        }
        login = 0;
      }
      if (change > 0 && ::waitpid(change, &status, WNOHANG) == change) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          domain_[name].acked = mail;
          domain_[name].unacked.clear();
          ++changesAcked_;
        } else {
          ++failedCommands_;
        }
        change = 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!killedYet) set_.kill(killed_);
  }

  void verify(const std::string& when) {
    // Sessions, read from the set by a client that serves nothing, as `ostrel session show` does.
    Cluster reader;
    reader.init(set_.config());
    for (const std::string& text : sessions_) {
      uuid wanted(text), sid, uid, did;
      std::vector<uuid> members;
      std::string username;
      std::vector<std::pair<uuid, bool>> results;
      bool found = false;
      try {
        found = reader.fetchSessionLocalBySid(wanted, sid, uid, did, members, username, results);
      } catch (const std::exception& e) {
        problems_.push_back(when + ": session " + text + " cannot be read: " + e.what());
      }
      if (!found || username != "alice") {
        ++sessionsLost_;
        problems_.push_back(when + ": acknowledged session " + text + " is not fetchable");
      }
    }
    Outcome exported = set_.run(domainCommand({"export"}));
    if (exported.status != 0) {
      problems_.push_back(when + ": the domain cannot be exported: " + exported.err);
      return;
    }
    const auto users = usersInExport(exported.out);
    for (const auto& [name, u] : domain_) {
      auto it = users.find(name);
      const bool ok = it == users.end() ? !u.acked : (u.acked == it->second || u.unacked.count(it->second) > 0);
      if (!ok) {
        ++changesLost_;
        problems_.push_back(when + ": user " + name + " reads " + (it == users.end() ? "absent" : it->second) +
                            ", acknowledged " + u.acked.value_or("nothing"));
      }
    }
  }

  // Whether every known domain group is listed by every node.
  bool whole(Cluster& node, std::string& why) {
    const std::set<uint64_t> gids = ClusterBackend::knownDomainGroupIds();
    for (size_t i = 0; i < 3; ++i) {
      std::vector<uint64_t> listed;
      if (!node.getClient()->list_groups_on_node(i, listed)) {
        why = "node " + std::to_string(i) + " cannot list its groups";
        return false;
      }
      std::set<uint64_t> on(listed.begin(), listed.end());
      size_t missing = 0;
      for (uint64_t g : gids) missing += on.count(g) == 0;
      if (missing > 0) {
        why = std::to_string(missing) + " of " + std::to_string(gids.size()) + " domain groups missing on node " + std::to_string(i);
        return false;
      }
    }
    return true;
  }

  int heal(Cluster& node) {
    if (node.waitForPeers(60) < 3) return fail("the killed node did not come back");
    std::vector<std::unique_ptr<AuthBackend>> domains;
    domains.push_back(std::make_unique<AuthBackend>(2, "", kDomain));  // the scrub knows it
    for (int g = 0; g < o_.groups; ++g) {
      auto db = std::make_unique<AuthBackend>(2, "", ("heal" + std::to_string(g) + ".nodes.example").c_str());
      uuid id;
      id.generate();
      class ostrel::UserData u(id);
      u.setUserName("member" + std::to_string(g));
      User::create(*db, &u);  // its manifest is stored when the section ends
      domains.push_back(std::move(db));
    }
    std::string why;
    // A group stored while a client still took the restarted node for dead lacks its block
    // there; a scrub makes the set whole first, so that the wipe below is the one failure healed.
    auto wholeAfterScrub = [&] {
      if (whole(node, why)) return true;
      node.scrub();
      return whole(node, why);
    };
    if (!cluster_test::eventually(wholeAfterScrub, std::chrono::seconds(30))) return fail("before the wipe: " + why);

    // The node that was lost comes back empty. (Wiping another node instead would be a second
    // failure: the blocks the lost node missed while it was away are not rebuilt by a scrub,
    // which judges a group by the nodes that list it, so its newest manifest could be gone.)
    wiped_ = killed_;
    set_.kill(wiped_);
    set_.wipe(wiped_);
    set_.start(wiped_);
    if (node.waitForPeers(60) < 3) return fail("the wiped node did not come back");
    if (whole(node, why)) return fail("the wiped node still holds every group");

    const auto t0 = Clock::now();
    Cluster::ScrubResult first{};
    // The nodes' periodic rebalance may hold the cluster's scrub lock for a moment, and a node
    // killed while it repaired holds it until its grant runs out.
    for (int attempt = 0; attempt < 300 && first.groups_checked == 0; ++attempt) {
      first = node.scrub();
      if (first.groups_checked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    healSeconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
    // The nodes heal too: one that sees the wiped node return repairs the domain manifests it
    // finds, and when it held the lock first, this scrub finds those groups whole already.
    const size_t expected = static_cast<size_t>(o_.groups) + 1;
    if (first.groups_checked != expected || first.groups_failed != 0)
      return fail("the scrub checked " + std::to_string(first.groups_checked) + ", repaired " +
                  std::to_string(first.groups_repaired) + ", failed " + std::to_string(first.groups_failed) + " of " +
                  std::to_string(expected) + " groups");
    if (!whole(node, why)) return fail("after the scrub: " + why);
    healed_ = expected;
    healedHere_ = first.groups_repaired;
    Cluster::ScrubResult second = node.scrub();
    if (second.groups_repaired != 0 || second.groups_failed != 0)
      return fail("a second scrub still repaired " + std::to_string(second.groups_repaired) + " and failed " +
                  std::to_string(second.groups_failed));
    return 0;
  }

  const Options& o_;
  NodeSet set_;
  std::mt19937_64 rng_;
  std::vector<std::string> sessions_;
  std::map<std::string, DomainUser> domain_;
  uint64_t changes_ = 0, changesAcked_ = 0, sessionsLost_ = 0, changesLost_ = 0, failedCommands_ = 0;
  size_t killed_ = 0, wiped_ = 0, healed_ = 0, healedHere_ = 0;
  double healSeconds_ = 0;
  std::vector<std::string> problems_;
};

int usage() {
  std::cerr << "usage: node_loss run --dir DIR --ostrel PATH [--seconds S] [--seed N] [--groups G]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "run" || argc % 2 != 0) return usage();
  Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--dir") o.dir = value;
    else if (key == "--ostrel") o.ostrel = value;
    else if (key == "--seconds") o.seconds = std::stod(value);
    else if (key == "--seed") o.seed = std::stoull(value);
    else if (key == "--groups") o.groups = std::stoi(value);
    else return usage();
  }
  if (o.dir.empty() || o.ostrel.empty()) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(o.dir);
  std::vector<std::filesystem::path> leftovers;  // of an earlier run in the same folder
  for (const auto& entry : std::filesystem::directory_iterator(o.dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("users.db", 0) == 0 || name.rfind("node", 0) == 0) leftovers.push_back(entry.path());
  }
  for (const auto& path : leftovers) std::filesystem::remove_all(path);
  try {
    Run run(o);
    return run.go();
  } catch (const std::exception& e) {
    std::cout << "node_loss: FAULT: " << e.what() << std::endl;
    return 1;
  }
}
