/*
 * Fakes for the capture engine's tests: framesOf loads a capture file into memory, and
 * FakeSource::open gives handles that replay those frames a pass at a time while moving the shared
 * FakeClock forward. The source counts successful opens, and each destroyed handle counts a close,
 * so equal counts show every handle was freed. FakeInhibitor's holds raise `held` while alive and
 * lower it when destroyed.
 */
#include "tests/helper/EngineFakes.h"

#include <stdexcept>

namespace ferrowave::helper::test {

std::vector<Frame> framesOf(const std::string& file) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    if (p == nullptr) throw std::runtime_error(err);
    std::vector<Frame> frames;
    pcap_pkthdr* h;
    const u_char* bytes;
    while (pcap_next_ex(p, &h, &bytes) == 1) frames.push_back({*h, std::vector<u_char>(bytes, bytes + h->caplen)});
    pcap_close(p);
    return frames;
}

class FakeSource::Handle final : public CaptureHandle {
public:
    explicit Handle(FakeSource& s) : s_(s) {}
    ~Handle() override { ++s_.closed_; }
    bool selectLinkType() override { return !s_.radiotapFails; }
    int linkType() const override { return DLT_IEEE802_11_RADIO; }
    int readPass(pcap_handler handler, u_char* user, std::chrono::milliseconds wait) override {
        int pass = pass_++;
        s_.noteWait(wait);
        if (s_.onPass) s_.onPass(pass);
        // Each pass takes the whole wait on a quiet channel.
        s_.clock_->advance(wait);
        if (pass == s_.failOnPass) return -1;
        int n = 0;
        // next_ persists across passes: 192 frames at 10 a pass give 19 full passes, then 2, then
        // 0.
        while (n < s_.framesPerPass && next_ < s_.frames_.size()) {
            const Frame& f = s_.frames_[next_++];
            handler(user, &f.header, f.bytes.data());
            ++n;
        }
        return n;
    }

private:
    FakeSource& s_;
    int pass_ = 0;
    std::size_t next_ = 0;
};

std::unique_ptr<CaptureHandle> FakeSource::open(const std::string& name) {
    {
        std::lock_guard g(m_);
        lastName_ = name;
    }
    // The open time is spent even when the open fails, and only a success counts in opened_.
    clock_->advance(openTakes);
    if (openFails) return nullptr;
    ++opened_;
    return std::make_unique<Handle>(*this);
}

namespace {
class CountedHold final : public PowerInhibitor::Hold {
public:
    explicit CountedHold(std::atomic<int>& held) : held_(held) { ++held_; }
    ~CountedHold() override { --held_; }

private:
    std::atomic<int>& held_;
};
}  // namespace

std::unique_ptr<PowerInhibitor::Hold> FakeInhibitor::acquire(const std::string&) {
    // Counts every request, including refused ones.
    ++acquired;
    if (!available) return nullptr;
    return std::make_unique<CountedHold>(held);
}

}  // namespace ferrowave::helper::test
