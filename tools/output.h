#pragma once
// Results of commands. A command builds its result once, as a JSON object, and emit() prints it
// either as JSON (--json, for programs) or for people: scalar members as aligned "label: value"
// lines and arrays of objects as aligned tables. Text taken from a database is hostile, so the
// people's form shows it through printable() (text.h).

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace ostrel::cli {

class Context;

struct JsonPut {
  void operator()(json_object* obj) const { json_object_put(obj); }
};
// One reference to a json-c object.
using Json = std::unique_ptr<json_object, JsonPut>;

Json jsonObject();
Json jsonArray();
void put(json_object* obj, const char* key, const std::string& value);
void put(json_object* obj, const char* key, const char* value);
void put(json_object* obj, const char* key, int64_t value);
void put(json_object* obj, const char* key, bool value);
void put(json_object* obj, const char* key, Json value);  // null value: JSON null
void push(json_object* array, Json value);
void push(json_object* array, const std::string& value);
// The texts, sorted, as an array.
Json sortedArray(std::vector<std::string> texts);

// The document as text: pretty (two-space indent) or on one line, ending with a line end.
std::string jsonText(json_object* obj, bool pretty);

// Prints a result: JSON with --json; otherwise sentence when one is given, else the people's
// form of result.
void emit(Context& ctx, json_object* result, const std::string& sentence = "");

// The people's form of a result (see the file comment).
void printForPeople(std::ostream& out, json_object* result);

// The rows of a listing, emitted sorted by a key (the entity's name).
class Listing {
 public:
  void add(std::string key, Json row) { _rows.emplace_back(std::move(key), std::move(row)); }
  // Emits the rows as an array; people see none when there are no rows.
  void emit(Context& ctx, const std::string& none);

 private:
  std::vector<std::pair<std::string, Json>> _rows;
};

// Rows of cells printed under headings in columns padded to the widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> headings) : _headings(std::move(headings)) {}
  void add(std::vector<std::string> cells) { _rows.push_back(std::move(cells)); }
  void print(std::ostream& out) const;

 private:
  std::vector<std::string> _headings;
  std::vector<std::vector<std::string>> _rows;
};

}  // namespace ostrel::cli
