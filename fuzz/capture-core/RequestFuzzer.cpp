// Any bytes as a /capture/start body: a valid request or invalidRequest, nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/capture-core/CaptureCore.h"

using namespace ferrowave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        CaptureRequest r = CaptureCore::parseRequestJSON(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!CaptureCore::validate(r) || r.maxBytes != CaptureCore::maxBytes) std::abort();
    } catch (const CaptureCoreError& e) {
        if (e.code() != CaptureCoreError::Code::invalidRequest) std::abort();
    }
    return 0;
}
