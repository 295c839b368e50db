#include <string>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  base::FdOutput stdoutStream(1);
  base::FdOutput stderrStream(2);
  // Only errors reach standard error; the runner's info and warnings are dropped.
  const base::Logger logger(&stderrStream, base::Level::error);
  app::App application(logger);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The last resort: an allocation failure is an error like any other.
  const auto r =
      base::catchOutOfMemory("command", [&] { return application.Run(args, stdoutStream); });
  if (!r) {
    logger.error("command failed", {{"error", r.error().text()}});
    return 1;
  }
  return *r;
}
