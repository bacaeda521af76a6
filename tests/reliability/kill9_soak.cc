// kill -9 soak of the file backend. Writer processes create, edit, delete, import and compact
// one database under its lock file and are killed with SIGKILL at random moments; at the end a
// checker opens the final image and compares it with what the writers were told was done.
//
//   kill9_soak run --dir DIR [--seconds S] [--seed N] [--writers W] [--ostrel PATH] [--index-file 1]
//
// With --index-file 1 the library lanes write the persisted index beside the database at every
// whole scan however small the image is, so that they rest on it and follow each other's
// commits by what they appended; the final check then also compares with an index built from
// the stream alone.
//
// Lanes: W library writers (this program, linked with the library), killed by the run at random
// moments and started again; and, with --ostrel, one lane that runs `ostrel` commands and kills
// about a third of them at a random moment of their run. Each lane logs its operations
// (soak_log.h); a restarted lane first observes what its unacknowledged operation left.
//
// The check: every acknowledged create, edit and delete is in the image with its last
// acknowledged value (an operation in flight at a kill may be either way), nothing else is; the
// image opens and walks sound to its end (and `ostrel check` agrees); the record index built from
// scratch equals the one the library keeps, before and after a compaction. The writers also
// compare the two indexes while they run. Exit 0 when all holds; the figures go to stdout.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "backend.h"
#include "child_process.h"
#include "data.h"
#include "halvix.h"
#include "import.h"
#include "index.h"
#include "soak_log.h"
#include "user.h"

using namespace ostrel;

namespace {

const char* kDomain = "soak.example";

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dir, db, log, lane, ostrel;
  double seconds = 180;
  uint64_t seed = 0;
  int writers = 3;
  bool indexFile = false;
};

// ---- What the image holds ----

struct Stored {
  std::string id;
  std::string mail;
  bool operator==(const Stored& other) const { return id == other.id && mail == other.mail; }
};

// Every named user of the image: name -> id and mail. Readers of other processes take no file
// lock, so the look is taken under the writer lock, where no other process changes the image.
std::map<std::string, Stored> snapshot(AuthBackend& db) {
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  std::vector<uuid> ids;
  User::list(db, ids);
  std::map<std::string, Stored> out;
  for (const uuid& id : ids) {
    class ostrel::UserData u(id);
    size_t pos = 0;
    User::info(db, u, pos);
    out[u.getUsername()] = {id.c_str(), u.getMail()};
  }
  return out;
}

soak::Mail mailIn(const std::map<std::string, Stored>& snap, const std::string& name) {
  auto it = snap.find(name);
  return it == snap.end() ? soak::Mail() : soak::Mail(it->second.mail);
}

// Why the index the library keeps differs from one built from scratch, or "" (under the writer
// lock, so that both see one image).
// With streamOnly (nothing else running) the fresh one is built with the index file moved aside.
std::string indexDifference(AuthBackend& db, const std::vector<std::string>& names, bool streamOnly = false) {
  AuthBackend::Guard guard(db, AuthBackend::Exclusive);
  RecordIndex& live = db.getIndex();
  live.refreshIfStale(db);
  RecordIndex fresh;
  const std::string indexFile = std::filesystem::canonical(db.getOptions()).string() + "-index";
  const bool aside = streamOnly && std::filesystem::exists(indexFile);
  if (aside) std::filesystem::rename(indexFile, indexFile + ".aside");
  fresh.build(db);
  if (aside) std::filesystem::rename(indexFile + ".aside", indexFile);
  for (int type = UserData; type <= ServiceData; ++type) {
    std::vector<uuid> a, b;
    live.listByType(type, a);
    fresh.listByType(type, b);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return "the kept index lists " + std::to_string(a.size()) + " entities of kind " + std::to_string(type) +
                       ", a fresh one " + std::to_string(b.size());
    for (const uuid& id : a)
      if (live.findOffset(id, type) != fresh.findOffset(id, type))
        return std::string("entity ") + id.c_str() + ": the kept index places it at " +
               std::to_string(live.findOffset(id, type)) + ", a fresh one at " + std::to_string(fresh.findOffset(id, type));
  }
  for (const std::string& name : names) {
    uuid a, b;
    bool inLive = live.findByName(UserData, "username", name, a), inFresh = fresh.findByName(UserData, "username", name, b);
    if (inLive != inFresh || a != b) return "user " + name + ": the kept index and a fresh one disagree on its name";
  }
  return "";
}

