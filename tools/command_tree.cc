/*
 * Treats the CLI11 command tree as data for three outputs that stay in step with the commands.
 * commandWordProblem walks the arguments down the tree, stepping over option words and the values
 * they take, and returns a message when a word is not a command or a needed command is missing.
 * completionScript uses walk to visit every command path and emits one bash or zsh case arm per
 * path, listing that node's command words and its options along with those of its parents.
 * manualPage uses the same walk to write roff, with one section per command.
 * addDocumentationCommands registers commands that build these from the whole app when they run.
 */
#include "command_tree.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <set>
#include <sstream>

#include "cli.h"

namespace ostrel::cli {

namespace {

// The commands below node, as declared.
std::vector<const CLI::App*> commandsOf(const CLI::App* node) {
  // The filter accepts every subcommand, so the result holds them all, in the order CLI11 keeps
  // them.
  return node->get_subcommands([](const CLI::App*) { return true; });
}

// Matches get_name exactly, with no prefix or case folding, and returns nullptr when no subcommand
// has that name.
const CLI::App* commandNamed(const CLI::App* node, const std::string& word) {
  for (const CLI::App* sub : commandsOf(node))
    if (sub->get_name() == word) return sub;
  return nullptr;
}

std::string commandList(const CLI::App* node) {
  std::string list;
  // Joins the names with ", ": for add, list and rm it gives "add, list, rm", and "" when there
  // are none.
  for (const CLI::App* sub : commandsOf(node)) list += (list.empty() ? "" : ", ") + sub->get_name();
  return list;
}

// "ostrel user add"
std::string pathOf(const CLI::App* node) {
  std::string path;
  // Climbs the parents and prepends each name: starting from rm under client under ostrel, it
  // builds "rm", then "client rm", then "ostrel client rm".
  for (; node != nullptr; node = node->get_parent()) path = node->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// The named options of node and of the commands above it (options fall through), each by its
// long name (or short one when it has none).
std::string optionName(const CLI::Option* opt);

// Walks from node up to the root, so a name defined at a nearer level hides the same name on a
// parent; seen keeps each name once.
std::vector<const CLI::Option*> optionsOf(const CLI::App* node) {
  std::vector<const CLI::Option*> options;
  std::set<std::string> seen;  // every level has its own --help
  for (const CLI::App* at = node; at != nullptr; at = at->get_parent())
    for (const CLI::Option* opt : at->get_options([](const CLI::Option* o) { return o->nonpositional(); }))
      if (seen.insert(optionName(opt)).second) options.push_back(opt);
  return options;
}

std::string optionName(const CLI::Option* opt) {
  // Prefers the first long name, so an option with both -d and --db is listed as "--db".
  if (!opt->get_lnames().empty()) return "--" + opt->get_lnames().front();
  if (!opt->get_snames().empty()) return "-" + opt->get_snames().front();
  return "";
}

// A flag expects zero items, so this is false for flags and true for options that need at least
// one value.
bool takesValue(const CLI::Option* opt) { return opt->get_items_expected_min() > 0; }

// Whether the option word of node (with its fall-through parents) is one whose value is the
// next word.
bool valueFollows(const CLI::App* node, const std::string& word) {
  // "--out=file" already carries its value, and a word without a leading "--" is never treated as
  // taking the next word.
  if (word.find('=') != std::string::npos || word.rfind("--", 0) != 0) return false;
  for (const CLI::Option* opt : optionsOf(node))
    if (optionName(opt) == word) return takesValue(opt);
  return false;
}

}  // namespace

// node starts at the root and moves down one level for each command word; option words leave it
// where it is.
std::string commandWordProblem(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* node = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words after "--" are positionals, so nothing after it is checked.
    if (word == "--") break;
    if (!word.empty() && word[0] == '-') {
      // Steps over the value, so in "--db x.db user list" the word x.db is not taken for a
      // command.
      if (valueFollows(node, word)) ++i;
      continue;
    }
    // A node with no subcommands takes the remaining words as its own positionals, so nothing more
    // is checked.
    if (commandsOf(node).empty()) return "";
    const CLI::App* sub = commandNamed(node, word);
    // E.g. "user lst" gives "unknown command 'lst' for ostrel user (commands: add, list, rm)".
    if (sub == nullptr)
      return "unknown command '" + word + "' for " + pathOf(node) + " (commands: " + commandList(node) + ")";
    node = sub;
  }
  // Reached only when the words run out; e.g. "client" alone, where the node sets
  // require_subcommand(1), gives "ostrel client needs a command: add, list, rm".
  if (commandsOf(node).empty() || node->get_require_subcommand_min() == 0) return "";
  return pathOf(node) + " needs a command: " + commandList(node);
}

namespace {

// Every command path of the tree with the node it names: "" for the top, "user add", ...
void walk(const CLI::App* node, const std::string& path,
          const std::function<void(const CLI::App*, const std::string&)>& visit) {
  // Visits in pre-order: the root with "" first, then "user", then "user add", so the paths come
  // out in declaration order.
  visit(node, path);
  for (const CLI::App* sub : commandsOf(node)) walk(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), visit);
}

std::string words(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& w : list) text += (text.empty() ? "" : " ") + w;
  return text;
}

