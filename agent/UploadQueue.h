#pragma once
// The upload queue's rules: which service origins the agent accepts, how a new sample joins the
// queue, and the upload loop that drains it within nine attempts in any rolling minute.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ApiClient.h"
#include "agent/QueuedSample.h"
#include "agent/Records.h"

namespace ferrowave::agent {

inline constexpr std::int64_t kRateWindowMs = 60000;
inline constexpr std::size_t kMaxAttemptsPerWindow = 9;

inline constexpr const char* kStopOffline = "Upload unavailable. Sample saved for retry.";
inline constexpr const char* kStopTokenRejected = "Pair again (sensor token rejected).";
inline constexpr const char* kStopForbidden = "This account cannot use Tessaly.";
inline constexpr const char* kStopRateLimited = "Rate limited. Try again later.";

// The text itself when it is an https origin (scheme in any case) with a host, no user, password,
// query or fragment, and an empty path or "/"; nothing otherwise.
std::optional<std::string> validBase(std::string_view text);
// The origin (scheme, host, port; no trailing "/") of an ingest URL whose path is exactly
// "/monitor/ingest", when that origin passes `validBase`.
std::optional<std::string> originOfIngest(std::string_view text);

// Prunes samples outside the sample-time window, appends `pending` when its time is inside it
// and not queued yet, and sorts by sample time (stable).
void insertUnique(const Pending& pending, std::vector<Pending>& queue, std::int64_t now);
void insertUnique(const Pending& pending, std::vector<QueuedSample>& queue, std::int64_t now);

// Uploads from the head while the queue holds samples and fewer than nine attempts fall in the
// last minute. Nothing when it ended without a stop; otherwise the stop message.
std::optional<std::string> drain(std::vector<Pending>& queue, std::vector<std::int64_t>& recentUploads,
                                 SampleUploading& api, const std::string& base, const std::string& token,
                                 std::int64_t now, const std::function<void()>& onUploaded = {});
// The same over the elements of the queue file: only the samples sent are decoded.
std::optional<std::string> drain(std::vector<QueuedSample>& queue, std::vector<std::int64_t>& recentUploads,
                                 SampleUploading& api, const std::string& base, const std::string& token,
                                 std::int64_t now, const std::function<void()>& onUploaded = {});

}  // namespace ferrowave::agent
