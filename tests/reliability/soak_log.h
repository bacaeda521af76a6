#pragma once
// The acknowledged-operations log of the kill -9 soak, and the model of the users it describes.
//
// Each lane (one writer) owns the users whose names begin with the lane's name and keeps one log
// file of text lines, each written with one write() and made durable (fdatasync) before the
// lane's next step, so a kill leaves whole lines (a last line without its line end is ignored):
//
//   B seq op name id value   before the library call or the command: one line per user the
//                            operation touches ("-" for no user, id or value); value is the
//                            user's mail after the operation, "-" for a removed user
//   A seq                    after the call returned success: operation seq is acknowledged
//   O name id value          a user whose operation was not acknowledged, as the image holds it
//                            once its writer is gone (observed before the user is touched again)
//   K                        one of the lane's commands was killed
//   X reason                 a check inside the writer failed
//
// Replaying the log gives, for every user, the last acknowledged state and, when an operation
// on it was begun and never acknowledged, the state that operation would leave: the image must
// hold one of the two.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace soak {

// A user's mail, or nullopt for a user the image must not hold.
using Mail = std::optional<std::string>;

inline std::string mailText(const Mail& m) { return m ? *m : "-"; }
inline Mail mailOf(const std::string& text) { return text == "-" ? Mail() : Mail(text); }

struct UserModel {
  std::string id = "-";  // "-" while unknown (a user the command created)
  Mail mail;             // last acknowledged
  bool pending = false;  // an operation on the user was begun and not acknowledged
  uint64_t pendingSeq = 0;
  Mail pendingMail;
  std::string pendingId = "-";

  bool allows(const Mail& m) const { return m == mail || (pending && m == pendingMail); }
  std::string allowedText() const { return mailText(mail) + (pending ? " or (in flight) " + mailText(pendingMail) : ""); }
};

struct LaneModel {
  std::map<std::string, UserModel> users;
  uint64_t nextSeq = 1;
  uint64_t acknowledged = 0;  // operations
  uint64_t settled = 0;       // users whose unacknowledged operation was observed
  uint64_t kills = 0;         // K lines
  std::vector<std::string> violations;
  std::string failure;  // the X line, if any

  void apply(const std::string& line) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "B") {
      uint64_t seq = 0;
      std::string op, name, id, value;
      in >> seq >> op >> name >> id >> value;
      if (seq >= nextSeq) nextSeq = seq + 1;
      if (name == "-") return;  // compaction: no user
      UserModel& u = users[name];
      u.pending = true;
      u.pendingSeq = seq;
      u.pendingMail = mailOf(value);
      u.pendingId = id;
    } else if (tag == "A") {
      uint64_t seq = 0;
      in >> seq;
      ++acknowledged;
      for (auto& [name, u] : users) {
        if (!u.pending || u.pendingSeq != seq) continue;
        u.mail = u.pendingMail;
        if (u.pendingId != "-") u.id = u.pendingId;
        u.pending = false;
      }
    } else if (tag == "O") {
      std::string name, id, value;
      in >> name >> id >> value;
      UserModel& u = users[name];
      const Mail seen = mailOf(value);
      if (!u.allows(seen))
        violations.push_back(name + ": observed " + value + " after a kill, expected " + u.allowedText());
      u.mail = seen;
      if (id != "-") u.id = id;
      u.pending = false;
      ++settled;
    } else if (tag == "K") {
      ++kills;
    } else if (tag == "X") {
      std::getline(in, failure);
      if (failure.empty()) failure = "(no reason)";
    }
  }

  std::vector<std::string> pendingUsers() const {
    std::vector<std::string> out;
    for (const auto& [name, u] : users)
      if (u.pending) out.push_back(name);
    return out;
  }
};

// Replays the whole lines of the log at path (a missing log is empty).
inline LaneModel replayLog(const std::string& path) {
  LaneModel model;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    model.apply(text.substr(start, nl - start));
  return model;
}

// The log of one lane, opened for appending.
class LogWriter {
 public:
  explicit LogWriter(const std::string& path) : _fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    if (_fd < 0) throw std::runtime_error("cannot open the log " + path);
  }
  ~LogWriter() { ::close(_fd); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends one line and makes it durable before returning.
  void line(const std::string& text) {
    const std::string whole = text + "\n";
    if (::write(_fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size()) || ::fdatasync(_fd) != 0)
      throw std::runtime_error("cannot write the log");
  }

 private:
  int _fd;
};

}  // namespace soak