// With withValueOnly set, keeps only options that take a value; otherwise keeps every fall-through
// option name.
std::vector<std::string> optionWords(const CLI::App* node, bool withValueOnly) {
  std::vector<std::string> list;
  for (const CLI::Option* opt : optionsOf(node))
    if (!withValueOnly || takesValue(opt)) list.push_back(optionName(opt));
  return list;
}

std::vector<std::string> commandWords(const CLI::App* node) {
  std::vector<std::string> list;
  for (const CLI::App* sub : commandsOf(node)) list.push_back(sub->get_name());
  return list;
}

// Every option of the tree that takes a value, as "--a|--b" for a shell case pattern.
std::string valueOptionPattern(const CLI::App& app) {
  // A std::set gathers the names from every node, which removes duplicates and sorts them.
  std::set<std::string> names;
  walk(&app, "", [&names](const CLI::App* node, const std::string&) {
    for (const std::string& name : optionWords(node, true)) names.insert(name);
  });
  std::string pattern;
  for (const std::string& name : names) pattern += (pattern.empty() ? "" : "|") + name;
  return pattern;
}

// The shell loop, the same in bash and zsh, that gathers the command words typed before the
// cursor into $path, stepping over option values.
void pathLoop(std::ostream& out, const CLI::App& app, const char* words, int first, const char* current) {
  // Bash's COMP_WORDS[0] and zsh's 1-based words[1] hold the command name, so callers pass 1 or 2
  // as first. The value-option pattern is built from the whole tree, not per level, so any such
  // option skips its next word anywhere in the line.
  out << "  for ((i = " << first << "; i < " << current << "; i++)); do\n"
      << "    w=${" << words << "[i]}\n"
      << "    case \"$w\" in\n"
      << "      " << valueOptionPattern(app) << ") ((i++)) ;;\n"
      << "      -*) ;;\n"
      << "      *) path=\"${path:+$path }$w\" ;;\n"
      << "    esac\n"
      << "  done\n";
}

std::string bash(const CLI::App& app) {
  std::ostringstream out;
  out << "# bash completion for " << app.get_name() << " (written by `" << app.get_name() << " completion bash`)\n"
      << "_" << app.get_name() << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path=\"\" i w\n";
  pathLoop(out, app, "COMP_WORDS", 1, "COMP_CWORD");
  // These three option names are fixed here, not read from the tree, and complete file names for
  // the word after them.
  out << "  case \"$prev\" in\n"
      << "    --db|--out|--avatar) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      << "  esac\n"
      << "  local commands=\"\" options=\"\"\n"
      << "  case \"$path\" in\n";
  // One arm per command path, matched against the exact $path that the loop built; the root's arm
  // is "".
  walk(&app, "", [&out](const CLI::App* node, const std::string& path) {
    out << "    \"" << path << "\") commands=\"" << words(commandWords(node)) << "\"; options=\""
        << words(optionWords(node, false)) << "\" ;;\n";
  });
  // A word starting with "-" offers options; otherwise command words when the path has any; at a
  // leaf, file names.
  out << "  esac\n"
      << "  if [[ \"$cur\" == -* ]]; then COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"));\n"
      << "  elif [[ -n \"$commands\" ]]; then COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"));\n"
      << "  else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
      << "}\n"
      << "complete -F _" << app.get_name() << " " << app.get_name() << "\n";
  return out.str();
}

