/*
 * Converts task records to and from JSON and copies a record into its reports, with the field
 * tables deciding keys, order and omissions. Writing walks a table row by row; decoding expands
 * the same table at compile time into key and function pairs, which `decodeObject` receives.
 * `Request` has an array of its own whose members are a variant of member pointers, so it is
 * visited instead of going through `writeRows`.
 */
#include "task/task.hpp"

#include <concepts>
#include <utility>

#include "task/record_fields.hpp"
#include "task/request_fields.hpp"

namespace morvane::task {

using base::Result;
using base::json::Field;
using base::json::Node;
using base::json::Writer;

// A member added to one of these types without a row stops the build: `LogsPayload` has seven
// members, so its table must have seven rows.
static_assert(rowsAreSound(recordTable) && rowsAreSound(normalizedEventTable) &&
                  rowsAreSound(normalizedResultTable) && rowsAreSound(resultPayloadTable) &&
                  rowsAreSound(logsPayloadTable) && rowsAreSound(normalizedEnvelopeTable),
              "every member of a record type has one row, under one key, written as its type "
              "allows, and no member of a source is copied twice");
// Rows from the eighth on are not compared, so the session and usage can follow the task's ID
// without being in order.
static_assert(keysAscend(normalizedEnvelopeTable, 7),
              "an envelope's seven members are written as a key-value map");

bool Record::Terminal() const noexcept {
  return Status == StatusSucceeded || Status == StatusFailed || Status == StatusCancelled;
}

namespace {

using detail::writeValue;

// A request member, left out as its row says.
template <class T>
void writeMember(Writer& w, const RequestField& f, const T& v) {
  if (f.written == Written::ifNotEmpty && v == T{}) return;
  w.key(f.key);
  writeValue(w, v);
}

// Partial ordering prefers this overload for optionals. Only absence drops the key, so a
// `SkipPermissions` set to false is still written.
template <class T>
void writeMember(Writer& w, const RequestField& f, const std::optional<T>& v) {
  if (!v) return;
  w.key(f.key);
  writeValue(w, *v);
}

}  // namespace

void writeJSON(Writer& w, const Request& v) {
  w.beginObject();
  for (const RequestField& f : requestFields)
    std::visit([&](auto member) { writeMember(w, f, v.*member); }, f.member);
  w.endObject();
}

void writeJSON(Writer& w, const NormalizedEnvelope& v) {
  writeRows(w, normalizedEnvelopeTable, v);
}

void writeJSON(Writer& w, const RenderedPayload& v) {
  std::visit([&](const auto& payload) { writeJSON(w, payload); }, v);
}

void writeJSON(Writer& w, const std::vector<RenderedPayload>& v) {
  w.beginArray();
  for (const auto& payload : v) writeJSON(w, payload);
  w.endArray();
}

// The mode must match exactly: an empty one gives the full payload.
RenderedPayload renderResultPayload(const ResultPayload& payload, std::string_view mode) {
  if (mode != "normalized") return payload;
  return copyRows(normalizedEnvelopeTable, payload);
}

// Members without a source, and reportOnly ones in a submit reply, keep their defaults.
ResultPayload payloadFromRecord(const Record& rec, Copy which) {
  return copyRows(resultPayloadTable, rec, which);
}

namespace {

using base::json::decode;
using task::decode;

// Decodes into a fresh list and moves it over at the end, so a bad element leaves `out` untouched.
// Null also keeps the old list, while [] empties it.
Result<void> decode(const Node& n, std::vector<NormalizedEvent>& out) {
  if (n.is_null()) return {};
  if (!n.is_array()) return base::fail(base::json::typeError(n, "[]NormalizedEvent"));
  std::vector<NormalizedEvent> events(n.size());
  for (size_t i = 0; i < n.size(); ++i) TRY(decode(n[i], events[i]));
  out = std::move(events);
  return {};
}

// Starts from the value already held, or a default one, and stores the result only on success.
template <class T>
requires std::same_as<T, NormalizedResult> || std::same_as<T, Usage> ||
    std::same_as<T, TokenCounts> || std::same_as<T, std::string>
        Result<void> decode(const Node& n, std::optional<T>& out) {
  if (n.is_null()) return {};
  T v = out.value_or(T{});
  TRY(decode(n, v));
  out = std::move(v);
  return {};
}

// A decoding table, one entry per row of a field table, made at compile
// time so that each entry decodes straight into its member.
template <class T, size_t N>
struct Decoding {
  // Wrapped in a struct because a function cannot return a plain array.
  Field<T> fields[N];
};

template <size_t I>
Result<void> decodeRequestField(const Node& n, Request& out) {
  // Must be constexpr: its index is a template argument of `std::get`, which picks the member
  // pointer's type.
  constexpr RequestMember member = requestFields[I].member;
  return base::json::decode(n, out.*std::get<member.index()>(member));
}

template <size_t... I>
constexpr Decoding<Request, sizeof...(I)> requestDecoding(std::index_sequence<I...>) {
  return {{Field<Request>{requestFields[I].key, decodeRequestField<I>}...}};
}

template <auto& table, size_t I, class T>
Result<void> decodeRow(const Node& n, T& out) {
  // Unqualified, so that overload resolution can reach the decoders of nested records, event lists
  // and optionals.
  return decode(n, out.*std::get<I>(table.rows).member);
}

template <auto& table, class T, size_t... I>
constexpr Decoding<T, sizeof...(I)> decodingOf(std::index_sequence<I...>) {
  return {{Field<T>{std::get<I>(table.rows).key, decodeRow<table, I, T>}...}};
}

template <auto& table, class T>
Result<void> decodeRows(const Node& n, T& out) {
  // Static, so the array is built once for each table and type, not on every call.
  static constexpr auto decoding =
      decodingOf<table, T>(std::make_index_sequence<std::tuple_size_v<decltype(table.rows)>>{});
  return base::json::decodeObject(n, decoding.fields, table.name, out);
}

}  // namespace

Result<void> decode(const Node& n, Request& out) {
  static constexpr auto decoding =
      requestDecoding(std::make_index_sequence<std::size(requestFields)>{});
  return base::json::decodeObject(n, decoding.fields, "Request", out);
}

// The writer and the decoder of a type with a field table.
#define MORVANE_TABLE_FORMS(T, table)          \
  void writeJSON(Writer& w, const T& v) {      \
    writeRows(w, table, v);                    \
  }                                            \
  Result<void> decode(const Node& n, T& out) { \
    return decodeRows<table>(n, out);          \
  }

// A type listed here needs its table in the checks above too. The envelope is absent because it is
// only written.
MORVANE_TABLE_FORMS(Record, recordTable)
MORVANE_TABLE_FORMS(NormalizedEvent, normalizedEventTable)
MORVANE_TABLE_FORMS(NormalizedResult, normalizedResultTable)
MORVANE_TABLE_FORMS(ResultPayload, resultPayloadTable)
MORVANE_TABLE_FORMS(LogsPayload, logsPayloadTable)

#undef MORVANE_TABLE_FORMS

}  // namespace morvane::task
