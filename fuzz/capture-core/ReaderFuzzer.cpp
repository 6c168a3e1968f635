// Any bytes as a capture file: the summary either succeeds or fails with the capture core's
// error, never reads out of bounds, and its dictionary always serialises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"

using namespace ferrowave;

namespace {

const VendorTable& table() {
    static const VendorTable oui{{"001F33", "NETGEAR"}, {"A1B2C3", "Acme"}};
    return oui;
}

void check(const CaptureSummary& s) {
    // Every string in the dictionary is valid UTF-8, so serialising cannot throw.
    (void)s.dictionary().dump();
    if (s.frames < 0 || s.beacons > s.management) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input as a file, through the streaming reader.
    int fd = ::memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    try {
        check(CaptureCore::summarize(fd, &table()));
    } catch (const CaptureCoreError&) {
    }
    ::close(fd);

    // The input as one radiotap record, so that the frame decoder is reached directly.
    capture_detail::SummaryState state;
    capture_detail::parseRadiotap({data, size}, state);
    capture_detail::finishSummary(state, table());
    check(state.summary);
    return 0;
}