// Each entry goes inside single quotes as 'name:description', so a quote becomes '\'' (close,
// escaped quote, reopen). A colon is backslash-escaped because _describe splits name from
// description at a colon, and brackets are escaped too.
std::string zshQuote(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else if (c == ':' || c == '[' || c == ']') out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

std::string zsh(const CLI::App& app) {
  std::ostringstream out;
  const std::string name = app.get_name();
  out << "#compdef " << name << "\n# zsh completion for " << name << " (written by `" << name
      << " completion zsh`)\n"
      << "_" << name << "() {\n"
      << "  local -a words_here; local i w path=\"\"\n";
  // In zsh, CURRENT is the index of the word being completed in the 1-based words array.
  pathLoop(out, app, "words", 2, "CURRENT");
  out << "  case \"$path\" in\n";
  walk(&app, "", [&out](const CLI::App* node, const std::string& path) {
    out << "    \"" << path << "\")\n      words_here=(";
    for (const CLI::App* sub : commandsOf(node))
      out << " '" << zshQuote(sub->get_name()) << ":" << zshQuote(sub->get_description()) << "'";
    for (const CLI::Option* opt : optionsOf(node))
      out << " '" << zshQuote(optionName(opt)) << ":" << zshQuote(opt->get_description()) << "'";
    out << " ) ;;\n";
  });
  // When _describe finds nothing to offer, the || falls back to _files.
  out << "  esac\n"
      << "  case \"${words[CURRENT-1]}\" in\n"
      << "    --db|--out|--avatar) _files; return ;;\n"
      << "  esac\n"
      << "  _describe -t commands '" << name << " words' words_here || _files\n"
      << "}\n"
      << "_" << name << " \"$@\"\n";
  return out.str();
}

// Text for roff: a leading dot or quote would be a request, and a backslash an escape.
std::string roff(const std::string& text) {
  std::string out;
  // A backslash becomes \e, which prints a backslash, and '-' becomes \-, so a name like --db
  // prints as real minus signs.
  for (char c : text) out += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
  // \& is zero-width and only keeps the text's first character from starting a request line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// E.g. "ostrel client rm" with its required positional client gives bold "ostrel client rm" and
// italic "client"; an optional positional is bracketed, and a node with subcommands ends in
// "command".
std::string usageOf(const CLI::App* node, const std::string& path) {
  std::string usage = "\\fB" + roff(path) + "\\fR";
  for (const CLI::Option* opt : node->get_options([](const CLI::Option* o) { return o->get_positional(); }))
    usage += opt->get_required() ? " \\fI" + roff(opt->get_name()) + "\\fR" : " [\\fI" + roff(opt->get_name()) + "\\fR]";
  if (!commandsOf(node).empty()) usage += " \\fIcommand\\fR";
  return usage;
}

// Lists only the node's own options, not its parents', so each option appears once in the page,
// under the level that defines it.
void optionItems(std::ostream& out, const CLI::App* node) {
  for (const CLI::Option* opt : node->get_options([](const CLI::Option*) { return true; })) {
    if (opt == node->get_help_ptr() || opt == node->get_help_all_ptr()) continue;
    // A positional is labeled by its name in italics, a named option by optionName in bold, plus
    // its type name when it takes a value.
    std::string label = opt->get_positional() ? "\\fI" + roff(opt->get_name()) + "\\fR" : "\\fB" + roff(optionName(opt)) + "\\fR";
    if (!opt->get_positional() && takesValue(opt)) label += " \\fI" + roff(opt->get_type_name()) + "\\fR";
    out << ".TP\n" << label << "\n" << roff(opt->get_description()) << "\n";
  }
}

}  // namespace

std::string completionScript(const CLI::App& app, const std::string& shell) {
  if (shell == "bash") return bash(app);
  if (shell == "zsh") return zsh(app);
  // Through the completion command, IsMember rejects other shells before this is reached.
  throw UsageError("completion: no completion for the shell '" + shell + "' (bash, zsh)");
}

void addDocumentationCommands(CLI::App& app, Context& ctx, Action& action) {
  // The shared_ptr keeps the parsed shell word alive for the run lambda after this function
  // returns.
  auto shell = std::make_shared<std::string>();
  CLI::App* completion = app.add_subcommand("completion", "Print a shell completion script: ostrel completion bash > file");
  completion->add_option("shell", *shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
  // app is read when the command runs, not now, so the script covers every command added by then,
  // including completion and manpage themselves.
  onRun(completion, action, [&app, &ctx, shell] { ctx.out() << completionScript(app, *shell); });
  CLI::App* man = app.add_subcommand("manpage", "Print the manual page (roff): ostrel manpage | man -l -");
  onRun(man, action, [&app, &ctx] { ctx.out() << manualPage(app); });
}

// The page's top OPTIONS lists the root's options, and each command's section lists its own
// options.
std::string manualPage(const CLI::App& app) {
  std::ostringstream out;
  const std::string name = app.get_name();
  out << ".TH " << roff(name) << " 1 \"\" \"" << roff(name) << "\" \"User Commands\"\n"
      << ".SH NAME\n" << roff(name) << " \\- " << roff(app.get_description()) << "\n"
      << ".SH SYNOPSIS\n" << usageOf(&app, name) << " ...\n"
      << ".SH DESCRIPTION\n" << roff(app.get_description()) << "\n.PP\n" << roff(app.get_footer()) << "\n"
      << ".SH OPTIONS\nThese options may be given anywhere on the command line.\n";
  optionItems(out, &app);
  out << ".SH COMMANDS\n";
  walk(&app, "", [&out, &name](const CLI::App* node, const std::string& path) {
    // The root has the empty path and is covered by SYNOPSIS and OPTIONS, so it is skipped here.
    if (path.empty()) return;
    out << ".SS " << usageOf(node, name + " " + path) << "\n" << roff(node->get_description()) << "\n";
    optionItems(out, node);
  });
  out << ".SH EXIT STATUS\n0 when the command was done, 1 when it failed (one line on standard error), "
         "2 when the command line is wrong.\n";
  return out.str();
}

}  // namespace ostrel::cli
