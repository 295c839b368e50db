#include <fmt/format.h>

#include "task/request_fields.hpp"
#include "task/task.hpp"

namespace morvane::task {
namespace {

bool hasNUL(std::string_view s) noexcept {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

base::Result<void> checkRequestText(const Request& req) {
  // All texts first, then the lists: the first fault in that order is named.
  for (const RequestField& f : requestFields)
    if (const auto* text = std::get_if<std::string Request::*>(&f.member))
      if (hasNUL(req.**text)) return base::fail(fmt::format("{} contains a NUL byte", f.key));
  for (const RequestField& f : requestFields)
    if (const auto* list = std::get_if<std::vector<std::string> Request::*>(&f.member))
      for (size_t i = 0; i < (req.**list).size(); ++i)
        if (hasNUL((req.**list)[i]))
          return base::fail(fmt::format("{}[{}] contains a NUL byte", f.key, i));
  return {};
}

}  // namespace morvane::task
