// Field tables: one row per member of a record type, in the order of its
// JSON form. The writer, the decoder, the store's quick reading and the
// copies of one record into another (a record into its reports) all walk
// the type's table, so a member is one row and its key is spelled once.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "task/task.hpp"

namespace morvane::task {

/// When a member is left out of the JSON form.
enum class Written {
  always,
  ifNotEmpty,  // left out when "", 0, false or an empty list
  ifPresent,   // left out only when absent; for the optional members
  ifNotNull,   // a generic value: left out when absent or a JSON null
  orNull,      // always written: absent as null
};

/// Which copies of a source fill a member: all of them, or only a whole
/// report (Copy::report), not the MCP submit reply.
enum class Copied { inEveryCopy, reportOnly };

/// A member that no source fills; it is set by the code that makes the copy.
struct unsourced {};

/// A member of a member of the source, such as the request's provider.
template <class S, class N, class M>
struct Nested {
  N S::*outer;
  M N::*inner;
};
template <class S, class N, class M>
constexpr Nested<S, N, M> nested(N S::*outer, M N::*inner) {
  return {outer, inner};
}

/// One member of T: its JSON key, when it is written and, for a copy of
/// another record, where its value comes from (unsourced; a member of the
/// source, M S::*; a Nested one; or a function of the source).
template <class T, class M, class From = unsourced>
struct Row {
  using Type = T;
  using Member = M;
  using Source = From;
  std::string_view key;
  M T::*member;
  Written written = Written::always;
  From from{};
  Copied copied = Copied::inEveryCopy;
};

template <class T, class M>
constexpr Row<T, M> row(std::string_view key, M T::*member, Written written = Written::always) {
  return {key, member, written};
}
template <class T, class M, class From>
constexpr Row<T, M, From> row(std::string_view key, M T::*member, Written written, From from,
                              Copied copied = Copied::inEveryCopy) {
  return {key, member, written, from, copied};
}

/// The table of T: the name its decoding errors give, and its rows.
template <class T, class... Rows>
struct Table {
  std::string_view name;
  std::tuple<Rows...> rows;
};

template <class T, class... Rows>
constexpr Table<T, Rows...> table(std::string_view name, Rows... rows) {
  static_assert((std::is_same_v<typename Rows::Type, T> && ...),
                "every row is of the table's type");
  return {name, {rows...}};
}

namespace detail {

template <class M>
inline constexpr bool isOptional = false;
template <class M>
inline constexpr bool isOptional<std::optional<M>> = true;

// Converts to any member type, so that an aggregate initialization that is
// never evaluated counts the members of a record. Its conversion is
// declared only, and never called.
struct anyMember {
  template <class T>
  operator T&() const noexcept;
};

template <class T, size_t... I>
constexpr bool initializableFrom(std::index_sequence<I...>) {
  return requires {
    T{(void(I), anyMember{})...};
  };
}

template <class T, size_t N = 0>
constexpr size_t memberCount() {
  if constexpr (initializableFrom<T>(std::make_index_sequence<N + 1>{}))
    return memberCount<T, N + 1>();
  else
    return N;
}

template <class A, class B>
constexpr bool sameMember(const A& a, const B& b) {
  if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>)
    return a.member == b.member;
  else
    return false;
}

template <class F>
inline constexpr bool isPath = std::is_member_object_pointer_v<F>;
template <class S, class N, class M>
inline constexpr bool isPath<Nested<S, N, M>> = true;

// Whether two rows copy the same member of the source.
template <class A, class B>
constexpr bool sameSource(const A& a, const B& b) {
  using F = decltype(a.from);
  if constexpr (!isPath<F> || !std::is_same_v<F, decltype(b.from)>)
    return false;
  else if constexpr (std::is_member_object_pointer_v<F>)
    return a.from == b.from;
  else
    return a.from.outer == b.from.outer && a.from.inner == b.from.inner;
}

template <class M>
inline constexpr bool canBeEmpty = requires(const M& v) {
  v.empty();
}
|| std::equality_comparable<M>;

template <class R>
constexpr bool writtenFitsMember(const R& r) {
  using M = typename R::Member;
  if constexpr (std::is_same_v<M, std::optional<base::json::Value>>)
    return r.written == Written::ifNotNull;
  else if constexpr (isOptional<M>)
    return r.written == Written::ifPresent || r.written == Written::orNull;
  else
    return r.written == Written::always || (r.written == Written::ifNotEmpty && canBeEmpty<M>);
}

template <class Rows, class Same, class A>
constexpr size_t alikeWith(const Rows& rows, Same same, const A& a) {
  return std::apply([&](const auto&... b) { return (size_t{same(a, b)} + ... + 0); }, rows);
}

// The pairs (a, b) that `same` finds alike, each row with itself included.
template <class Rows, class Same>
constexpr size_t alikePairs(const Rows& rows, Same same) {
  return std::apply([&](const auto&... a) { return (alikeWith(rows, same, a) + ... + 0); }, rows);
}

}  // namespace detail

