// Generated inputs for the micro benchmarks. Every generator is seeded, so
// that two runs measure the same bytes.
#pragma once

#include <cstddef>
#include <string>

namespace morvane::bench {

/// Markdown-like answer text of about `bytes` bytes: prose with accented
/// letters, CJK and emoji, code blocks with tabs, quotes and backslashes,
/// HTML-like characters and a few control characters.
std::string answerText(size_t bytes);

/// The standard output of `claude --output-format stream-json --verbose` for
/// a long session, about `bytes` bytes: an init line, assistant and user
/// lines, then the result line.
std::string claudeStream(size_t bytes);

/// About `bytes` bytes of standard error: progress lines, with a few
/// retried rate-limit errors among them when `withErrors`.
std::string progressStderr(size_t bytes, bool withErrors);

/// A compact JSON document of about `bytes` bytes shaped like a large
/// structured answer: nested objects and arrays of strings, numbers and
/// booleans.
std::string structuredAnswer(size_t bytes);

}  // namespace morvane::bench
