/*
 * Turns command results held as json-c objects into output. Small helpers build objects and arrays
 * and hand ownership of each added value to its container; jsonText serializes for --json, and
 * printForPeople lays the same tree out as text. For people, a result that is not an object is
 * printed on one line through inlineText, and an array whose first element is an object becomes a
 * Table. An object is printed as aligned label lines for its other members, followed by one table
 * for each member that is an array of objects. Column widths come from displayWidth, which counts
 * UTF-8 characters rather than bytes. Listing collects rows with a sort key and emits them sorted
 * through emit().
 */
#include "output.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "cli.h"

namespace ostrel::cli {

Json jsonObject() { return Json(json_object_new_object()); }
Json jsonArray() { return Json(json_object_new_array()); }

void put(json_object* obj, const char* key, const std::string& value) {
  // The length-taking constructor keeps any bytes after an embedded NUL; the size is narrowed to
  // int.
  json_object_object_add(obj, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}
void put(json_object* obj, const char* key, const char* value) { put(obj, key, std::string(value)); }
void put(json_object* obj, const char* key, int64_t value) {
  json_object_object_add(obj, key, json_object_new_int64(value));
}
void put(json_object* obj, const char* key, bool value) {
  json_object_object_add(obj, key, json_object_new_boolean(value));
}
// release() passes this reference to the container, which then owns the value.
void put(json_object* obj, const char* key, Json value) { json_object_object_add(obj, key, value.release()); }
void push(json_object* array, Json value) { json_object_array_add(array, value.release()); }
void push(json_object* array, const std::string& value) {
  json_object_array_add(array, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

Json sortedArray(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  Json array = jsonArray();
  for (const std::string& text : texts) push(array.get(), text);
  return array;
}

std::string jsonText(json_object* obj, bool pretty) {
  // Slashes are written as they are rather than as \/, and the text ends with a line end so it can
  // be printed directly.
  int flags = JSON_C_TO_STRING_NOSLASHESCAPE | (pretty ? JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED
                                                      : JSON_C_TO_STRING_PLAIN);
  return std::string(json_object_to_json_string_ext(obj, flags)) + "\n";
}

namespace {

// Columns a text takes on a terminal: one per UTF-8 character.
size_t displayWidth(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Never shortens: a cell wider than width is printed whole.
void pad(std::ostream& out, const std::string& cell, size_t width) {
  out << cell;
  for (size_t w = displayWidth(cell); w < width; ++w) out << ' ';
}

std::string label(const char* key) {
  std::string text(key);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// "last_login" becomes the heading "LAST LOGIN", while label alone gives "last login".
std::string heading(const char* key) {
  std::string text = label(key);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Judged by the first element only; an empty array does not count.
bool isObjectArray(json_object* value) {
  return json_object_is_type(value, json_type_array) && json_object_array_length(value) > 0 &&
         json_object_is_type(json_object_array_get_idx(value, 0), json_type_object);
}

// One value on one line: scalars as text, lists joined by commas, flat objects as "key value".
std::string inlineText(json_object* value) {
  // Nested arrays and objects are flattened recursively. Numbers fall to the default case and
  // print as json-c's text for them.
  switch (json_object_get_type(value)) {
    case json_type_null:
      return "-";
    case json_type_string:
      return printable(std::string_view(json_object_get_string(value),
                                        static_cast<size_t>(json_object_get_string_len(value))));
    case json_type_boolean:
      return json_object_get_boolean(value) ? "true" : "false";
    case json_type_array: {
      size_t n = json_object_array_length(value);
      if (n == 0) return "none";
      std::string text;
      for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + inlineText(json_object_array_get_idx(value, i));
      return text;
    }
    case json_type_object: {
      std::string text;
      json_object_object_foreach(value, key, member) {
        text += (text.empty() ? "" : ", ") + label(key) + " " + inlineText(member);
      }
      return text.empty() ? "none" : text;
    }
    default:
      return json_object_get_string(value);
  }
}

// The columns are the first element's keys in its order. A later row missing one of them shows
// "-", and keys that only later rows have are not shown. The table is printed to a string so that
// each line can take the indent.
void printObjectArray(std::ostream& out, json_object* array, const std::string& indent) {
  std::vector<std::string> headings;
  json_object_object_foreach(json_object_array_get_idx(array, 0), key, unused) {
    (void)unused;
    headings.push_back(key);
  }
  std::vector<std::string> titles;
  for (const std::string& key : headings) titles.push_back(heading(key.c_str()));
  Table table(titles);
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object* row = json_object_array_get_idx(array, i);
    std::vector<std::string> cells;
    for (const std::string& key : headings) {
      json_object* cell = nullptr;
      cells.push_back(json_object_object_get_ex(row, key.c_str(), &cell) ? inlineText(cell) : "-");
    }
    table.add(std::move(cells));
  }
  std::ostringstream text;
  table.print(text);
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) out << indent << line << "\n";
}

}  // namespace

// Widths cover the headings and every row. The last cell of a line is not padded, so lines carry
// no trailing spaces. Headings NAME and ID over a row alice, 7 give a first column 5 wide,
// followed by two spaces.
void Table::print(std::ostream& out) const {
  std::vector<size_t> widths;
  auto measure = [&widths](const std::vector<std::string>& cells) {
    if (widths.size() < cells.size()) widths.resize(cells.size(), 0);
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], displayWidth(cells[i]));
  };
  measure(_headings);
  for (const auto& row : _rows) measure(row);
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i + 1 < cells.size()) {
        pad(out, cells[i], widths[i]);
        out << "  ";
      } else {
        out << cells[i];
      }
    }
    out << "\n";
  };
  line(_headings);
  for (const auto& row : _rows) line(row);
}

