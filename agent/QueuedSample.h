#pragma once
// One element of the upload queue as its file holds it. A run sends at most a handful of samples
// but loads and saves the whole queue, so an element is checked on loading without being built,
// kept as the text it was read as, written back unchanged, and decoded only when it is sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/Records.h"

namespace ferrowave::agent {

class QueuedSample {
public:
    // A sample of this run: encoded when the queue is saved.
    QueuedSample(const Pending& pending);  // NOLINT(google-explicit-constructor): queues of both kinds share their rules
    // An element that `checkQueued` accepted, with the sample time it found: `text` lies inside
    // `file`, which the elements of one queue file share rather than each holding a copy.
    QueuedSample(std::int64_t timestamp, std::shared_ptr<const std::string> file, std::string_view text)
        : timestamp_(timestamp), file_(std::move(file)), text_(text) {}

    std::int64_t timestamp() const { return timestamp_; }
    // The sample and its status; throws std::runtime_error when the text does not decode.
    Pending pending() const;
    // The text the element was read as; nothing for a sample of this run.
    std::optional<std::string_view> stored() const;

private:
    std::int64_t timestamp_;
    std::shared_ptr<const std::string> file_;
    std::string_view text_;
    // Held apart: a queue of a week of elements moves and sorts small handles, not samples.
    std::shared_ptr<const Pending> value_;
};

// The sample time of an element text, when the text would parse and decode as a queue element
// (exactly as `decodePending(parseJson(text))` would), walked without building a value.
std::optional<std::int64_t> checkQueued(std::string_view text);

}  // namespace ferrowave::agent
