// The manual page and the bash completion script, made from the commands and
// the flags their handlers bind (App::Describe), so neither can drift from
// what the program accepts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace morvane::app {

/// The manual page, section 1, in roff with the man macros.
std::string ManualPage(std::span<const CommandDoc> commands);

/// The bash completion script: command words, each command's flags and the
/// values of those that have choices, file names for the other texts, and the
/// task identifiers that `list` prints for the operand of a task command.
std::string BashCompletion(std::span<const CommandDoc> commands);

/// `text` as roff prints it: backslashes and dashes escaped, and a leading
/// "." or "'" kept from being read as a request.
std::string roffText(std::string_view text);

}  // namespace morvane::app