// Whether the image file's record stream runs whole to its end (the reading rule).
std::string streamFault(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 280) return "the image is shorter than its header";
  int32_t marker = 0;
  std::memcpy(&marker, bytes.data(), 4);
  if (marker != 254) return "the image header has no marker";
  uint64_t p = 280;
  while (p + 312 <= bytes.size()) {
    uint64_t size = 0;
    std::memcpy(&size, bytes.data() + p + 288, 8);
    if (size > bytes.size() - p - 312) return "the record at " + std::to_string(p) + " runs past the end";
    p += 312 + size;
  }
  if (p != bytes.size()) return std::to_string(bytes.size() - p) + " bytes after the last whole record";
  return "";
}

// ---- Lanes ----

std::string valueFor(uint64_t seq, std::mt19937_64& rng) {
  // Values of varied length, so that edits move records and compaction has something to do.
  return "v" + std::to_string(seq) + "-" + std::string(std::uniform_int_distribution<int>(0, 300)(rng), 'x');
}

enum class Op { Create, Edit, Delete, Import, Compact, IndexCheck };

Op pickOp(std::mt19937_64& rng, bool anyLive) {
  static const Op table[] = {Op::Create, Op::Create, Op::Create, Op::Edit,   Op::Edit,   Op::Edit,  Op::Edit,
                             Op::Delete, Op::Delete, Op::Import, Op::Compact, Op::IndexCheck};
  Op op = table[std::uniform_int_distribution<size_t>(0, std::size(table) - 1)(rng)];
  if (!anyLive && (op == Op::Edit || op == Op::Delete)) op = Op::Create;
  return op;
}

std::string pickLive(const soak::LaneModel& model, std::mt19937_64& rng) {
  std::vector<std::string> live;
  for (const auto& [name, u] : model.users)
    if (u.mail) live.push_back(name);
  return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)];
}

bool anyLive(const soak::LaneModel& model) {
  for (const auto& [name, u] : model.users)
    if (u.mail) return true;
  return false;
}

json_object* importDocument(const std::vector<std::pair<std::string, std::string>>& users,
                            const std::vector<std::string>& mails) {
  json_object* root = json_object_new_object();
  json_object* records = json_object_new_array();
  auto add = [&](const std::string& id, const char* field, const std::string& value) {
    json_object* r = json_object_new_object();
    std::vector<unsigned char> bytes(value.begin(), value.end());
    bytes.push_back(0);
    json_object_object_add(r, "ruid", json_object_new_string(id.c_str()));
    json_object_object_add(r, "type", json_object_new_int(UserData));
    json_object_object_add(r, "storage", json_object_new_int(TextStorage));
    json_object_object_add(r, "fieldname", json_object_new_string(field));
    json_object_object_add(r, "datasize", json_object_new_int64(static_cast<int64_t>(bytes.size())));
    json_object_object_add(r, "data", json_object_new_string(halvix::base64::encode(bytes).c_str()));
    json_object_array_add(records, r);
  };
  for (size_t i = 0; i < users.size(); ++i) {
    add(users[i].second, "username", users[i].first);
    add(users[i].second, "mail", mails[i]);
  }
  json_object_object_add(root, "version", json_object_new_int(1));
  json_object_object_add(root, "records", records);
  return root;
}

