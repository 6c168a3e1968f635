#pragma once
// The earlier redaction, kept as a reference for differential tests and benchmarks.
#include <string>
#include <string_view>

namespace ferrowave::sensor::oracle {

// What the earlier implementation gives for `text`.
std::string redact(std::string_view text);

// The same, with the regular-expression engine trying every position of the text.
std::string redactFullScan(std::string_view text);

}  // namespace ferrowave::sensor::oracle
