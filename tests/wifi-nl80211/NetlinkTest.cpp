// The netlink walkers and the reply collector: hostile layouts from a table, the answers a
// socket really gets (dumps over several datagrams, errors with the kernel's reason, foreign
// messages), and the real kernel's generic-netlink controller through the live socket code.
#include <gtest/gtest.h>

#include <linux/genetlink.h>

#include "platform/wifi/nl80211/NetlinkSocket.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;

// Outcome of one attribute walk: whether the walker reached the buffer's end without a fault, and
// the type and payload size of each attribute it handed out before stopping.
struct Walk {
    bool whole = false;
    std::vector<std::pair<std::uint16_t, std::size_t>> seen;  // type, payload size
};
// Runs forEachAttribute over the octets and records every attribute the callback receives; the
// walker's boolean return becomes whole.
Walk walkAttributes(const Octets& b) {
    Walk w;
    w.whole = nl::forEachAttribute(b, [&](const nl::Attribute& a) { w.seen.emplace_back(a.type, a.payload.size()); });
    return w;
}

TEST(NetlinkAttributes, HostileLayoutsStopCleanly) {
    struct Case {
        const char* name;
        Octets bytes;
        bool whole;
        std::vector<std::pair<std::uint16_t, std::size_t>> seen;
    };
    // Each row lays out netlink attribute headers as a 2-octet length (low octet first here) that
    // counts the 4-octet header, then a 2-octet type; the next attribute starts at that length
    // rounded up to 4. In "padding counted between", length 5 holds one payload octet, padding
    // moves the next header to offset 8, and length 4 there is a bare attribute of type 2. Failing
    // rows list only what came before the fault, so a bad attribute must never reach the callback.
    const Case cases[] = {
        {"empty", {}, true, {}},
        {"two flags", {4, 0, 1, 0, 4, 0, 2, 0}, true, {{1, 0}, {2, 0}}},
        {"last one unpadded", {8, 0, 1, 0, 1, 2, 3, 4, 5, 0, 2, 0, 9}, true, {{1, 4}, {2, 1}}},
        {"padding counted between", {5, 0, 1, 0, 7, 0, 0, 0, 4, 0, 2, 0}, true, {{1, 1}, {2, 0}}},
        {"nested and byte-order bits masked", {4, 0, 5, 0x80, 4, 0, 6, 0x40}, true, {{5, 0}, {6, 0}}},
        {"length below the header", {3, 0, 1, 0, 4, 0, 2, 0}, false, {}},
        {"zero length cannot spin", {0, 0, 1, 0}, false, {}},
        {"length past the end", {8, 0, 1, 0, 1, 2, 3}, false, {}},
        {"header cut", {4, 0, 1, 0, 8, 0}, false, {{1, 0}}},
        {"stray octet", {4, 0, 1, 0, 9}, false, {{1, 0}}},
        {"length 0xFFFF", {0xFF, 0xFF, 1, 0, 0, 0, 0, 0}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk w = walkAttributes(c.bytes);
        // Both the verdict and the partial list are checked, so reporting a fault after delivering
        // a broken attribute fails, and so does reporting success after stopping early.
        EXPECT_EQ(w.whole, c.whole);
        EXPECT_EQ(w.seen, c.seen);
    }
}

TEST(NetlinkAttributes, ValuesOfTheWrongSizeReadAsAbsent) {
    // The payload sizes are set against the accessors: 3 and 5 octets under u32 reads, a 4-octet
    // value read as u16, a name with no terminator, an empty payload under type 9, and type 3
    // given twice.
    const Octets b = encode({bytes(1, {1, 2, 3}), bytes(2, {1, 2, 3, 4, 5}), u32(3, 0xA1B2C3D4), s8(4, -95), u16(5, 258),
                             bytes(6, {'p', 'h', 'y'}), str(7, "wlan0"), u32(3, 7), u64(8, 1ULL << 40), bytes(9, {})});
    const nl::Attributes a(b);
    EXPECT_TRUE(a.wellFormed());
    EXPECT_FALSE(a.u32(1));  // three octets
    EXPECT_FALSE(a.u32(2));  // five octets
    // A 4-octet value is not narrowed to 16 bits; the size must match exactly.
    EXPECT_FALSE(a.u16(3));
    EXPECT_EQ(a.u32(3), 7u);  // the later of two
    EXPECT_EQ(a.s8(4), -95);
    EXPECT_EQ(a.u16(5), 258);
    EXPECT_EQ(a.string(6), "phy");  // no NUL: the payload's end bounds it
    EXPECT_EQ(a.string(7), "wlan0");
    EXPECT_EQ(a.u64(8), 1ULL << 40);
    // Presence and a readable value differ: has finds the empty attribute, while u8 has no octet
    // to read.
    EXPECT_TRUE(a.has(9));
    EXPECT_FALSE(a.u8(9));
    EXPECT_FALSE(a.has(10));
    // Asking for an absent nest yields an empty attribute set, not an error.
    EXPECT_TRUE(a.nested(10).all().empty());
}

TEST(NetlinkAttributes, NestedLengthsStayInsideTheirParent) {
    // The inner attribute claims 12 octets, but its parent holds 8: the walk stops at the
    // parent's end and never reads the sibling behind it.
    Octets inner{12, 0, 1, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    // inner is 8 octets, so attribute 1 totals 12 octets and the u32 under type 2 sits right
    // behind it.
    const Octets b = encode({bytes(1, inner), u32(2, 0x11223344)});
    const nl::Attributes outer(b);
    ASSERT_TRUE(outer.wellFormed());
    const nl::Attributes nested = outer.nested(1);
    // Inside the 8-octet parent the claimed 12 octets run past its end, so the nested walk reports
    // a fault and yields nothing.
    EXPECT_FALSE(nested.wellFormed());
    EXPECT_TRUE(nested.all().empty());
    // The outer walk still reads the sibling, so a broken nest spoils only itself.
    EXPECT_EQ(outer.u32(2), 0x11223344u);

    // A nest holding a copy of its own message, many levels deep, is walked only as far as asked.
    Octets deep = encode({u32(1, 5)});
    // Each round wraps the previous buffer as the payload of a new type-1 attribute, adding one
    // 4-octet header per level.
    for (int i = 0; i < 200; ++i) deep = encode({bytes(1, deep)});
    nl::Attributes level(deep);
    // Each call descends exactly one nest; the walker does no descent of its own.
    for (int i = 0; i < 200; ++i) level = level.nested(1);
    EXPECT_EQ(level.u32(1), 5u);
}

TEST(NetlinkMessages, HostileDatagramsStopCleanly) {
    // One genl message with sequence 1 and a single u32 attribute, the template for the damaged
    // copies below.
    const Octets one = genl(kFamily, 5, 0, 1, kPort, {u32(3, 9)});
    Octets shortLength = one;
    // The first octet is the low octet of the 4-octet message length; 15 is below the 16-octet
    // netlink header.
    shortLength[0] = 15;
    Octets longLength = one;
    // Claims four octets more than the message holds, so it runs past the datagram.
    longLength[0] = static_cast<std::uint8_t>(one.size() + 4);
    // Ten octets do not even hold a whole netlink header.
    Octets cut(one.begin(), one.begin() + 10);
    struct Case {
        const char* name;
        Octets bytes;
        bool whole;
        std::size_t seen;
    };
    const Case cases[] = {
        {"two messages", concat({one, one}), true, 2},
        {"length below the header", shortLength, false, 0},
        {"length past the datagram", longLength, false, 0},
        {"header cut", cut, false, 0},
        {"good then cut", concat({one, cut}), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t seen = 0;
        // Counts delivered messages; in "good then cut" the first message is delivered before the
        // walker reports the fault.
        EXPECT_EQ(nl::forEachMessage(c.bytes, [&](const nl::Message&) { ++seen; }), c.whole);
        EXPECT_EQ(seen, c.seen);
    }
    // Three octets are shorter than the 4-octet genl header, so no genl message is parsed.
    EXPECT_FALSE(nl::parseGenl(Octets{5, 1, 0}).has_value());
}

struct Collected {
    int error = 0;
    std::size_t messages = 0;
    bool interrupted = false;
    std::string text;
    std::size_t datagramsUsed = 0;  // until the collector said done
};
// Feeds datagrams one at a time until feed reports the reply complete, so later datagrams are
// never seen; datagramsUsed includes the one that completed it.
Collected collect(std::uint32_t seq, bool dump, const std::vector<Octets>& datagrams, std::size_t maxMessages = 65536) {
    nl::ReplyCollector c(kFamily, seq, dump, maxMessages);
    Collected out;
    for (const auto& d : datagrams) {
        ++out.datagramsUsed;
        if (c.feed(d)) break;
    }
    if (!c.done()) out.error = 1;  // still waiting
    nl::Reply r = c.take();
    // The reply's code is used only when the collector finished, so "no end yet" reads 1 even
    // though take still hands back the message it gathered.
    out.error = out.error ? out.error : r.error;
    out.messages = r.messages.size();
    out.interrupted = r.interrupted;
    out.text = r.errorMessage;
    return out;
}

TEST(NetlinkReplies, AnswersEndWhereTheKernelEndsThem) {
    const std::uint32_t seq = 77;
    // The request the kernel echoes inside error messages; the replies below use sequence 77
    // unless stated otherwise.
    const Octets request = genl(kFamily, NL80211_CMD_GET_SCAN, NLM_F_REQUEST | NLM_F_DUMP, seq, kPort, {u32(NL80211_ATTR_IFINDEX, 3)});
    const Octets record = genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, NLM_F_MULTI, seq, kPort, {u32(NL80211_ATTR_IFINDEX, 3)});
    const Octets interrupted = genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, NLM_F_MULTI | NLM_F_DUMP_INTR, seq, kPort, {});
    const Octets foreign = genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, NLM_F_MULTI, seq - 1, kPort, {});
    const Octets otherFamily = genl(kFamily + 1, 1, NLM_F_MULTI, seq, kPort, {});
    // A hand-built error message carrying the extended-ack flag: 4-octet code, the whole echoed
    // request, then the message attribute, so the reason is only found after skipping the full
    // request.
    Octets uncapped = message(NLMSG_ERROR, NLM_F_ACK_TLVS, seq, kPort,
                              concat({Octets{0xEA, 0xFF, 0xFF, 0xFF}, request, encode({str(NLMSGERR_ATTR_MSG, "no such device")})}));
    // A message of the family whose 2-octet payload is shorter than a genl header.
    const Octets shortGenl = message(kFamily, NLM_F_MULTI, seq, kPort, {1, 2});
    const Octets ack = error(seq, kPort, 0, request);
    Octets badDone = done(seq, kPort, -ENODEV);

    struct Case {
        const char* name;
        bool dump;
        std::vector<Octets> datagrams;
        Collected want;
        std::size_t maxMessages = 65536;
    };
    // Expected fields run error, messages, interrupted, text, datagramsUsed. "foreign and
    // other-family" counts one message over three datagrams, because sequence 76 and family
    // kFamily + 1 are skipped; "acknowledgement" ends at the ack, so the trailing record is never
    // fed; "too many records" with a cap of 2 stops inside the first datagram with -EMSGSIZE after
    // keeping two. Malformed input ends at once with -EBADMSG.
    const Case cases[] = {
        {"dump over datagrams", true, {concat({record, record}), concat({record, done(seq, kPort)})}, {0, 3, false, "", 2}},
        {"foreign and other-family messages left aside", true, {foreign, concat({otherFamily, record}), done(seq, kPort)}, {0, 1, false, "", 3}},
        {"interrupted dump", true, {concat({record, interrupted, done(seq, kPort)})}, {0, 2, true, "", 1}},
        {"refusal with the kernel's reason", false, {error(seq, kPort, -EPERM, request, "needs CAP_NET_ADMIN")}, {-EPERM, 0, false, "needs CAP_NET_ADMIN", 1}},
        {"reason behind a whole echoed request", true, {uncapped}, {-22, 0, false, "no such device", 1}},
        {"acknowledgement", false, {ack, record}, {0, 0, false, "", 1}},
        {"single answer", false, {concat({genl(kFamily, 7, 0, seq, kPort, {}), ack})}, {0, 1, false, "", 1}},
        {"dump that failed at its end", true, {record, badDone}, {-ENODEV, 1, false, "", 2}},
        {"positive error code", true, {done(seq, kPort, 3)}, {-EBADMSG, 0, false, "", 1}},
        {"error message without its code", false, {message(NLMSG_ERROR, 0, seq, kPort, {0xFF, 0xFF})}, {-EBADMSG, 0, false, "", 1}},
        {"genl header cut", true, {shortGenl, record}, {-EBADMSG, 0, false, "", 1}},
        {"datagram cut", true, {Octets(record.begin(), record.end() - 8), record}, {-EBADMSG, 0, false, "", 1}},
        {"too many records", true, {concat({record, record, record}), done(seq, kPort)}, {-EMSGSIZE, 2, false, "", 1}, 2},
        {"no end yet", true, {record}, {1, 1, false, "", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Collected got = collect(seq, c.dump, c.datagrams, c.maxMessages);
        EXPECT_EQ(got.error, c.want.error);
        EXPECT_EQ(got.messages, c.want.messages);
        EXPECT_EQ(got.interrupted, c.want.interrupted);
        EXPECT_EQ(got.text, c.want.text);
        EXPECT_EQ(got.datagramsUsed, c.want.datagramsUsed);
    }
}

TEST(NetlinkBuilder, LaysOutRequestsAsTheKernelReadsThem) {
    nl::MessageBuilder b(kFamily, NLM_F_REQUEST | NLM_F_ACK);
    b.genl(NL80211_CMD_TRIGGER_SCAN).u32(NL80211_ATTR_IFINDEX, 3).string(NL80211_ATTR_IFNAME, "wlan0");
    b.beginNested(NL80211_ATTR_SCAN_SSIDS).bytes(1, nl::Bytes()).endNested().u8(NL80211_ATTR_4ADDR, 1).u16(NL80211_ATTR_BEACON_INTERVAL, 100);
    std::vector<std::uint8_t> built = b.finish();
    // Sequence and port are written after finish, matching the 9 and kPort the expected octets
    // carry.
    nl::stamp(built, 9, kPort);
    // The empty bytes attribute equals flag(1), since both are a bare 4-octet header.
    const Octets want = genl(kFamily, NL80211_CMD_TRIGGER_SCAN, NLM_F_REQUEST | NLM_F_ACK, 9, kPort,
                             {u32(NL80211_ATTR_IFINDEX, 3), str(NL80211_ATTR_IFNAME, "wlan0"),
                              nest(NL80211_ATTR_SCAN_SSIDS, {flag(1)}, true), u8(NL80211_ATTR_4ADDR, 1),
                              u16(NL80211_ATTR_BEACON_INTERVAL, 100)});
    EXPECT_EQ(built, want);
}

// The real kernel's generic-netlink controller answers through the same socket code, reply
// collector and walkers as nl80211 would: a family that exists, one that does not here, a dump.
TEST(NetlinkRealKernel, ControllerAnswersThroughOurCode) {
    // Opens a real generic-netlink socket; the test stops here if the kernel refuses one.
    auto socket = nl80211::connectNetlink(NETLINK_GENERIC);
    ASSERT_TRUE(socket);
    // Looks up one family by name with a single non-dump request, allowing two seconds for the
    // answer.
    auto lookup = [&](const char* name) {
        nl::MessageBuilder b(GENL_ID_CTRL, NLM_F_REQUEST);
        b.genl(CTRL_CMD_GETFAMILY).string(CTRL_ATTR_FAMILY_NAME, name);
        return nl80211::exchange(socket.get(), b.finish(), GENL_ID_CTRL, false, std::chrono::seconds(2));
    };
    nl::Reply ctrl = lookup("nlctrl");
    ASSERT_EQ(ctrl.error, 0);
    ASSERT_EQ(ctrl.messages.size(), 1u);
    const nl::Attributes& a = ctrl.messages[0].attributes;
    EXPECT_TRUE(a.wellFormed());
    // The controller reports its own family id, the fixed GENL_ID_CTRL.
    EXPECT_EQ(a.u16(CTRL_ATTR_FAMILY_ID), GENL_ID_CTRL);
    EXPECT_EQ(a.string(CTRL_ATTR_FAMILY_NAME), "nlctrl");
    const nl::Attributes ops = a.nested(CTRL_ATTR_OPS);
    EXPECT_TRUE(ops.wellFormed());
    ASSERT_FALSE(ops.all().empty());
    // Each operation entry is itself a nest; the first must carry a 32-bit operation id.
    EXPECT_TRUE(nl::Attributes(ops.all()[0].payload).u32(CTRL_ATTR_OP_ID).has_value());

    // This machine's kernel has no nl80211 at all.
    nl::Reply missing = lookup(NL80211_GENL_NAME);
    EXPECT_EQ(missing.error, -ENOENT);
    EXPECT_TRUE(missing.messages.empty());

    nl::MessageBuilder all(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP);
    all.genl(CTRL_CMD_GETFAMILY);
    // The dump form of the same command lists every family; exchange is told to expect a dump and
    // its ending.
    nl::Reply families = nl80211::exchange(socket.get(), all.finish(), GENL_ID_CTRL, true, std::chrono::seconds(2));
    ASSERT_EQ(families.error, 0);
    std::vector<std::string> names;
    // A family without a readable name shows as "?", so the list keeps one entry per message.
    for (const auto& m : families.messages) names.push_back(m.attributes.string(CTRL_ATTR_FAMILY_NAME).value_or("?"));
    EXPECT_NE(std::find(names.begin(), names.end(), "nlctrl"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), NL80211_GENL_NAME), names.end());
}

}  // namespace
}  // namespace ferrowave