// Settles every user whose operation was not acknowledged by looking at the image.
void observePending(AuthBackend& db, soak::LaneModel& model, soak::LogWriter& log) {
  const std::vector<std::string> pending = model.pendingUsers();
  if (pending.empty()) return;
  const auto snap = snapshot(db);
  for (const std::string& name : pending) {
    auto it = snap.find(name);
    const std::string line = "O " + name + " " + (it == snap.end() ? "- -" : it->second.id + " " + it->second.mail);
    log.line(line);
    model.apply(line);
  }
}

// One operation of a lane: the B lines, the call, and the A line when it returned success.
struct Step {
  uint64_t seq;
  Op op;
  std::vector<std::string> lines;                            // B lines
  std::vector<std::pair<std::string, std::string>> created;  // name, id
  std::vector<std::string> mails;
  std::string target, targetId, mail;  // edit and delete
};

// With commandIds, a created user's id is the command's own: the log learns it by observation.
Step planStep(soak::LaneModel& model, const std::string& lane, std::mt19937_64& rng, bool commandIds = false) {
  Step s;
  s.seq = model.nextSeq;
  s.op = pickOp(rng, anyLive(model));
  const std::string seq = std::to_string(s.seq);
  auto newUser = [&](const std::string& name) {
    uuid id;
    id.generate();
    s.created.push_back({name, id.c_str()});
    s.mails.push_back(valueFor(s.seq, rng));
  };
  switch (s.op) {
    case Op::Create:
      newUser(lane + "-" + seq);
      s.lines.push_back("B " + seq + " create " + s.created[0].first + " " + (commandIds ? "-" : s.created[0].second) +
                        " " + s.mails[0]);
      break;
    case Op::Import:
      newUser(lane + "-" + seq + "a");
      newUser(lane + "-" + seq + "b");
      for (size_t i = 0; i < 2; ++i)
        s.lines.push_back("B " + seq + " import " + s.created[i].first + " " + s.created[i].second + " " + s.mails[i]);
      break;
    case Op::Edit:
    case Op::Delete:
      s.target = pickLive(model, rng);
      s.targetId = model.users[s.target].id;
      s.mail = s.op == Op::Edit ? valueFor(s.seq, rng) : "-";
      s.lines.push_back("B " + seq + (s.op == Op::Edit ? " edit " : " delete ") + s.target + " " + s.targetId + " " + s.mail);
      break;
    case Op::Compact:
      s.lines.push_back("B " + seq + " compact - - -");
      break;
    case Op::IndexCheck:
      break;
  }
  return s;
}

void record(soak::LaneModel& model, soak::LogWriter& log, const std::string& line) {
  log.line(line);
  model.apply(line);
}

// Why what a reader outside any section finds for some of the lane's own users (which only
// this lane changes) is not what the lane was told, or "": it reads beside the commits of the
// other lanes, through an index that follows them.
std::string readerDifference(AuthBackend& db, const soak::LaneModel& model, std::mt19937_64& rng) {
  std::vector<const std::pair<const std::string, soak::UserModel>*> users;
  for (const auto& entry : model.users) users.push_back(&entry);
  std::shuffle(users.begin(), users.end(), rng);
  if (users.size() > 10) users.resize(10);
  for (const auto* entry : users) {
    const auto& [name, u] = *entry;
    soak::Mail actual;
    std::string id = "-";
    // A read that meets a compaction of another process fails as storage and is made again, as
    // a login does.
    for (int attempt = 1;; ++attempt) {
      try {
        AuthBackend::Guard guard(db, AuthBackend::Shared);
        uuid found;
        RecordIndex& index = db.getIndex();
        index.refreshIfStale(db);
        actual.reset();
        id = "-";
        if (index.findByName(UserData, "username", name, found)) {
          class ostrel::UserData data(found);
          size_t pos = 0;
          User::info(db, data, pos);
          actual = soak::Mail(data.getMail());
          id = found.c_str();
        }
        break;
      } catch (const StorageError&) {
        if (attempt == 5) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
      }
    }
    if (!u.allows(actual) || (!u.pending && u.id != "-" && actual != soak::Mail() && id != u.id))
      return "a reader finds user " + name + " with " + soak::mailText(actual) + ", expected " + u.allowedText();
  }
  return "";
}

