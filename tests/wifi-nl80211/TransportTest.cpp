// The transport over sockets with a kernel played on the other end of each socket: a request
// whose answer is lost fails alone, the nl80211 family id stays known, and the next request goes
// out on a fresh socket while the late answer stays on the old one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/wifi/nl80211/NetlinkSocket.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;
using namespace std::chrono_literals;

class PairEnd final : public nl80211::Endpoint {
public:
    explicit PairEnd(int fd) : fd_(fd) {}
    ~PairEnd() override { ::close(fd_); }
    int fd() const override { return fd_; }
    std::uint32_t port() const override { return kPort; }

private:
    int fd_;
};

// Each socket the transport opens is one end of a socket pair; on the other end a thread answers
// every request with an interface dump, except that the first socket's first answer stops after
// its first message, as a kernel's reply that is lost on the way.
class PlayedKernel final : public nl80211::Connector {
public:
    ~PlayedKernel() override {
        for (auto& t : threads_) t.join();
    }
    std::unique_ptr<nl80211::Endpoint> requests() override {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
        const bool first = sockets++ == 0;
        threads_.emplace_back([kernelEnd = sv[1], first] { serve(kernelEnd, first); });
        return std::make_unique<PairEnd>(sv[0]);
    }
    std::optional<std::uint16_t> family(nl80211::Endpoint&) override {
        ++lookups;
        return kFamily;
    }
    std::unique_ptr<nl80211::Endpoint> scanEvents() override { return nullptr; }

    int sockets = 0;
    int lookups = 0;

private:
    static void serve(int fd, bool loseFirst) {
        std::vector<std::uint8_t> buffer(65536);
        for (bool first = true;; first = false) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 16) break;  // the transport closed its end
            const std::uint32_t seq = buffer[8] | buffer[9] << 8 | buffer[10] << 16 | std::uint32_t{buffer[11]} << 24;
            const std::vector<Attr> record{u32(NL80211_ATTR_IFINDEX, 3), str(NL80211_ATTR_IFNAME, "wlan0"),
                                           u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)};
            const Octets message = genl(kFamily, NL80211_CMD_NEW_INTERFACE, NLM_F_MULTI, seq, kPort, record);
            const Octets reply = loseFirst && first ? message : concat({message, done(seq, kPort)});
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
    std::vector<std::thread> threads_;
};

TEST(Nl80211Transport, ALostAnswerFailsItsOwnRequestOnly) {
    auto kernel = std::make_shared<PlayedKernel>();
    {
        auto transport = nl80211::makeSocketTransport(kernel);
        ASSERT_EQ(transport->family(), kFamily);
        const nl::Reply lost = transport->request(nl80211::interfaceDumpRequest(kFamily), true, 300ms);
        EXPECT_EQ(lost.error, -ETIMEDOUT);
        // The family id is still known, and the next requests are answered on a fresh socket.
        EXPECT_EQ(transport->family(), kFamily);
        for (int i = 0; i < 2; ++i) {
            const nl::Reply next = transport->request(nl80211::interfaceDumpRequest(kFamily), true, 10s);
            EXPECT_EQ(next.error, 0);
            ASSERT_EQ(next.messages.size(), 1u);
            EXPECT_EQ(nl80211::parseInterface(next.messages[0])->name, "wlan0");
        }
        EXPECT_EQ(kernel->lookups, 1);
        EXPECT_EQ(kernel->sockets, 2);
    }
}

}  // namespace
}  // namespace ferrowave
