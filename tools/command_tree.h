#pragma once
// The command definitions (the CLI11 tree that run() builds) read as data: to name an unknown
// command word and list what exists, and to write shell completion and the manual page from
// the same definitions, so that neither can drift from the commands.

#include <string>
#include <vector>

#include "cli.h"

namespace ostrel::cli {

// When args choose no command (a word that is not one, or none where one is needed), the
// message that says so and lists the commands there; otherwise "".
std::string commandWordProblem(const CLI::App& app, const std::vector<std::string>& args);

// A completion script for the shell ("bash" or "zsh"); fails for another shell.
std::string completionScript(const CLI::App& app, const std::string& shell);

// The manual page in roff (man(7)).
std::string manualPage(const CLI::App& app);

// `ostrel completion bash|zsh` and `ostrel manpage`, printing the two above for app.
void addDocumentationCommands(CLI::App& app, Context& ctx, Action& action);

}  // namespace ostrel::cli
