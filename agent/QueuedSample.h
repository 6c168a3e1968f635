#pragma once
// One element of the upload queue as its file holds it. A run sends at most a handful of samples
// but loads and saves the whole queue, so an element is checked on loading without being built,
// kept as the text it was read as, written back unchanged, and decoded only when it is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/Records.h"

namespace ferrowave::agent {

class QueuedSample {
public:
    // A sample of this run: encoded when the queue is saved.
    QueuedSample(const Pending& pending);  // NOLINT(google-explicit-constructor): queues of both kinds share their rules
    // An element text that `checkQueued` accepted, with the sample time it found.
    QueuedSample(std::int64_t timestamp, std::string text) : timestamp_(timestamp), text_(std::move(text)) {}

    std::int64_t timestamp() const { return timestamp_; }
    // The sample and its status; throws std::runtime_error when the text does not decode.
    Pending pending() const;
    // The element's text: as read, or this run's sample encoded; throws std::runtime_error when a
    // value cannot be written as JSON.
    std::string text() const;

private:
    std::int64_t timestamp_;
    std::string text_;
    std::optional<Pending> value_;
};

// The sample time of an element text, when the text would parse and decode as a queue element
// (exactly as `decodePending(parseJson(text))` would), walked without building a value.
std::optional<std::int64_t> checkQueued(std::string_view text);

}  // namespace ferrowave::agent
