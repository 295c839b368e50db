/*
 * Turns the program's table of commands and flags into two texts, a roff manual page and a bash
 * completion script. Both builders walk the same span of command descriptions and append to one
 * string, with generated parts set between fixed ones. For the page, each entry sees the commands
 * before it, so that flags shared with one of them are named rather than described again; table
 * text is escaped on the way in, while the fixed parts are roff already. For the script, generated
 * case tables answer lookups through REPLY, and the fixed shell code asks them while completing a
 * word.
 */
#include "app/manual.hpp"

#include <algorithm>

#include "base/version.hpp"
#include "task/request_fields.hpp"

namespace morvane::app {
namespace {

// One entry of the ENVIRONMENT section. The strings are owned, not views, because some names and
// meanings are put together at run time from a provider's name.
struct EnvVar {
  std::string name;
  std::string meaning;
};

std::string upper(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change and no locale is asked, so "claude" becomes "CLAUDE" while digits,
  // dashes and bytes above 127 pass through as they are.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// What the program reads from its environment.
std::vector<EnvVar> environmentVariables() {
  // The order of this list is the order on the page, so a new variable belongs next to those it is
  // related to.
  std::vector<EnvVar> vars{
      {"MORVANE_TASK_DIR", "The task store's directory when --store-root is not given."},
      {"XDG_CACHE_HOME",
       "When absolute, the default store is $XDG_CACHE_HOME/morvane-backend/tasks."},
      {"HOME", "Otherwise the default store is $HOME/.cache/morvane-backend/tasks."},
      {"TMPDIR",
       "Without HOME, the default store is $TMPDIR/morvane-backend/tasks, or "
       "/tmp/morvane-backend/tasks when TMPDIR is unset."},
      {"PATH",
       "Where a provider's executable given by a bare name is looked up; empty and relative "
       "entries are skipped."},
  };
  // Built from the provider table, so a provider added there gets its entry here without an edit:
  // "codex" gives MORVANE_CODEX_BIN.
  for (const std::string_view p : task::providerNames)
    vars.push_back({"MORVANE_" + upper(p) + "_BIN",
                    "The " + std::string(p) + " executable; by default " + std::string(p) +
                        " on PATH. A relative path is taken from the directory of the submitter."});
  vars.push_back({"MORVANE_MAX_RUNNING",
                  "The cap on running tasks of each provider in one store when --max-running is "
                  "not given; 0 or unset means none. Tasks beyond it wait queued, in the order "
                  "they were submitted."});
  // A second pass over the providers, so that these entries follow the general cap that their text
  // refers to.
  for (const std::string_view p : task::providerNames)
    vars.push_back({"MORVANE_MAX_RUNNING_" + upper(p),
                    "The cap for " + std::string(p) + " tasks, before MORVANE_MAX_RUNNING."});
  vars.push_back({"MORVANE_LAUNCHER",
                  "Where workers run when --launcher is not given: local (the default) or "
                  "slurm, a job of the Slurm cluster."});
  vars.push_back({"MORVANE_SLURM_ARGS",
                  "Extra sbatch arguments, split on white space, before those of --slurm-arg."});
  vars.push_back({"MORVANE_SLURM_BIN",
                  "The path of this program on the Slurm nodes; by default its own path."});
  vars.push_back({"MORVANE_SLURM_ALLOW_LOCAL_ROOT",
                  "1 lets a store root that only this host sees (a temporary file system, /tmp) "
                  "be used with the slurm launcher, for a cluster of this host alone."});
  vars.push_back(
      {"SLURM_JOB_ID", "Read by a worker run by Slurm, which records the job it runs in."});
  vars.push_back({"CLAUDECODE",
                  "Removed from the provider's environment, so that claude started from inside "
                  "a Claude Code session runs as a session of its own."});
  return vars;
}

std::string flagName(std::string_view name) {
  // A name of one letter gets one dash and a longer one gets two: "n" gives "-n" and "tail" gives
  // "--tail". The result is plain text, which callers writing roff must still escape.
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

bool sameFlag(const base::FlagInfo& a, const base::FlagInfo& b) {
  // An equal name is not enough. A flag may be replaced by a reference to another command only if
  // its kind, value word and text agree too; cancel, for one, binds result-mode with a doc of its
  // own.
  return a.name == b.name && a.kind == b.kind && a.doc.value == b.doc.value &&
         a.doc.text == b.doc.text;
}

bool takesFlag(const CommandDoc& c, const base::FlagInfo& f) {
  return std::ranges::any_of(c.flags, [&](const base::FlagInfo& g) { return sameFlag(f, g); });
}

// The words that run a command, as the manual heads its entry.
std::string commandWords(const Command& c) {
  std::string words(c.name);
  // Empty entries in the alias list are skipped, so they leave no stray comma in the heading.
  for (const std::string_view a : c.aliases)
    if (!a.empty()) words += ", " + std::string(a);
  return words;
}

std::string joined(std::span<const std::string_view> words, std::string_view separator) {
  std::string out;
  for (const std::string_view w : words) {
    // The separator goes before each word but the first, so "raw" and "normalized" with ", " give
    // "raw, normalized", and no words give an empty string.
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

void flagEntry(std::string& page, const base::FlagInfo& f) {
  // After .TP the next input line is the tag and what follows is the indented body. The flag and
  // its value word must therefore stay on one line, with the line break only before the
  // description.
  page += ".TP\n\\fB" + roffText(flagName(f.name)) + "\\fR";
  if (f.kind != base::FlagKind::boolean) page += " \\fI" + roffText(f.doc.value) + "\\fR";
  page += "\n" + roffText(f.doc.text);
  // Sentences are added to the same line as the description, so each starts with a space and ends
  // with a full stop.
  if (!f.doc.choices.empty()) page += " Values: " + roffText(joined(f.doc.choices, ", ")) + ".";
  if (f.kind == base::FlagKind::strings) page += " May be given more than once.";
  page += "\n";
}

// A command that takes this many flags of an earlier one names them
// instead of describing each again.
constexpr size_t sharedFlagsNamed = 4;

// Writes a command's heading, usage line and meaning, then its flags. `earlier` must hold just the
// commands already on the page, since the closing sentence sends the reader back to one of them.
void commandEntry(std::string& page, std::span<const CommandDoc> earlier, const CommandDoc& c) {
  const Command& cmd = *c.command;
  page += ".SS \"" + roffText(commandWords(cmd)) + "\"\n";
  page += "\\fBmorvane\\-backend " + roffText(cmd.name) + "\\fR";
  if (!c.flags.empty()) page += " [\\fIflags\\fR]";
  if (!cmd.operands.empty()) page += " \\fI" + roffText(cmd.operands) + "\\fR";
  page += "\n.PP\n" + roffText(cmd.meaning) + "\n";
  // Looks for the earlier command that shares the most flags with this one. It stays null when
  // none shares at least sharedFlagsNamed of them, and then each flag is described in full.
  const CommandDoc* base = nullptr;
  size_t shared = 0;
  for (const CommandDoc& e : earlier) {
    const auto n = static_cast<size_t>(
        std::ranges::count_if(c.flags, [&](const base::FlagInfo& f) { return takesFlag(e, f); }));
    // The strict comparison lets the first of equals win. With 3, 5 and 5 shared flags among the
    // earlier commands, the first is below the threshold, the second is taken and the third does
    // not replace it.
    if (n >= sharedFlagsNamed && n > shared) {
      base = &e;
      shared = n;
    }
  }
  std::vector<std::string> named;
  for (const base::FlagInfo& f : c.flags) {
    // Flags that are not shared are written out at once, while shared ones are held back, so the
    // reference sentence comes after all the full entries.
    if (base != nullptr && takesFlag(*base, f))
      named.push_back(flagName(f.name));
    else
      flagEntry(page, f);
  }
  // Names are collected only when a base was found, so past this return `base` is not null.
  if (named.empty()) return;
  page += ".PP\nIt also takes ";
  // As many shared flags as the base has means that none of its flags is left out. If the base has
  // 6 and this command shares 6, one phrase covers them; with 5 shared, the names are listed.
  if (named.size() == base->flags.size()) {
    page += "every flag of " + roffText(base->command->name) + ".\n";
    return;
  }
  page += "these flags of " + roffText(base->command->name) + ":";
  for (size_t i = 0; i < named.size(); ++i) page += (i == 0 ? " " : ", ") + roffText(named[i]);
  page += ".\n";
}

// Appended as it stands, so it must be valid roff already, with dashes written as \-; passing it
// through roffText would escape it twice. It ends with the COMMANDS heading because the entries
// from commandEntry come right after it.
constexpr std::string_view pageHead = R"(.nh
.ad l
.SH NAME
morvane\-backend \- run AI coding\-agent command\-line tools as background tasks
.SH SYNOPSIS
\fBmorvane\-backend\fR \fIcommand\fR [\fIflags\fR] [\fIoperands\fR]
.SH DESCRIPTION
\fBmorvane\-backend\fR runs the coding\-agent command\-line tools claude, codex and gemini
as tasks. A task is described in provider\-neutral flags; the program builds the
provider's command line, runs it under a detached worker, captures its output,
extracts the final answer and a normalized list of events, and keeps every task
in a directory of its own in a task store on disk.
.PP
Every command prints JSON on standard output. A failure prints nothing there:
standard error gets one JSON line whose "error" member says what went wrong.
.PP
A flag is written with one or two dashes (\fB\-store\-root\fR or
\fB\-\-store\-root\fR) and takes its value after an equals sign or from the next
argument, whatever it looks like. A boolean flag takes a value only after an
equals sign (\fB\-\-follow=false\fR). Flags end at the first argument that is not
a flag, at a lone \fB\-\fR, and after \fB\-\-\fR. A flag given twice keeps its
last value; one that may be given more than once collects every value.
.PP
A task is \fBqueued\fR, \fBrunning\fR, and then \fBsucceeded\fR, \fBfailed\fR or
\fBcancelled\fR.
.SH COMMANDS
)";

// Also raw roff, placed after the environment entries. The exit statuses told here repeat what
// wait's exit-status flag says in its own help, so the two must change together.
constexpr std::string_view pageTail = R"(.SH FILES
Each task is a directory below the store, named by the task's identifier:
.TP
\fImeta.json\fR
The task's record: request, state, process ids, times, paths and error.
.TP
\fIstdout.log\fR, \fIstderr.log\fR
What the provider wrote to its standard output and error.
.TP
\fIresult.txt\fR
The final answer's text.
.TP
\fInormalized_result.json\fR
The normalized result: output mode, final text, structured output and events.
.PP
Names beginning with a dot are the store's own; \fI.slots\fR holds the slots
and queues of capped tasks. Directories are removed only by \fBprune\fR.
.SH "EXIT STATUS"
0 when the command succeeded, 1 when it failed. With \fB\-\-exit\-status\fR,
\fBrun\fR and \fBwait\fR end with 2 for a task that failed and 3 for one that
was cancelled.
)";

// The kinds of value the completion tells apart.
std::string completedValue(const base::FlagInfo& f) {
  // The codes returned here are a small protocol with the script: _morvane_backend treats "-" as a
  // flag without a separate value, and its case on REPLY acts on "=", "files" and "dirs". A "#"
  // matches none of those cases, so a number gets no suggestions, but the next word is still taken
  // as its value.
  switch (f.kind) {
    case base::FlagKind::boolean:
      return "-";
    case base::FlagKind::integer:
    case base::FlagKind::floating:
      return "#";
    case base::FlagKind::string:
    case base::FlagKind::strings:
      break;
  }
  // The script cuts off the "=" and splits the rest at blanks, so a choice must not contain one.
  // For event-mode the result is "=raw normalized".
  if (!f.doc.choices.empty()) return "=" + joined(f.doc.choices, " ");
  // The value word shown in the manual also decides the completion: renaming "dir" in a flag's doc
  // would turn directory names into file names.
  return f.doc.value == "dir" ? "dirs" : "files";
}

// The fixed half of the script, which relies on the names that BashCompletion writes before it. It
// rejoins words split at "=", then scans from the command to the cursor to learn whether a flag
// still awaits its value and which store root was given. For `logs --event-mode n` the lookup
// answers "=raw normalized", so event-mode is pending, "n" is its value so far, and only
// "normalized" is offered. Without a pending flag, a task command gets identifiers from the store
// root found, or else from MORVANE_TASK_DIR.
constexpr std::string_view completionBody = R"(
# The words that match the prefix $1, into COMPREPLY.
_morvane_backend_match() {
  local prefix=$1 word
  shift
  for word; do
    [[ $word == "$prefix"* ]] && COMPREPLY+=("$word")
  done
}

# The task identifiers that list prints for the store $2 (the default when
# empty), with the program $1. Only plain identifiers are taken: nothing read
# from the store is ever run or expanded.
_morvane_backend_task_ids() {
  local program=$1 line
  local -a args=(list)
  [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
  command -v -- "$program" >/dev/null 2>&1 || program=morvane-backend
  [[ -n $2 ]] && args+=(--store-root "$2")
  REPLY=()
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*\"task_id\":\ \"([A-Za-z0-9._-]+)\",?$ ]] &&
      REPLY+=("${BASH_REMATCH[1]}")
  done < <("$program" "${args[@]}" 2>/dev/null)
}

# Names that begin with $3, each after the prefix $1: files, or directories
# when $2 is -d.
_morvane_backend_files() {
  local prefix=$1 dirs=$2 partial=$3 name
  compopt -o filenames 2>/dev/null
  if [[ -z $prefix ]] && declare -F _filedir >/dev/null; then
    local cur=$partial
    _filedir $dirs
    return
  fi
  while IFS= read -r name; do
    COMPREPLY+=("$prefix$name")
  done < <(compgen "${dirs:--f}" -- "$partial")
}

_morvane_backend() {
  COMPREPLY=()
  # The words up to the cursor, a flag and its value joined again where
  # bash split them at "=".
  local -a words=()
  local i glue=
  for ((i = 0; i <= COMP_CWORD; i++)); do
    local w=${COMP_WORDS[i]}
    if [[ $w == = && ${#words[@]} -gt 1 ]]; then
      words[-1]+="="
      glue=1
    elif [[ -n $glue ]]; then
      words[-1]+=$w
      glue=
    else
      words+=("$w")
    fi
  done
  local cur=${words[-1]} n=$((${#words[@]} - 1))
  if ((n == 1)); then
    _morvane_backend_match "$cur" $_morvane_backend_commands
    return
  fi
  local cmd=${words[1]} root= pending= name
  # Flags end at the first word that is not one; a flag's value may be the next word.
  for ((i = 2; i < n; i++)); do
    local w=${words[i]}
    if [[ -n $pending ]]; then
      [[ $pending == store-root ]] && root=$w
      pending=
      continue
    fi
    if [[ $w == -- || $w != -?* ]]; then
      pending=ended
      break
    fi
    name=${w#-}
    name=${name#-}
    if [[ $name == *=* ]]; then
      [[ ${name%%=*} == store-root ]] && root=${name#*=}
      continue
    fi
    _morvane_backend_flag "$cmd" "$name"
    [[ -n $REPLY && $REPLY != - ]] && pending=$name
  done
  local value= prefix=
  if [[ $pending == ended ]]; then
    name=
  elif [[ -n $pending ]]; then
    name=$pending
    value=$cur
  elif [[ $cur == -?*=* ]]; then
    name=${cur%%=*}
    value=${cur#*=}
    [[ $COMP_WORDBREAKS == *=* ]] || prefix=$name=
    name=${name#-}
    name=${name#-}
  elif [[ $cur == -* ]]; then
    _morvane_backend_flags "$cmd"
    _morvane_backend_match "$cur" $REPLY
    return
  else
    name=
  fi
  if [[ -n $name ]]; then
    _morvane_backend_flag "$cmd" "$name"
    case $REPLY in
    =*)
      local -a choices=(${REPLY#=})
      COMPREPLY=()
      local c
      for c in "${choices[@]}"; do
        [[ $c == "$value"* ]] && COMPREPLY+=("$prefix$c")
      done
      ;;
    files) _morvane_backend_files "$prefix" "" "$value" ;;
    dirs) _morvane_backend_files "$prefix" -d "$value" ;;
    esac
    return
  fi
  if _morvane_backend_takes_task_id "$cmd"; then
    [[ -z $root ]] && root=${MORVANE_TASK_DIR-}
    _morvane_backend_task_ids "${words[0]}" "$root"
    _morvane_backend_match "$cur" "${REPLY[@]}"
  fi
}

complete -F _morvane_backend morvane-backend
)";

}  // namespace

std::string roffText(std::string_view text) {
  std::string out;
  // "\&" prints nothing but moves the dot or quote away from the start of the line, where roff
  // would take it for a control line. Only the first character of `text` is looked at.
  if (text.starts_with('.') || text.starts_with('\'')) out = "\\&";
  for (const char c : text) {
    // Done character by character, so that the backslashes added for dashes are not escaped again:
    // "--tail" becomes "\-\-tail".
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out.push_back(c);
  }
  return out;
}

std::string ManualPage(std::span<const CommandDoc> commands) {
  std::string page = ".\\\" Made from the program's own table of commands and flags.\n";
  // The empty argument after the section number is the date, so the page carries none.
  page += ".TH MORVANE\\-BACKEND 1 \"\" \"morvane\\-backend " + roffText(base::programVersion) +
          "\" \"User Commands\"\n";
  page += pageHead;
  // first(i) is the part of the table before command i, empty for the first one, which therefore
  // describes all its flags.
  for (size_t i = 0; i < commands.size(); ++i) commandEntry(page, commands.first(i), commands[i]);
  page += ".SH ENVIRONMENT\n";
  for (const EnvVar& v : environmentVariables())
    page += ".TP\n\\fB" + roffText(v.name) + "\\fR\n" + roffText(v.meaning) + "\n";
  page += pageTail;
  return page;
}

std::string BashCompletion(std::span<const CommandDoc> commands) {
  std::string s =
      "# bash completion for morvane-backend, made from its own table of commands and flags.\n\n";
  // The words stand in single quotes and are split at blanks by the script, so command names and
  // aliases must hold neither.
  s += "_morvane_backend_commands='";
  for (const CommandDoc& c : commands) {
    s += std::string(c.command->name) + " ";
    for (const std::string_view a : c.command->aliases)
      if (!a.empty()) s += std::string(a) + " ";
  }
  // Each word was written with a blank after it, and the last blank is overwritten by the closing
  // quote: "run wait " ends as "run wait'".
  s.back() = '\'';
  s += "\n\n# The flags of command $1, into REPLY.\n_morvane_backend_flags() {\n  case $1 in\n";
  for (const CommandDoc& c : commands) {
    // Such a command falls to the script's "*" case, which gives an empty REPLY. Skipping it also
    // ensures that the last character replaced below is a blank and not the opening quote.
    if (c.flags.empty()) continue;
    s += "  " + std::string(c.command->name) + ") REPLY='";
    for (const base::FlagInfo& f : c.flags) s += flagName(f.name) + " ";
    s.back() = '\'';
    s += " ;;\n";
  }
  s += "  *) REPLY= ;;\n  esac\n}\n\n";
  s += "# What the value of command $1's flag $2 is, into REPLY: - for none (a boolean),\n"
       "# # for a number, files, dirs, or = and its choices; empty for no such flag.\n"
       "_morvane_backend_flag() {\n  case $1:$2 in\n";
  // The key is command and flag name without dashes, as the script strips one or two before
  // asking. A line reads `logs:event-mode) REPLY='=raw normalized' ;;`.
  for (const CommandDoc& c : commands)
    for (const base::FlagInfo& f : c.flags)
      s += "  " + std::string(c.command->name) + ":" + f.name + ") REPLY='" + completedValue(f) +
           "' ;;\n";
  s += "  *) REPLY= ;;\n  esac\n}\n\n";
  s += "# Whether command $1 takes a task identifier.\n_morvane_backend_takes_task_id() {\n"
       "  case $1 in\n";
  // Gathers the commands whose operands mention a task identifier as alternatives of one case
  // pattern, such as "status | cancel".
  std::string taskCommands;
  for (const CommandDoc& c : commands)
    if (c.command->operands.find(taskIDOperand) != std::string_view::npos)
      taskCommands += (taskCommands.empty() ? "" : " | ") + std::string(c.command->name);
  // With no such command the line is left out, because a case pattern with nothing in it is a
  // syntax error in bash.
  if (!taskCommands.empty()) s += "  " + taskCommands + ") return 0 ;;\n";
  s += "  *) return 1 ;;\n  esac\n}\n";
  s += completionBody;
  return s;
}

}  // namespace morvane::app
