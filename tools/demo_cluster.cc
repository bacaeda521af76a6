// The demo's cluster chapter. Three nodes run in this process on loopback with TLS (a
// certificate made for the demo) and a random client key; a domain kept by them is changed by
// `ostrel --cluster` commands run as processes of their own and by the nodes here, a login made
// on one node is found on another, one node is stopped and brought back empty, and a scrub
// writes the domain's group onto it again. The nodes' log goes to cluster.log in the demo's
// folder; the lines that tell the story are shown.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "authenticate.h"
#include "cluster.h"
#include "demo.h"
#include "entities.h"
#include "secrets.h"
#include "transfer.h"

namespace ostrel::cli {

namespace {

const std::string kDomain = "cluster.example.org";
constexpr size_t kNodes = 3;

// A P-256 key and a self-signed certificate for it, as PEM files; the key readable by its
// owner only.
void makeCertificate(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  if (!key || !cert) throw CommandError("demo: cannot make a key for the nodes");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ostrel demo"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw CommandError("demo: cannot sign the nodes' certificate");
  auto pem = [](const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) throw CommandError("demo: cannot write the nodes' certificate");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  writePrivateFile(certPath, pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
  writePrivateFile(keyPath, pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
}

// Standard error goes to a file while this lives: the nodes and the cluster backend log every
// step there, which would bury the story.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw CommandError("demo: cannot create " + path);
    _saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    if (_saved < 0) return;
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int _saved = -1;
};

// One node of the demo and the lines it logged.
struct DemoNode {
  std::mutex linesMutex;
  std::vector<std::string> lines;  // guarded by linesMutex
  std::unique_ptr<Cluster> node;   // declared last: its threads log into lines until it stops

  size_t mark() {
    std::lock_guard<std::mutex> lock(linesMutex);
    return lines.size();
  }
  // The lines logged since mark that start with prefix.
  std::vector<std::string> since(size_t from, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::vector<std::string> found;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) found.push_back(lines[i]);
    return found;
  }
};

// The demo's rhythms: a node gone is noticed within a fraction of a second and a domain is
// refreshed after half a second instead of ten.
ClusterTiming demoTiming() {
  ClusterTiming t;
  t.healthy_probe_interval = std::chrono::milliseconds(200);
  t.degraded_probe_interval = std::chrono::milliseconds(100);
  t.push_wait = std::chrono::milliseconds(100);
  t.peer_wait_step = std::chrono::milliseconds(100);
  t.connect_timeout = std::chrono::milliseconds(500);
  t.dead_node_probe_interval = std::chrono::milliseconds(100);
  t.domain_refresh_window = std::chrono::milliseconds(500);
  return t;
}

bool within(std::chrono::milliseconds deadline, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ClusterChapter {
 public:
  explicit ClusterChapter(Demo& demo) : _demo(demo) {}
  ~ClusterChapter() {
    g_Cluster = nullptr;
    for (DemoNode& n : _nodes)
      if (n.node) n.node->stop();
  }

  void tell();

 private:
  void start(size_t i) {
    _nodes[i].node.reset();
    {
      std::lock_guard<std::mutex> lock(_nodes[i].linesMutex);
      _nodes[i].lines.clear();
    }
    _nodes[i].node = std::make_unique<Cluster>();
    Cluster& c = *_nodes[i].node;
    c.setTiming(demoTiming());
    DemoNode* n = &_nodes[i];
    c.setLogObserver([n](const std::string& line) {
      std::lock_guard<std::mutex> lock(n->linesMutex);
      n->lines.push_back(line);
    });
    c.init(config(i));
    c.start();
  }
  ClusterConfig config(size_t i) const {
    ClusterConfig cfg;
    for (int p : _ports) cfg.peers.push_back({"127.0.0.1", p});
    cfg.bind_address = "127.0.0.1";
    cfg.port = _ports[i];
    cfg.cert_file = _demo.path("node.crt");
    cfg.key_file = _demo.path("node.key");
    cfg.client_name = "demo";
    cfg.client_key = _clientKey;
    return cfg;
  }
  Cluster& node(size_t i) { return *_nodes[i].node; }
  void showLines(size_t i, size_t from, const std::string& prefix) {
    for (const std::string& line : _nodes[i].since(from, prefix))
      _demo.say("  node " + std::to_string(i + 1) + " | " + line);
  }
  // `ostrel --cluster <the node options> --domain cluster.example.org args`, as a process of
  // its own; shown with the node options as $NODES.
  std::string apart(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> full{"--cluster"};
    for (int p : _ports) full.insert(full.end(), {"--peer", "127.0.0.1:" + std::to_string(p)});
    full.insert(full.end(), {"--cert", _demo.path("node.crt"), "--key", _demo.path("node.key"), "--client-name", "demo",
                             "--client-key-file", _demo.path("client.key"), "--domain", kDomain});
    std::string shown = "--cluster $NODES --domain " + kDomain;
    for (const std::string& a : args) {
      full.push_back(a);
      shown += " " + a;
    }
    return _demo.runApart(full, shown, input);
  }
  // The user names node i finds in the domain, once they include wanted (or after 5 s).
  std::string usersOn(size_t i, AuthBackend& domain, const std::string& wanted) {
    g_Cluster = &node(i);
    std::string names;
    within(std::chrono::seconds(5), [&] {
      names.clear();
      forEachEntity(domain, kUser, [&](const uuid&, const AuthData& user) {
        names += (names.empty() ? "" : ", ") + textOr(user, "username");
      });
      return names.find(wanted) != std::string::npos;
    });
    return names;
  }
  bool allOnline(size_t i) {
    try {
      return node(i).getClient()->get_cluster_status().nodes_online == kNodes && !node(i).isDegraded();
    } catch (const std::exception&) {
      return false;
    }
  }

  Demo& _demo;
  std::vector<int> _ports;
  std::string _clientKey;
  DemoNode _nodes[kNodes];
};

// Free ports on 127.0.0.1 for the nodes, taken by binding port 0.
std::vector<int> freePorts(size_t count) {
  std::vector<int> fds, ports;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw CommandError("demo: no free port on 127.0.0.1");
    ports.push_back(ntohs(addr.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

void ClusterChapter::tell() {
  _demo.section("A cluster of three nodes in this process");
  _demo.say("Three nodes on 127.0.0.1 share one TLS certificate, made just now (node.crt, node.key), and a random");
  _demo.say("client key (client.key, mode 0600). k = 2 data blocks and m = 1 parity block: any two nodes hold it all.");
  _demo.say("The nodes' full log goes to cluster.log in the demo folder; the lines that matter are shown.");
  makeCertificate(_demo.path("node.crt"), _demo.path("node.key"));
  _clientKey = randomKey();
  writePrivateFile(_demo.path("client.key"), _clientKey + "\n");
  _ports = freePorts(kNodes);
  for (size_t i = 0; i < kNodes; ++i) start(i);
  for (size_t i = 0; i < kNodes; ++i) showLines(i, 0, "Cluster: self node index");
  size_t from = _nodes[0].mark();
  // The wait ends once enough nodes for a read answer; the demo wants all three, and on a slow
  // machine the last one started may take a moment longer to answer.
  bool all = false;
  for (int attempt = 0; attempt < 30 && !all; ++attempt) {
    all = node(0).waitForPeers(10) >= kNodes;
    if (!all) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!all) throw CommandError("demo: the three nodes do not see each other");
  showLines(0, from, "Cluster: all nodes online");
  std::string nodes;
  for (int p : _ports) nodes += "--peer 127.0.0.1:" + std::to_string(p) + " ";
  _demo.say("The node options of a command that joins them, written $NODES below:");
  _demo.say("  NODES='" + nodes + "--cert node.crt --key node.key --client-name demo --client-key-file client.key'");

  _demo.section("A domain kept by the cluster");
  _demo.say("With --cluster a command starts a node of its own that joins the set, works on the domain of --domain");
  _demo.say("there, and reports success only once the set holds the change. Each command below is a process of its own.");
  apart({"user", "add", "carol", "--mail", "carol@example.org"}, "carol-secret\n");
  AuthBackend onNode2(2, "", kDomain);  // g_Cluster chooses the node each section goes through
  _demo.say("Node 2 of this process reads the domain from the cluster: users " + usersOn(1, onNode2, "carol"));

  _demo.section("A user added on one node, seen on another");
  g_Cluster = &node(2);
  AuthBackend onNode3(2, "", kDomain);
  uuid daveId;
  daveId.generate();
  UserRecord dave(daveId);
  dave.setUserName("dave");
  User::create(onNode3, &dave);
  _demo.say("Node 3 added the user dave; another process lists the domain through its own node:");
  apart({"user", "list"});

  _demo.section("A login on one node, found on another");
  g_Cluster = &node(0);
  AuthBackend onNode1(2, "", kDomain);
  ClusterSession sessionsOfNode1;
  Authentication login = authenticate(onNode1, uuid(), "carol", "carol-secret", sessionsOfNode1);
  uuid sid;
  login.session->getSid(sid);
  node(0).forceSync();
  _demo.say("Node 1: carol logged in, session " + std::string(sid.c_str()));
  g_Cluster = &node(1);
  ClusterSession sessionsOfNode2;
  const SessionData* found = sessionsOfNode2.getSession(sid);
  if (found == nullptr) throw CommandError("demo: node 2 does not find the session of node 1");
  _demo.say("Node 2: session " + std::string(sid.c_str()) + " found, user " + found->getUsername());

  _demo.section("One node stopped; the cluster still serves");
  from = _nodes[0].mark();
  g_Cluster = &node(0);
  node(2).stop();
  _demo.say("Node 3 stopped.");
  within(std::chrono::seconds(3), [&] { return node(0).isDegraded(); });
  showLines(0, from, "Cluster: DEGRADED");
  apart({"user", "add", "erin", "--no-password"});
  apart({"user", "list"});

  _demo.section("The node back, and the scrub");
  from = _nodes[0].mark();
  start(2);
  _demo.say("Node 3 is back, empty (it keeps its blocks in memory): the domain's group is on two nodes of three.");
  if (!within(std::chrono::seconds(10), [&] { return allOnline(0); }))
    throw CommandError("demo: node 1 does not see node 3 again");
  showLines(0, from, "Cluster: recovered");
  _demo.say("A scrub on node 1 finds the group missing on node 3 and writes it again:");
  from = _nodes[0].mark();
  node(0).scrub();
  showLines(0, from, "[SCRUB]");
  _demo.say("A second scrub finds every group whole:");
  from = _nodes[0].mark();
  node(0).scrub();
  showLines(0, from, "[SCRUB] complete");
  g_Cluster = nullptr;
}

}  // namespace

void clusterStory(Demo& demo) {
  StderrToFile log(demo.path("cluster.log"));
  ClusterChapter chapter(demo);
  chapter.tell();
}

}  // namespace ostrel::cli
