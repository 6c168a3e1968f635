/*
 * Resolves one name within a deadline, either through getaddrinfo or by sending a hand-built A
 * query over UDP to each configured server in turn. Server texts become socket addresses, and the
 * query is built once with a random id. Each server gets a connected socket and its share of the
 * remaining time. The first answer that reports success and holds an A or AAAA record ends the
 * lookup. Answers are parsed only far enough to skip names and find such a record.
 */
#include "agent/DnsLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "common/ByteReader.h"

namespace ferrowave::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kClassIN = 1;
// Size of the receive buffer; recv on a datagram socket discards any bytes past it, and a cut
// answer then fails to parse.
constexpr std::size_t kMaxAnswer = 4096;

struct ServerAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Accepts only a whole decimal text from 1 to 65535: "53" gives 53, while "0", "65536", "53x" or
// an empty text give nothing.
std::optional<std::uint16_t> portOf(std::string_view text) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::optional<ServerAddress> parseServer(const std::string& text) {
    std::string host = text;
    std::uint16_t port = 53;
    // Bracketed form: "[::1]:5353" gives host ::1 and port 5353, and "[::1]" alone keeps port 53.
    // Anything but ':' after the bracket is refused.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            auto p = portOf(std::string_view(text).substr(close + 2));
            if (!p) return std::nullopt;
            port = *p;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        auto p = portOf(std::string_view(text).substr(colon + 1));
        if (!p) return std::nullopt;
        port = *p;
    }
    // One storage serves both families; whichever inet_pton accepts sets the family and the length
    // later passed to connect.
    ServerAddress s;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        s.length = sizeof(sockaddr_in);
        return s;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        s.length = sizeof(sockaddr_in6);
        return s;
    }
    // A host name rather than a numeric address is refused; no resolution is attempted here.
    return std::nullopt;
}

// A name in an answer: labels, possibly ending in a compression pointer. Only skipped.
bool skipName(ByteReader& r) {
    // The 128-label cap bounds the walk even on malformed input. A length byte with only one of
    // its top two bits set is a reserved form and fails.
    for (int labels = 0; labels < 128; ++labels) {
        auto len = r.u8();
        if (!len) return false;
        if (*len == 0) return true;
        if ((*len & 0xC0) == 0xC0) return r.u8().has_value();  // a pointer ends the name
        if ((*len & 0xC0) != 0) return false;
        if (!r.skip(*len)) return false;
    }
    return false;
}

bool askServer(const ServerAddress& server, const std::vector<std::uint8_t>& query, std::uint16_t id,
               Clock::time_point deadline) {
    // The Closer below closes this descriptor on every return path.
    const int fd = ::socket(server.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A connected socket only hears from the server it asked.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) return false;
    if (::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return false;
    std::vector<std::uint8_t> buffer(kMaxAnswer);
    for (;;) {
        // The remaining time is recomputed on each pass, so stray datagrams and interrupted polls
        // cannot stretch the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;  // refused: nobody listens there
        }
        // A stray datagram with another id is not the answer; keep waiting for ours.
        if (n >= 2 && ((buffer[0] << 8) | buffer[1]) != id) continue;
        // The first datagram with our id decides. A failed or addressless answer ends this
        // server's turn without waiting for another; a datagram under 2 bytes reaches here and
        // fails to parse.
        return dnsAnswerHasAddress(std::span(buffer.data(), static_cast<std::size_t>(n)), id);
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dnsQuery(const std::string& name, std::uint16_t id) {
    // Header: the id in network order, flags 0x0100, one question, and zero answer, authority and
    // additional counts.
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                0x01, 0x00,  // recursion desired
                                0, 1, 0, 0, 0, 0, 0, 0};
    std::string_view rest = name;
    // One trailing dot is allowed, so "example.com." and "example.com" give the same query; the
    // 253-byte limit counts the name without it.
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 253) return std::nullopt;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        // Empty labels, as in "a..b", and labels over 63 bytes are refused; a larger length byte
        // would read as a pointer or a reserved form.
        if (label.empty() || label.size() > 63) return std::nullopt;
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        // Catches a second trailing dot: "a.b.." loses one dot above, and the empty rest after
        // "b." is refused here.
        if (rest.empty()) return std::nullopt;
    }
    q.push_back(0);
    // Ends the name with a zero byte, then writes QTYPE A and QCLASS IN as big-endian 16-bit
    // values.
    q.insert(q.end(), {0, kTypeA, 0, kClassIN});
    return q;
}

bool dnsAnswerHasAddress(std::span<const std::uint8_t> answer, std::uint16_t id) {
    ByteReader r(answer);
    auto gotId = r.u16be();
    auto flags = r.u16be();
    auto qd = r.u16be(), an = r.u16be();
    // The four skipped bytes are the authority and additional counts, which are never read.
    if (!gotId || !flags || !qd || !an || !r.skip(4)) return false;
    // Requires the id we sent, the response bit 0x8000 and a response code of zero; flags 0x8183,
    // for example, carry code 3 and fail.
    if (*gotId != id || (*flags & 0x8000) == 0 || (*flags & 0x000F) != 0) return false;
    for (unsigned i = 0; i < *qd; ++i)
        if (!skipName(r) || !r.skip(4)) return false;
    for (unsigned i = 0; i < *an; ++i) {
        if (!skipName(r)) return false;
        auto type = r.u16be(), cls = r.u16be();
        if (!type || !cls || !r.skip(4)) return false;
        auto length = r.u16be();
        if (!length || !r.skip(*length)) return false;
        // Records of other types, such as a CNAME ahead of the address, are skipped over. A
        // 16-byte AAAA record also counts, even though the query asks for A.
        if (*cls == kClassIN && ((*type == kTypeA && *length == 4) || (*type == kTypeAAAA && *length == 16)))
            return true;
    }
    return false;
}

bool lookUpName(const DnsLookupSettings& settings) {
    if (settings.name.empty()) return false;
    // With no servers configured, the system resolver decides; its result list is freed and only
    // success matters.
    if (settings.servers.empty()) {
        addrinfo* result = nullptr;
        const int rc = ::getaddrinfo(settings.name.c_str(), nullptr, nullptr, &result);
        if (result != nullptr) ::freeaddrinfo(result);
        return rc == 0;
    }
    // One generator per thread, seeded once, so concurrent lookups draw query ids without a lock.
    static thread_local std::mt19937 random{std::random_device{}()};
    const auto id = static_cast<std::uint16_t>(random());
    auto query = dnsQuery(settings.name, id);
    if (!query) return false;
    const auto deadline = Clock::now() + settings.timeout;
    // The servers in turn, each given an equal share of what time is left.
    for (std::size_t i = 0; i < settings.servers.size(); ++i) {
        auto server = parseServer(settings.servers[i]);
        if (!server) continue;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // Example: with 5000 ms left and three servers still in the list, this one gets about 1667
        // ms. Time it does not use is shared among the rest, and unparseable entries still count
        // in the divisor.
        const auto share = left / static_cast<long>(settings.servers.size() - i);
        if (askServer(*server, *query, id, Clock::now() + share)) return true;
    }
    return false;
}

}  // namespace ferrowave::agent
