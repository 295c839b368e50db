/*
 * Checks the request field table at compile time, then turns its rows into schema types and
 * command-line flags. Both uses start from the member pointer in a row: std::visit recovers its
 * exact type, and overload resolution picks the matching typeName or bind. A new alternative in
 * RequestMember therefore needs an overload of each before this compiles. Flags are bound to the
 * request's own members, so parsing writes there directly.
 */
#include "task/request_fields.hpp"

namespace morvane::task {
namespace {

// Equal counts alone would still pass with one member listed twice and another left out; namedOnce
// below rules out the repeat, and only together do they show that every member is covered.
static_assert(detail::memberCount<Request>() == std::size(requestFields),
              "every member of Request needs its row in requestFields");

consteval bool namedOnce() {
  for (size_t i = 0; i < std::size(requestFields); ++i)
    for (size_t j = 0; j < i; ++j) {
      const RequestField &a = requestFields[i], &b = requestFields[j];
      if (a.key == b.key || a.flag == b.flag || a.member == b.member) return false;
    }
  return true;
}
static_assert(namedOnce(), "each key, flag and member has one row");

consteval bool rowsAgreeWithTheirMembers() {
  for (const RequestField& f : requestFields) {
    const bool optional = std::holds_alternative<std::optional<bool> Request::*>(f.member);
    // Fails both ways round: an optional member under ifNotEmpty is refused, and so is a plain one
    // under ifPresent.
    if (optional != (f.written == Written::ifPresent)) return false;
    if (f.written == Written::ifNotNull || f.written == Written::orNull) return false;
    if (!f.choices.empty() && !std::holds_alternative<std::string Request::*>(f.member))
      return false;
    if (f.key.empty() || f.flag.empty() || f.description.empty()) return false;
    if (f.description.find('\n') != std::string_view::npos) return false;
  }
  return true;
}
static_assert(rowsAgreeWithTheirMembers(),
              "ifPresent is for the optional members only, ifNotNull and orNull for none, choices "
              "for text only, and every row has a key, a flag and a one-line description");

std::string_view typeName(std::string Request::*) {
  return "string";
}
std::string_view typeName(std::vector<std::string> Request::*) {
  return "array";
}
std::string_view typeName(int64_t Request::*) {
  return "integer";
}
std::string_view typeName(double Request::*) {
  return "number";
}
std::string_view typeName(bool Request::*) {
  return "boolean";
}
std::string_view typeName(std::optional<bool> Request::*) {
  return "boolean";
}

// The manual names a flag's value after its type.
void bind(base::FlagSet& flags, std::string name, std::string& v, base::FlagDoc doc) {
  doc.value = "text";
  flags.string(std::move(name), &v, doc);
}
void bind(base::FlagSet& flags, std::string name, std::vector<std::string>& v, base::FlagDoc doc) {
  doc.value = "text";
  flags.strings(std::move(name), &v, doc);
}
void bind(base::FlagSet& flags, std::string name, int64_t& v, base::FlagDoc doc) {
  doc.value = "n";
  flags.integer(std::move(name), &v, doc);
}
void bind(base::FlagSet& flags, std::string name, double& v, base::FlagDoc doc) {
  doc.value = "number";
  flags.number(std::move(name), &v, doc);
}
void bind(base::FlagSet& flags, std::string name, bool& v, base::FlagDoc doc) {
  flags.boolean(std::move(name), &v, doc);
}
void bind(base::FlagSet& flags, std::string name, std::optional<bool>& v, base::FlagDoc doc) {
  // The optional must hold a value before &*v is taken, since the flag keeps a pointer into it.
  // This overwrites whatever the request held before, so defaults belong after binding.
  v = true;
  flags.boolean(std::move(name), &*v, doc);
}

}  // namespace

std::string_view schemaType(const RequestField& field) {
  return std::visit([](auto member) { return typeName(member); }, field.member);
}

void bindRequestFlags(base::FlagSet& flags, Request& req) {
  for (const RequestField& f : requestFields)
    std::visit(
        [&](auto member) {
          bind(flags, std::string(f.flag), req.*member,
               {.text = f.description, .choices = f.choices});
        },
        f.member);
}

}  // namespace morvane::task