// A library writer: runs until it is killed; exits 3 when a check fails.
int libraryLane(const Options& o) {
  soak::LogWriter log(o.log);
  soak::LaneModel model = soak::replayLog(o.log);
  std::mt19937_64 rng(o.seed);
  AuthBackend db(0, o.db, kDomain);
  try {
    observePending(db, model, log);
    for (;;) {
      if (o.indexFile) {
        // Pauses leave the writer lock free at times: an index file is only published then.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 6)(rng)));
        const std::string why = readerDifference(db, model, rng);
        if (!why.empty()) {
          record(model, log, "X " + why);
          return 3;
        }
      }
      Step s = planStep(model, o.lane, rng);
      if (s.op == Op::IndexCheck) {
        std::vector<std::string> names;
        for (const auto& [name, u] : model.users) names.push_back(name);
        std::string why = indexDifference(db, names);
        if (!why.empty()) {
          record(model, log, "X " + why);
          return 3;
        }
        continue;
      }
      for (const std::string& line : s.lines) record(model, log, line);
      size_t pos = 0;
      switch (s.op) {
        case Op::Create: {
          class ostrel::UserData u{uuid(s.created[0].second)};
          u.setUserName(s.created[0].first);
          u.setMail(s.mails[0]);
          User::create(db, &u);
          break;
        }
        case Op::Import: {
          json_object* doc = importDocument(s.created, s.mails);
          Import::fromJson(db, doc);
          json_object_put(doc);
          break;
        }
        case Op::Edit: {
          class ostrel::UserData u{uuid(s.targetId)};
          u.setMail(s.mail);
          User::edit(db, u, pos);
          break;
        }
        case Op::Delete:
          User::remove(db, uuid(s.targetId));
          break;
        case Op::Compact:
          vacuumRecords(db);
          break;
        case Op::IndexCheck:
          break;
      }
      record(model, log, "A " + std::to_string(s.seq));
    }
  } catch (const std::exception& e) {
    record(model, log, std::string("X library call failed: ") + e.what());
    return 3;
  }
}

volatile sig_atomic_t g_stop = 0;
void onTerm(int) { g_stop = 1; }

// Runs `ostrel --db DB args` with input on standard input; kills it after killAfter (when set).
// Returns the exit status, or -1 when it was killed.
int runOstrel(const Options& o, const std::vector<std::string>& args, std::optional<Clock::duration> killAfter) {
  std::vector<std::string> all{"ostrel", "--db", o.db};
  all.insert(all.end(), args.begin(), args.end());
  const int null = ::open("/dev/null", O_RDWR);
  const pid_t pid = reliability::startChild(o.ostrel, all, null, null, 2);
  ::close(null);
  const Clock::time_point killAt = killAfter ? Clock::now() + *killAfter : Clock::time_point::max();
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (Clock::now() >= killAt || g_stop) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The lane of `ostrel` commands: runs until SIGTERM; exits 3 when a command fails on its own.
int commandLane(const Options& o) {
  ::signal(SIGTERM, onTerm);
  soak::LogWriter log(o.log);
  soak::LaneModel model = soak::replayLog(o.log);
  std::mt19937_64 rng(o.seed);
  AuthBackend db(0, o.db, kDomain);
  const std::string docPath = o.log + ".import.json";
  try {
    observePending(db, model, log);
    while (!g_stop) {
      Step s = planStep(model, o.lane, rng, true);
      std::vector<std::string> args;
      switch (s.op) {
        case Op::Create:
          args = {"user", "add", s.created[0].first, "--mail", s.mails[0], "--no-password"};
          break;
        case Op::Import: {
          json_object* doc = importDocument(s.created, s.mails);
          std::ofstream(docPath, std::ios::trunc) << json_object_to_json_string(doc);
          json_object_put(doc);
          args = {"import", docPath};
          break;
        }
        case Op::Edit:
          args = {"user", "edit", s.target, "--mail", s.mail};
          break;
        case Op::Delete:
          args = {"user", "rm", s.target};
          break;
        case Op::Compact:
          args = {"vacuum"};
          break;
        case Op::IndexCheck:
          continue;
      }
      for (const std::string& line : s.lines) record(model, log, line);
      std::optional<Clock::duration> killAfter;
      if (std::uniform_int_distribution<int>(0, 2)(rng) == 0)
        killAfter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(rng));
      int status = runOstrel(o, args, killAfter);
      if (status == 0) {
        record(model, log, "A " + std::to_string(s.seq));
        continue;
      }
      if (status != -1) {
        record(model, log, "X ostrel " + args[0] + " " + (args.size() > 1 ? args[1] : "") + " exited with " +
                               std::to_string(status));
        return 3;
      }
      record(model, log, "K");
      observePending(db, model, log);
    }
  } catch (const std::exception& e) {
    record(model, log, std::string("X ") + e.what());
    return 3;
  }
  return 0;
}

