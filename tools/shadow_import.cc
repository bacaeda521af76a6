/*
 * Turns the texts of a passwd and a shadow file into SystemUsers. The shadow file is first read
 * into a map from name to stored value, then each passwd line is split on colons and either
 * skipped with a reason or made a user. The checks run in a fixed order (comment, NIS, shape,
 * minUid, overflow uid, duplicate name, checkName), so an entry gets the reason of the first check
 * it fails. A password field of "x" is replaced by the shadow value before the empty-or-locked
 * test, and a missing shadow entry gives a user without a password rather than a skip.
 */
#include "shadow_import.h"

#include <cctype>
#include <exception>
#include <map>
#include <set>

namespace ostrel::cli {

namespace {

// The uid the kernel gives to ids it cannot map: "nobody", never a person.
constexpr uint32_t kOverflowUid = 65534;

// Keeps empty fields and yields one more field than there are colons: "a::b" gives "a", "", "b",
// and an empty line gives one empty field.
std::vector<std::string> splitColons(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

// A final newline adds no empty line, because the loop stops once start reaches the size: "a\nb\n"
// gives two lines. A trailing CR is dropped, so CRLF files read the same.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// At most ten digits are taken, so value cannot overflow 64 bits; "4294967296" has ten digits but
// is refused by the UINT32_MAX test. Signs, spaces and an empty field are refused.
bool parseUid(const std::string& text, uint32_t& uid) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  uid = static_cast<uint32_t>(value);
  return true;
}

// Only spaces are trimmed, not tabs; begin is npos only for an empty or all-space text.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(' '), end = text.find_last_not_of(' ');
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// First and last name from the GECOS field: its first comma-separated part, the last word
// being the last name.
void splitRealName(const std::string& gecos, std::string& first, std::string& last) {
  // A find of npos takes the whole field. "Ada King, Room 1" gives first "Ada" and last "King"; a
  // single word gives a first name only.
  std::string name = trim(gecos.substr(0, gecos.find(',')));
  size_t space = name.rfind(' ');
  if (space == std::string::npos) {
    first = name;
    return;
  }
  first = trim(name.substr(0, space));
  last = name.substr(space + 1);
}

// Tabs and DEL count as controls too.
bool isControl(const std::string& text) {
  for (char c : text)
    if (std::iscntrl(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace

SystemUsers readSystemUsers(const std::string& passwdText, const std::string& shadowText, uint32_t minUid,
                            const std::function<void(const std::string&)>& checkName) {
  // Only the name and the second field are used. Lines with fewer fields or no name are dropped
  // without a reason, since the shadow file is only looked up by name.
  std::map<std::string, std::string> shadow;
  for (const std::string& line : splitLines(shadowText)) {
    std::vector<std::string> fields = splitColons(line);
    if (fields.size() >= 2 && !fields[0].empty()) shadow.emplace(fields[0], fields[1]);  // the first entry wins
  }

  SystemUsers result;
  std::set<std::string> seen;
  std::vector<std::string> lines = splitLines(passwdText);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = splitColons(line);
    // Counted from 1 over all lines, blank and comment lines included, so it matches the line in
    // the file.
    const std::string lineName = "line " + std::to_string(n + 1);
    // This is tested before the shape, so a NIS line with seven fields is still reported as NIS.
    if (line[0] == '+' || line[0] == '-') {
      result.skipped.push_back({lineName, "a NIS entry, not a user"});
      continue;
    }
    SystemUser user;
    // isControl looks at the whole line, so a tab or escape in any field, not only the name,
    // refuses the entry.
    if (fields.size() != 7 || fields[0].empty() || !parseUid(fields[2], user.uid) || isControl(line)) {
      result.skipped.push_back({lineName, "not a passwd entry (name:password:uid:gid:gecos:home:shell)"});
      continue;
    }
    user.name = fields[0];
    if (user.uid < minUid) {
      result.skipped.push_back(
          {user.name, "uid " + std::to_string(user.uid) + " is below --min-uid " + std::to_string(minUid)});
      continue;
    }
    if (user.uid == kOverflowUid) {
      result.skipped.push_back({user.name, "uid 65534 is the overflow id (nobody), not a person"});
      continue;
    }
    // seen is filled only after the uid checks pass, so a name listed first below minUid and again
    // above it is taken from the later line.
    if (!seen.insert(user.name).second) {
      result.skipped.push_back({user.name, "listed twice in the passwd file; the first entry was taken"});
      continue;
    }
    // The name is already in seen here, so a refused name listed twice is reported with
    // checkName's reason and then as listed twice.
    try {
      checkName(user.name);
    } catch (const std::exception& e) {
      result.skipped.push_back({user.name, e.what()});
      continue;
    }
    splitRealName(fields[4], user.firstName, user.lastName);

    std::string stored = fields[1];
    // Only an exact "x" redirects to the shadow file; any other value, such as a hash kept in
    // passwd itself, is used as it stands.
    if (stored == "x") {
      auto entry = shadow.find(user.name);
      if (entry == shadow.end()) {
        user.withoutPassword = "no entry in the shadow file";
        result.users.push_back(std::move(user));
        continue;
      }
      stored = entry->second;
    }
    // Both the empty and the locked case leave stored empty, so an empty string never becomes a
    // user's hash.
    if (stored.empty())
      user.withoutPassword = "empty password field";
    else if (stored[0] == '!' || stored[0] == '*')
      user.withoutPassword = "locked";
    else
      user.stored = stored;
    result.users.push_back(std::move(user));
  }
  return result;
}

}  // namespace ostrel::cli