void printForPeople(std::ostream& out, json_object* result) {
  if (isObjectArray(result)) {
    printObjectArray(out, result, "");
    return;
  }
  if (!json_object_is_type(result, json_type_object)) {
    out << inlineText(result) << "\n";
    return;
  }
  // width is the longest non-table label plus its colon. For name and last_login it is 11, so
  // "name:" is padded to 11 columns before the value.
  size_t width = 0;
  json_object_object_foreach(result, key, value) {
    if (!isObjectArray(value)) width = std::max(width, displayWidth(label(key)) + 1);
  }
  json_object_object_foreach(result, key2, value2) {
    if (isObjectArray(value2)) continue;
    std::string text = inlineText(value2);
    // An empty value, such as an empty string, leaves only the label and its colon.
    if (text.empty()) {
      out << label(key2) << ":\n";
    } else {
      pad(out, label(key2) + ":", width);
      out << " " << text << "\n";
    }
  }
  // Tables come last, each under its label and indented by two spaces.
  json_object_object_foreach(result, key3, value3) {
    if (!isObjectArray(value3)) continue;
    out << "\n" << label(key3) << ":\n";
    printObjectArray(out, value3, "  ");
  }
}

void emit(Context& ctx, json_object* result, const std::string& sentence) {
  // With --json the sentence is ignored and the full result is printed.
  if (ctx.json())
    ctx.out() << jsonText(result, true);
  else if (!sentence.empty())
    ctx.out() << sentence << "\n";
  else
    printForPeople(ctx.out(), result);
}

void Listing::emit(Context& ctx, const std::string& none) {
  // The sort is stable, so rows with equal keys keep the order they were added in. The rows are
  // moved into the array and then cleared, so the listing starts empty again.
  std::stable_sort(_rows.begin(), _rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json list = jsonArray();
  for (auto& row : _rows) push(list.get(), std::move(row.second));
  cli::emit(ctx, list.get(), _rows.empty() ? none : "");
  _rows.clear();
}

}  // namespace ostrel::cli
