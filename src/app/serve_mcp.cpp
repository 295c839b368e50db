// The mcp command: the MCP server on standard input and output.
#include <pthread.h>
#include <signal.h>

#include "app/app.hpp"
#include "base/flags.hpp"
#include "mcp/mcp.hpp"

namespace morvane::app {

Result<void> App::handleMCP(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  // Arguments after the flags are ignored.
  TRY(parseFlags(flags, args));
  const runner::Runner r = TRY(newRunner(storeRoot));
  // SIGTERM and SIGINT end the server at once, even when its parent had
  // them ignored or blocked: its tasks belong to their workers, and calls
  // in flight only wait.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigset_t both;
  sigemptyset(&both);
  for (const int sig : {SIGTERM, SIGINT}) {
    ::sigaction(sig, &dfl, nullptr);
    sigaddset(&both, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
  base::FdInput in(0);
  return mcp::Serve(r, in, out);
}

}  // namespace morvane::app
