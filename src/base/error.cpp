/*
 * Builds error values whose text is composed at creation, and answers questions about them by
 * walking the chain of causes from the outermost error inward. The searches by kind stop at the
 * first match, while the search for an errno goes on to the last. Causes are shared and const, so
 * copying an error does not copy its chain.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace morvane::base {

Error Error::wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context).append(": ").append(cause.text_);
  // The wrapper has kind other and no errno of its own, so what the cause was shows only through
  // the searching methods, not through kind().
  Error err(std::move(text), ErrorKind::other);
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::fromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg = strerrordesc_np(errnum) ? strerrordesc_np(errnum) : "unknown error";
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(text.empty() ? "" : ": ").append(msg);
  Error err(std::move(text), errnum == ENOENT ? ErrorKind::not_found : ErrorKind::other);
  err.errno_ = errnum;
  return err;
}

Error Error::childExit(int status, int signal) {
  std::string text =
      signal != 0 ? "signal: " + std::string(sigdescr_np(signal) ? sigdescr_np(signal) : "unknown")
                  : "exit status " + std::to_string(status);
  // "signal: " is 8 characters long, so index 8 is the description's first letter: "signal:
  // Killed" becomes "signal: killed".
  if (signal != 0 && text.size() > 8 && text[8] >= 'A' && text[8] <= 'Z')
    text[8] = static_cast<char>(text[8] - 'A' + 'a');
  Error err(std::move(text), ErrorKind::exit);
  err.exitStatus_ = signal != 0 ? -1 : status;
  err.signal_ = signal;
  return err;
}

const Error* Error::find(ErrorKind kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->kind_ == kind) return e;
  return nullptr;
}

bool Error::is(ErrorKind kind) const noexcept {
  return find(kind) != nullptr;
}

int Error::errnum() const noexcept {
  int found = 0;
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->errno_ != 0) found = e->errno_;
  return found;
}

int Error::exitStatus() const noexcept {
  const Error* e = find(ErrorKind::exit);
  // -1 also when the chain holds no exit error.
  return e ? e->exitStatus_ : -1;
}

int Error::signal() const noexcept {
  const Error* e = find(ErrorKind::exit);
  return e ? e->signal_ : 0;
}

}  // namespace morvane::base
