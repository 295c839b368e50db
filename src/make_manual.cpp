// Writes the manual page and the bash completion script of morvane-backend,
// at build time: make-manual <page> <completion>.
#include <cstdio>
#include <string>

#include "app/manual.hpp"
#include "base/file.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  if (argc != 3) {
    std::fputs("usage: make-manual <page> <completion>\n", stderr);
    return 2;
  }
  const auto commands = app::App::Describe();
  if (!commands) {
    std::fprintf(stderr, "make-manual: %s\n", commands.error().text().c_str());
    return 1;
  }
  for (const auto& [path, text] : {std::pair{argv[1], app::ManualPage(*commands)},
                                   std::pair{argv[2], app::BashCompletion(*commands)}}) {
    if (auto r = base::writeFile(path, text, 0644); !r) {
      std::fprintf(stderr, "make-manual: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