// ---- The run ----

struct Lane {
  std::string name;
  bool command;
  pid_t pid = 0;
  int incarnation = 0;
};

pid_t startLane(const Options& o, Lane& lane) {
  const std::string log = o.dir + "/" + lane.name + ".log", err = o.dir + "/" + lane.name + ".err";
  const uint64_t seed = o.seed * 1000003 + std::hash<std::string>()(lane.name) + static_cast<uint64_t>(lane.incarnation++) * 7919;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);  // deletions print value sizes
    ::dup2(errFd, 2);
    Options child = o;
    child.log = log;
    child.lane = lane.name;
    child.seed = seed;
    int status = 4;
    try {
      status = lane.command ? commandLane(child) : libraryLane(child);
    } catch (const std::exception& e) {
      std::cerr << "lane " << lane.name << ": " << e.what() << std::endl;
    }
    _exit(status);
  }
  lane.pid = pid;
  return pid;
}

int run(Options o) {
  std::filesystem::create_directories(o.dir);
  o.db = o.dir + "/soak.db";
  for (const char* suffix : {"", ".lock", "-journal", "-index"}) std::filesystem::remove(o.db + suffix);
  std::vector<std::filesystem::path> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(o.dir))
    if (entry.path().extension() == ".log" || entry.path().extension() == ".err") leftovers.push_back(entry.path());
  for (const auto& path : leftovers) std::filesystem::remove(path);
  { AuthBackend create(0, o.db, kDomain); }
  std::cout << "kill9_soak: seed " << o.seed << ", " << o.seconds << " s, " << o.writers << " library writers"
            << (o.ostrel.empty() ? "" : " and one ostrel lane") << (o.indexFile ? ", beside the index file" : "")
            << ", in " << o.dir << std::endl;

  std::vector<Lane> lanes;
  for (int i = 0; i < o.writers; ++i) lanes.push_back({"w" + std::to_string(i), false});
  if (!o.ostrel.empty()) lanes.push_back({"c", true});
  for (Lane& lane : lanes) startLane(o, lane);

  std::mt19937_64 rng(o.seed);
  uint64_t kills = 0;
  std::string failure;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
  while (Clock::now() < end && failure.empty()) {
    const auto nextKill = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng));
    while (Clock::now() < std::min(nextKill, end) && failure.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (Lane& lane : lanes) {
        int status = 0;
        if (lane.pid > 0 && ::waitpid(lane.pid, &status, WNOHANG) == lane.pid) {
          lane.pid = 0;
          failure = "lane " + lane.name + " ended on its own (status " + std::to_string(status) + ")";
        }
      }
    }
    if (!failure.empty() || Clock::now() >= end || o.writers == 0) continue;
    Lane& victim = lanes[std::uniform_int_distribution<size_t>(0, static_cast<size_t>(o.writers) - 1)(rng)];
    ::kill(victim.pid, SIGKILL);
    ::waitpid(victim.pid, nullptr, 0);
    ++kills;
    startLane(o, victim);
  }
  // The library writers die as they lived; the command lane kills its command and stops.
  for (Lane& lane : lanes) {
    if (lane.pid <= 0) continue;
    ::kill(lane.pid, lane.command ? SIGTERM : SIGKILL);
    ::waitpid(lane.pid, nullptr, 0);
    if (!lane.command) ++kills;
  }

  // ---- The check ----
  uint64_t acknowledged = 0, settled = 0, lost = 0, unexpected = 0;
  std::vector<std::string> problems;
  if (!failure.empty()) problems.push_back(failure);
  std::map<std::string, soak::LaneModel> models;
  for (const Lane& lane : lanes) {
    soak::LaneModel m = soak::replayLog(o.dir + "/" + lane.name + ".log");
    acknowledged += m.acknowledged;
    settled += m.settled;
    kills += m.kills;
    lost += m.violations.size();
    for (const std::string& v : m.violations) problems.push_back("lane " + lane.name + ": " + v);
    if (!m.failure.empty()) problems.push_back("lane " + lane.name + ": " + m.failure);
    models[lane.name] = std::move(m);
  }
  uint64_t inFlight = 0;
  try {
    AuthBackend db(0, o.db, kDomain);
    const auto snap = snapshot(db);
    std::set<std::string> known;
    std::vector<std::string> names;
    for (const auto& [laneName, m] : models)
      for (const auto& [name, u] : m.users) {
        known.insert(name);
        names.push_back(name);
        if (u.pending) ++inFlight;
        const soak::Mail actual = mailIn(snap, name);
        if (!u.allows(actual)) {
          ++lost;
          problems.push_back(name + ": the image holds " + soak::mailText(actual) + ", expected " + u.allowedText());
        }
      }
    for (const auto& [name, s] : snap)
      if (known.count(name) == 0) {
        ++unexpected;
        problems.push_back("user " + name + " is in the image but no writer ever made it");
      }
    std::string why = streamFault(o.db);
    if (!why.empty()) problems.push_back("the image is not sound: " + why);
    if (!o.ostrel.empty()) {
      Options checker = o;
      if (runOstrel(checker, {"check"}, std::nullopt) != 0) problems.push_back("ostrel check finds the image not sound");
    }
    why = indexDifference(db, names);
    if (!why.empty()) problems.push_back("after the run: " + why);
    why = indexDifference(db, names, true);
    if (!why.empty()) problems.push_back("after the run, beside an index of the stream alone: " + why);
    vacuumRecords(db);
    why = indexDifference(db, names);
    if (!why.empty()) problems.push_back("after a compaction: " + why);
    if (snapshot(db) != snap) problems.push_back("a compaction changed what the image holds");
  } catch (const std::exception& e) {
    problems.push_back(std::string("the final image cannot be read: ") + e.what());
  }

  for (const std::string& p : problems) std::cout << "kill9_soak: FAULT: " << p << "\n";
  std::cout << "kill9_soak: seed=" << o.seed << " seconds=" << o.seconds << " kills=" << kills
            << " acknowledged=" << acknowledged << " in_flight_settled=" << settled + inFlight << " lost=" << lost
            << " unexpected=" << unexpected << " faults=" << problems.size() << std::endl;
  return problems.empty() ? 0 : 1;
}

int usage() {
  std::cerr << "usage: kill9_soak run --dir DIR [--seconds S] [--seed N] [--writers W] [--ostrel PATH] [--index-file 1]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "run") return usage();
  Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--dir") o.dir = value;
    else if (key == "--seconds") o.seconds = std::stod(value);
    else if (key == "--seed") o.seed = std::stoull(value);
    else if (key == "--writers") o.writers = std::stoi(value);
    else if (key == "--ostrel") o.ostrel = value;
    else if (key == "--index-file") o.indexFile = value == "1";
    else return usage();
  }
  if (o.dir.empty() || (argc % 2) != 0) return usage();
  if (o.indexFile) RecordIndex::setPersistThreshold(0);  // the lanes are forked: they inherit it
  return run(o);
}
