#pragma once
// Netlink messages laid out as the kernel's nl80211 sends them: struct nlmsghdr, struct
// genlmsghdr (version 1), attributes of struct nlattr each padded to four octets, nests
// closed with their full length. Attribute numbers come from the kernel's uapi nl80211.h.
// Written apart from the code under test, so that the tests check the layout, not restate it.
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/wifi/nl80211/Nl80211WiFi.h"

namespace ferrowave::test::kernel {

using Octets = std::vector<std::uint8_t>;

struct Attr {
    std::uint16_t type = 0;
    Octets payload;
};

inline void putLe(Octets& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Attr u8(std::uint16_t t, std::uint8_t v) { return {t, {v}}; }
inline Attr s8(std::uint16_t t, int v) { return {t, {static_cast<std::uint8_t>(static_cast<std::int8_t>(v))}}; }
inline Attr u16(std::uint16_t t, std::uint16_t v) {
    Attr a{t, {}};
    putLe(a.payload, v, 2);
    return a;
}
inline Attr u32(std::uint16_t t, std::uint32_t v) {
    Attr a{t, {}};
    putLe(a.payload, v, 4);
    return a;
}
inline Attr s32(std::uint16_t t, std::int32_t v) { return u32(t, static_cast<std::uint32_t>(v)); }
inline Attr u64(std::uint16_t t, std::uint64_t v) {
    Attr a{t, {}};
    putLe(a.payload, v, 8);
    return a;
}
inline Attr flag(std::uint16_t t) { return {t, {}}; }
inline Attr bytes(std::uint16_t t, Octets v) { return {t, std::move(v)}; }
inline Attr str(std::uint16_t t, const std::string& s) {
    Octets o(s.begin(), s.end());
    o.push_back(0);
    return {t, o};
}

inline Octets encode(const std::vector<Attr>& attrs) {
    Octets out;
    for (const auto& a : attrs) {
        putLe(out, 4 + a.payload.size(), 2);
        putLe(out, a.type, 2);
        out.insert(out.end(), a.payload.begin(), a.payload.end());
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}
// nl80211 opens most nests without NLA_F_NESTED (nla_nest_start_noflag); `marked` sets it.
inline Attr nest(std::uint16_t t, const std::vector<Attr>& inner, bool marked = false) {
    return {static_cast<std::uint16_t>(t | (marked ? NLA_F_NESTED : 0)), encode(inner)};
}

inline Octets message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint32_t pid, const Octets& payload) {
    Octets out;
    putLe(out, 16 + payload.size(), 4);
    putLe(out, type, 2);
    putLe(out, flags, 2);
    putLe(out, seq, 4);
    putLe(out, pid, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}
inline Octets genl(std::uint16_t family, std::uint8_t cmd, std::uint16_t flags, std::uint32_t seq, std::uint32_t pid,
                   const std::vector<Attr>& attrs) {
    Octets payload{cmd, 1, 0, 0};
    Octets body = encode(attrs);
    payload.insert(payload.end(), body.begin(), body.end());
    return message(family, flags, seq, pid, payload);
}
inline Octets done(std::uint32_t seq, std::uint32_t pid, int error = 0) {
    Octets payload;
    putLe(payload, static_cast<std::uint32_t>(error), 4);
    return message(NLMSG_DONE, NLM_F_MULTI, seq, pid, payload);
}
// NLMSG_ERROR echoing the request's header (NLM_F_CAPPED, as with NETLINK_CAP_ACK), with an
// extended-acknowledgement text when one is given.
inline Octets error(std::uint32_t seq, std::uint32_t pid, int negErrno, const Octets& request, const std::string& text = "") {
    Octets payload;
    putLe(payload, static_cast<std::uint32_t>(negErrno), 4);
    payload.insert(payload.end(), request.begin(), request.begin() + 16);
    std::uint16_t flags = NLM_F_CAPPED;
    if (!text.empty()) {
        flags |= NLM_F_ACK_TLVS;
        Octets tlvs = encode({str(NLMSGERR_ATTR_MSG, text)});
        payload.insert(payload.end(), tlvs.begin(), tlvs.end());
    }
    return message(NLMSG_ERROR, flags, seq, pid, payload);
}
inline Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Octets mac(const std::string& text) {
    Octets out;
    for (std::size_t i = 0; i < text.size(); i += 3) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}
inline Octets fromHex(const std::string& hex) {
    Octets out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline constexpr std::uint16_t kFamily = 0x1C;  // an id the controller could hand out
inline constexpr std::uint32_t kPort = 4242;

// What a dump answers: every record as one message of its own, NLMSG_DONE at the end, split
// over datagrams of at most `perDatagram` messages as the kernel fills its buffers.
inline std::vector<Octets> dumpAnswer(std::uint8_t cmd, std::uint32_t seq, const std::vector<std::vector<Attr>>& records,
                                      std::size_t perDatagram = 3) {
    std::vector<Octets> datagrams;
    Octets current;
    std::size_t inCurrent = 0;
    for (const auto& r : records) {
        Octets m = genl(kFamily, cmd, NLM_F_MULTI, seq, kPort, r);
        current.insert(current.end(), m.begin(), m.end());
        if (++inCurrent == perDatagram) {
            datagrams.push_back(std::move(current));
            current.clear();
            inCurrent = 0;
        }
    }
    Octets d = done(seq, kPort);
    current.insert(current.end(), d.begin(), d.end());
    datagrams.push_back(std::move(current));
    return datagrams;
}

// How a scripted kernel answers a scan trigger: its error, and whether the scan then ends.
struct ScanAnswer {
    int triggerError = 0;
    bool finished = true;
};

// A transport that answers from scripts with kernel bytes, through the real reply collector.
class ScriptedTransport final : public nl80211::Transport {
public:
    struct Request {
        Octets bytes;
        std::uint8_t command = 0;
    };
    // Answers by command: given the request and its sequence number, the datagrams to deliver.
    using Script = std::function<std::vector<Octets>(const Request&, std::uint32_t seq)>;

    std::optional<std::uint16_t> familyId = kFamily;
    std::map<std::uint8_t, Script> scripts;
    std::vector<Request> requests;
    ScanAnswer scanWait{0, true};
    int triggers = 0;
    // What the last scan was told: its interface, its radio and how long it may wait.
    std::uint32_t scanIfindex = 0;
    std::optional<std::uint32_t> scanWiphy;
    std::chrono::milliseconds waited{0};
    // Runs in place of the wait for the scan's end, when set.
    std::function<void()> duringWait;
    // Delivered before every answer: what a socket also sees (notifications, a late answer).
    std::vector<Octets> noise;

    std::optional<std::uint16_t> family() override { return familyId; }

    nl::Reply request(std::vector<std::uint8_t> message, bool dump, std::chrono::milliseconds) override {
        const std::uint32_t seq = ++seq_;
        nl::stamp(message, seq, kPort);
        Request r{message, message.size() > 16 ? message[16] : std::uint8_t{0}};
        requests.push_back(r);
        nl::ReplyCollector collector(*familyId, seq, dump);
        for (const auto& n : noise) collector.feed(n);
        auto it = scripts.find(r.command);
        if (it == scripts.end()) {
            collector.feed(error(seq, kPort, -EOPNOTSUPP, message));
        } else {
            for (auto& d : it->second(r, seq))
                if (!collector.feed(std::move(d))) continue;
        }
        if (!collector.done()) {
            nl::Reply timedOut;
            timedOut.error = -ETIMEDOUT;
            return timedOut;
        }
        return collector.take();
    }

    std::unique_ptr<nl80211::PendingScan> startScan(std::vector<std::uint8_t> trigger, std::uint32_t ifindex,
                                                    std::optional<std::uint32_t> wiphy, std::chrono::milliseconds) override {
        ++triggers;
        requests.push_back({trigger, trigger.size() > 16 ? trigger[16] : std::uint8_t{0}});
        scanIfindex = ifindex;
        scanWiphy = wiphy;
        return std::make_unique<Pending>(*this);
    }

    // Answers a dump command with records.
    void answer(std::uint8_t cmd, std::uint8_t replyCmd, std::vector<std::vector<Attr>> records) {
        scripts[cmd] = [replyCmd, records](const Request&, std::uint32_t seq) { return dumpAnswer(replyCmd, seq, records); };
    }
    void fail(std::uint8_t cmd, int negErrno) {
        scripts[cmd] = [negErrno](const Request& r, std::uint32_t seq) {
            return std::vector<Octets>{error(seq, kPort, negErrno, r.bytes)};
        };
    }

private:
    struct Pending final : nl80211::PendingScan {
        explicit Pending(ScriptedTransport& t) : t_(t) {}
        int triggerError() const override { return t_.scanWait.triggerError; }
        bool wait(std::chrono::milliseconds wait) override {
            t_.waited = wait;
            if (t_.duringWait) t_.duringWait();
            return t_.scanWait.finished;
        }
        ScriptedTransport& t_;
    };
    std::uint32_t seq_ = 100;
};

}  // namespace ferrowave::test::kernel
