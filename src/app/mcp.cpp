// The mcp command: the MCP server on standard input and output.
#include "mcp/mcp.hpp"

#include "app/app.hpp"
#include "base/flags.hpp"

namespace morvane::app {

Result<void> App::handleMCP(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot;
  base::FlagSet flags;
  flags.String("store-root", &storeRoot);
  // Arguments after the flags are ignored.
  TRY(flags.Parse(args));
  const runner::Runner r = TRY(newRunner(storeRoot));
  base::FdInput in(0);
  return mcp::Serve(r, in, out);
}

}  // namespace morvane::app