/// The checks every table passes at compile time: a row for each member
/// of T, each key and member once, no member of the source copied twice,
/// and each row left out only in the way its member's type allows.
template <class T, class... Rows>
consteval bool rowsAreSound(const Table<T, Rows...>& t) {
  if (detail::memberCount<T>() != sizeof...(Rows)) return false;
  const auto sameKey = [](const auto& a, const auto& b) { return a.key == b.key; };
  const auto sameMember = [](const auto& a, const auto& b) { return detail::sameMember(a, b); };
  const auto sameSource = [](const auto& a, const auto& b) { return detail::sameSource(a, b); };
  constexpr size_t sourced = (size_t{detail::isPath<typename Rows::Source>} + ... + 0);
  if (detail::alikePairs(t.rows, sameKey) != sizeof...(Rows)) return false;
  if (detail::alikePairs(t.rows, sameMember) != sizeof...(Rows)) return false;
  if (detail::alikePairs(t.rows, sameSource) != sourced) return false;
  return std::apply(
      [](const auto&... r) { return ((!r.key.empty() && detail::writtenFitsMember(r)) && ...); },
      t.rows);
}

/// Whether the keys of the first `rows` rows (all of them by default)
/// ascend in byte order, as a key-value map's are written.
template <class T, class... Rows>
consteval bool keysAscend(const Table<T, Rows...>& t, size_t rows = sizeof...(Rows)) {
  return std::apply(
      [rows](const auto&... r) {
        std::string_view last;
        size_t n = 0;
        bool ascending = true;
        ((ascending = ascending && (n == 0 || n >= rows || last < r.key), last = r.key, ++n), ...);
        return ascending;
      },
      t.rows);
}

namespace detail {

using base::json::Writer;

inline void writeValue(Writer& w, const std::string& v) {
  w.string(v);
}
inline void writeValue(Writer& w, const std::vector<std::string>& v) {
  w.strings(v);
}
inline void writeValue(Writer& w, int64_t v) {
  w.integer(v);
}
inline void writeValue(Writer& w, double v) {
  w.number(v);
}
inline void writeValue(Writer& w, bool v) {
  w.boolean(v);
}
inline void writeValue(Writer& w, const base::Timestamp& v) {
  w.time(v);
}
inline void writeValue(Writer& w, const base::json::Value& v) {
  w.value(v);
}
// A record: its own writeJSON.
template <class M>
requires requires(Writer& w, const M& v) {
  writeJSON(w, v);
}
void writeValue(Writer& w, const M& v) {
  writeJSON(w, v);
}
template <class M>
void writeValue(Writer& w, const std::vector<M>& v) {
  w.beginArray();
  for (const M& e : v) writeValue(w, e);
  w.endArray();
}

template <class M>
bool isEmpty(const M& v) {
  if constexpr (requires { v.empty(); })
    return v.empty();
  else if constexpr (std::equality_comparable<M>)
    return v == M{};
  else
    return false;  // a row that allows it is refused by rowsAreSound
}

template <class R, class M>
void writeRow(Writer& w, const R& row, const M& v) {
  if constexpr (isOptional<M>) {
    bool absent = !v;
    if constexpr (std::is_same_v<M, std::optional<base::json::Value>>)
      absent = absent || v->is_null();
    if (absent) {
      if (row.written != Written::orNull) return;
      w.key(row.key);
      w.null();
      return;
    }
    w.key(row.key);
    writeValue(w, *v);
  } else {
    if (row.written == Written::ifNotEmpty && isEmpty(v)) return;
    w.key(row.key);
    writeValue(w, v);
  }
}

template <class Src, class S, class M>
decltype(auto) take(Src&& src, M S::*p) {
  return (std::forward<Src>(src).*p);
}
template <class Src, class S, class N, class M>
decltype(auto) take(Src&& src, const Nested<S, N, M>& p) {
  return ((std::forward<Src>(src).*p.outer).*p.inner);
}
template <class Src, class S, class M>
M take(Src&& src, M (*f)(const S&)) {
  return f(src);
}

}  // namespace detail

/// Writes `v` as an object, member by member as its rows say.
template <class T, class... Rows>
void writeRows(base::json::Writer& w, const Table<T, Rows...>& t, const T& v) {
  w.beginObject();
  std::apply([&](const auto&... row) { (detail::writeRow(w, row, v.*row.member), ...); }, t.rows);
  w.endObject();
}

/// A T made from `src` by the sources of its rows: moved from when `src`
/// is an rvalue, each sourced member once. Unsourced members keep their
/// defaults, as do reportOnly ones in a submit reply.
template <class T, class... Rows, class Src>
T copyRows(const Table<T, Rows...>& t, Src&& src, Copy which = Copy::report) {
  T out{};
  std::apply(
      [&](const auto&... row) {
        const auto copy = [&](const auto& r) {
          if constexpr (!std::is_same_v<decltype(r.from), unsourced>)
            if (which == Copy::report || r.copied == Copied::inEveryCopy)
              out.*r.member = detail::take(std::forward<Src>(src), r.from);
        };
        (copy(row), ...);
      },
      t.rows);
  return out;
}

}  // namespace morvane::task
