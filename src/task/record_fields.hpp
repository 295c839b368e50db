// The field tables of the task records (task/table.hpp says what is made
// from them); a request's fields are requestFields (task/request_fields.hpp).
// A new member is one row here.
#pragma once

#include "task/table.hpp"
#include "task/task.hpp"

namespace morvane::task {
namespace detail {
using enum Written;
using enum Copied;

// clang-format off
inline constexpr auto recordRows = table<Record>("Record",
    row("task_id",                &Record::TaskID),
    row("request",                &Record::Request),
    row("status",                 &Record::Status),
    row("command",                &Record::Command,              ifNotEmpty),
    row("command_string",         &Record::CommandString,        ifNotEmpty),
    row("worker_pid",             &Record::WorkerPID,            ifNotEmpty),
    row("child_pid",              &Record::ChildPID,             ifNotEmpty),
    row("exit_code",              &Record::ExitCode,             ifPresent),
    row("started_at",             &Record::StartedAt,            ifPresent),
    row("completed_at",           &Record::CompletedAt,          ifPresent),
    row("last_activity_at",       &Record::LastActivityAt,       ifPresent),
    row("stdout_path",            &Record::StdoutPath),
    row("stderr_path",            &Record::StderrPath),
    row("result_path",            &Record::ResultPath),
    row("normalized_result_path", &Record::NormalizedResultPath),
    row("error",                  &Record::Error,                ifNotEmpty),
    row("launcher",               &Record::Launcher,             ifNotEmpty),
    row("worker_start_ticks",     &Record::WorkerStartTicks,     ifNotEmpty),
    row("child_start_ticks",      &Record::ChildStartTicks,      ifNotEmpty),
    row("follows",                &Record::Follows,              ifNotEmpty),
    row("session_id",             &Record::SessionID,            ifPresent),
    row("usage",                  &Record::Usage,                ifPresent),
    row("thread_total",           &Record::ThreadTotal,          ifPresent),
    row("retry_of",               &Record::RetryOf,              ifNotEmpty),
    row("slurm_job_id",           &Record::SlurmJobID,           ifNotEmpty),
    row("host",                   &Record::Host,                 ifNotEmpty));

// Only event_type comes without an omission rule; the other five rows are ifNotEmpty, so a plain
// event shrinks to little more than its type. A reader has to take a missing is_error or
// is_terminal as the member's empty value, not as unknown. Giving one of them a third, unknown
// state would need ifPresent and an optional member.
inline constexpr auto normalizedEventRows = table<NormalizedEvent>("NormalizedEvent",
    row("event_type",  &NormalizedEvent::EventType),
    row("raw_type",    &NormalizedEvent::RawType,    ifNotEmpty),
    row("text",        &NormalizedEvent::Text,       ifNotEmpty),
    row("tool_name",   &NormalizedEvent::ToolName,   ifNotEmpty),
    row("is_error",    &NormalizedEvent::IsError,    ifNotEmpty),
    row("is_terminal", &NormalizedEvent::IsTerminal, ifNotEmpty));

// structured_output is the one row here under ifNotNull: its key is left out for null, and
// emptiness is not what is tested. The count, the types and the events are separate members with
// separate rules, so nothing in this table keeps them in step; whoever fills the struct has to. A
// count of 0 drops its key, and a reader should take a missing stream_event_count as 0.
inline constexpr auto normalizedResultRows = table<NormalizedResult>("NormalizedResult",
    row("output_mode",        &NormalizedResult::OutputMode),
    row("final_text",         &NormalizedResult::FinalText,        ifNotEmpty),
    row("structured_output",  &NormalizedResult::StructuredOutput, ifNotNull),
    row("stream_event_count", &NormalizedResult::StreamEventCount, ifNotEmpty),
    row("stream_event_types", &NormalizedResult::StreamEventTypes, ifNotEmpty),
    row("events",             &NormalizedResult::Events,           ifNotEmpty));

// A record's report: payloadFromRecord copies the members the last columns
// name; the MCP submit reply leaves out the reportOnly ones.
inline constexpr auto resultPayloadRows = table<ResultPayload>("ResultPayload",
    row("task_id",                &ResultPayload::TaskID,               always,     &Record::TaskID),
    row("provider",               &ResultPayload::Provider,             always,     nested(&Record::Request, &Request::Provider)),
    row("status",                 &ResultPayload::Status,               always,     &Record::Status),
    row("queue_position",         &ResultPayload::QueuePosition,        ifPresent),
    row("worker_pid",             &ResultPayload::WorkerPID,            ifNotEmpty, &Record::WorkerPID),
    row("child_pid",              &ResultPayload::ChildPID,             ifNotEmpty, &Record::ChildPID),
    row("exit_code",              &ResultPayload::ExitCode,             ifPresent,  &Record::ExitCode,             reportOnly),
    row("command",                &ResultPayload::Command,              ifNotEmpty, &Record::CommandString),
    row("result",                 &ResultPayload::Result,               ifNotEmpty),
    row("normalized_result",      &ResultPayload::NormalizedResult,     ifPresent),
    row("error",                  &ResultPayload::Error,                ifNotEmpty, &Record::Error,                reportOnly),
    row("started_at",             &ResultPayload::StartedAt,            ifPresent,  &Record::StartedAt),
    row("completed_at",           &ResultPayload::CompletedAt,          ifPresent,  &Record::CompletedAt,          reportOnly),
    row("last_activity_at",       &ResultPayload::LastActivityAt,       ifPresent,  &Record::LastActivityAt,       reportOnly),
    row("stdout_path",            &ResultPayload::StdoutPath,           ifNotEmpty, &Record::StdoutPath),
    row("stderr_path",            &ResultPayload::StderrPath,           ifNotEmpty, &Record::StderrPath),
    row("result_path",            &ResultPayload::ResultPath,           ifNotEmpty, &Record::ResultPath),
    row("normalized_result_path", &ResultPayload::NormalizedResultPath, ifNotEmpty, &Record::NormalizedResultPath, reportOnly),
    row("session_id",             &ResultPayload::SessionID,            ifPresent,  &Record::SessionID,            reportOnly),
    row("usage",                  &ResultPayload::Usage,                ifPresent,  &Record::Usage,                reportOnly),
    row("labels",                 &ResultPayload::Labels,               ifNotEmpty, nested(&Record::Request, &Request::Labels)),
    row("slurm_job_id",           &ResultPayload::SlurmJobID,           ifNotEmpty, &Record::SlurmJobID),
    row("host",                   &ResultPayload::Host,                 ifNotEmpty, &Record::Host));

// The rows name no source members, unlike those of the report and the envelope, so the values have
// to be filled in by code of their own. Each stream has a truncated and bytes pair, both
// ifNotEmpty: with all four empty, only task_id, stdout and stderr are named, and with just
// stdout's pair set there are five keys. Both texts keep their keys even when empty.
inline constexpr auto logsPayloadRows = table<LogsPayload>("LogsPayload",
    row("task_id", &LogsPayload::TaskID),
    row("stdout",  &LogsPayload::Stdout),
    row("stderr",  &LogsPayload::Stderr),
    row("stdout_truncated", &LogsPayload::StdoutTruncated, ifNotEmpty),
    row("stdout_bytes",     &LogsPayload::StdoutBytes,     ifNotEmpty),
    row("stderr_truncated", &LogsPayload::StderrTruncated, ifNotEmpty),
    row("stderr_bytes",     &LogsPayload::StderrBytes,     ifNotEmpty));

// A key-value map: its first seven keys always present, in ascending order;
// the session and usage after them, only when known. Copied from the
// report by renderResultPayload.
inline constexpr auto normalizedEnvelopeRows = table<NormalizedEnvelope>("NormalizedEnvelope",
    row("error",                  &NormalizedEnvelope::Error,                always, &ResultPayload::Error),
    row("exit_code",              &NormalizedEnvelope::ExitCode,             orNull, &ResultPayload::ExitCode),
    row("normalized_result",      &NormalizedEnvelope::NormalizedResult,     orNull, &ResultPayload::NormalizedResult),
    row("normalized_result_path", &NormalizedEnvelope::NormalizedResultPath, always, &ResultPayload::NormalizedResultPath),
    row("provider",               &NormalizedEnvelope::Provider,             always, &ResultPayload::Provider),
    row("status",                 &NormalizedEnvelope::Status,               always, &ResultPayload::Status),
    row("task_id",                &NormalizedEnvelope::TaskID,               always, &ResultPayload::TaskID),
    row("session_id",             &NormalizedEnvelope::SessionID,            ifPresent, &ResultPayload::SessionID),
    row("usage",                  &NormalizedEnvelope::Usage,                ifPresent, &ResultPayload::Usage));

// clang-format on
}  // namespace detail

// Refers to the rows in detail without copying them, while short names such as always and
// ifPresent stay inside detail. The quick reader in stored_record.cpp takes its keys from this
// table and starts each search at the row after the last one found. After usage, index 21, a next
// key of host, index 25, costs four comparisons: 22, 23, 24 and 25. Another order still works,
// since the search wraps round, but costs more. A row whose member type has no readValue there
// stops that file from compiling.
inline constexpr auto& recordTable = detail::recordRows;
inline constexpr auto& normalizedEventTable = detail::normalizedEventRows;
inline constexpr auto& normalizedResultTable = detail::normalizedResultRows;
// Key and source names do not match everywhere: command is copied from Record::CommandString, not
// from Record::Command, and provider and labels are reached through the record's request. The rows
// queue_position, result and normalized_result have no source, so copying from a record leaves
// them untouched and they must be set separately. A new row without a source member behaves the
// same way, and one without reportOnly also shows up in the submit reply.
inline constexpr auto& resultPayloadTable = detail::resultPayloadRows;
inline constexpr auto& logsPayloadTable = detail::logsPayloadRows;
// The envelope copies from the report but omits less. For a task without an exit code the report
// drops exit_code, while the envelope writes it as null; an empty error is likewise dropped there
// and kept here as an always row. A new key that must be present belongs at its sorted place among
// the first seven, before session_id, and an optional one after them.
inline constexpr auto& normalizedEnvelopeTable = detail::normalizedEnvelopeRows;

}  // namespace morvane::task
