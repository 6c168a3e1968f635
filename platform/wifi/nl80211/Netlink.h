#pragma once
// Netlink framing: the walk over the messages of one datagram and over the attributes of one
// payload, the collection of one request's answer, and the layout of outgoing requests. Every
// length the kernel sends is checked before anything behind it is read; a walk that meets a
// header or a payload that does not fit stops and says so, it never guesses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ByteReader.h"

namespace ferrowave::nl {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kMessageHeaderSize = 16;  // struct nlmsghdr
inline constexpr std::size_t kGenlHeaderSize = 4;      // struct genlmsghdr
inline constexpr std::size_t kAttributeHeaderSize = 4; // struct nlattr
// The attribute type bits; the top two bits are the nested and byte-order markers.
inline constexpr std::uint16_t kAttributeTypeMask = 0x3FFF;

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct Message {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t pid = 0;
    Bytes payload;  // what follows the header, up to nlmsg_len
};

// Calls visit(const Message&) for every message of a datagram. Returns false when a header does
// not fit, a length is shorter than the header or runs past the datagram; the messages before
// the fault have been visited.
template <typename Visit>
bool forEachMessage(Bytes datagram, Visit&& visit) {
    ByteReader r(datagram);
    while (!r.empty()) {
        const std::size_t start = r.position();
        auto length = r.u32le();
        auto type = r.u16le();
        auto flags = r.u16le();
        auto seq = r.u32le();
        auto pid = r.u32le();
        if (!length || !type || !flags || !seq || !pid) return false;
        if (*length < kMessageHeaderSize || *length > datagram.size() - start) return false;
        auto payload = r.bytes(*length - kMessageHeaderSize);
        if (!payload) return false;
        visit(Message{*type, *flags, *seq, *pid, *payload});
        // The last message may end without its padding.
        if (!r.seek(std::min(datagram.size(), start + align4(*length)))) return false;
    }
    return true;
}

struct Attribute {
    std::uint16_t type = 0;  // without the nested and byte-order bits
    Bytes payload;
};

// Calls visit(const Attribute&) for every attribute of a payload. Returns false when an
// attribute's header does not fit or its length is below the header or past the end.
template <typename Visit>
bool forEachAttribute(Bytes buffer, Visit&& visit) {
    ByteReader r(buffer);
    while (!r.empty()) {
        const std::size_t start = r.position();
        auto length = r.u16le();
        auto type = r.u16le();
        if (!length || !type) return false;
        if (*length < kAttributeHeaderSize) return false;
        auto payload = r.bytes(*length - kAttributeHeaderSize);
        if (!payload) return false;
        visit(Attribute{static_cast<std::uint16_t>(*type & kAttributeTypeMask), *payload});
        if (!r.seek(std::min(buffer.size(), start + align4(*length)))) return false;
    }
    return true;
}

// The attributes of one payload by type. When a type occurs twice the later one counts, as in
// the kernel's own parser. Readers of fixed-size values answer only for a payload of exactly
// that size: a wrong length reads as absent, never as a value made of neighbouring bytes.
class Attributes {
public:
    Attributes() = default;
    explicit Attributes(Bytes buffer);

    bool wellFormed() const { return wellFormed_; }
    bool has(std::uint16_t type) const { return find(type) != nullptr; }
    std::optional<Bytes> bytes(std::uint16_t type) const;
    std::optional<std::uint8_t> u8(std::uint16_t type) const;
    std::optional<std::uint16_t> u16(std::uint16_t type) const;
    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<std::uint64_t> u64(std::uint16_t type) const;
    std::optional<std::int8_t> s8(std::uint16_t type) const;
    std::optional<std::int32_t> s32(std::uint16_t type) const;
    // A string attribute up to its first NUL (the kernel terminates them; a missing NUL is
    // tolerated, the payload's end bounds it either way).
    std::optional<std::string> string(std::uint16_t type) const;
    // The attributes nested in one attribute; empty when it is absent.
    Attributes nested(std::uint16_t type) const;
    // Every attribute in order, for lists whose entries are numbered by position.
    const std::vector<Attribute>& all() const { return list_; }

private:
    const Attribute* find(std::uint16_t type) const;
    std::vector<Attribute> list_;
    bool wellFormed_ = true;
};

struct GenlMessage {
    std::uint8_t command = 0;
    std::uint8_t version = 0;
    Attributes attributes;
};

// The generic-netlink header and attributes of a message payload; nothing when the payload is
// shorter than the header.
std::optional<GenlMessage> parseGenl(Bytes payload);

// Message types and flags of the netlink core.
inline constexpr std::uint16_t kNoop = 1;
inline constexpr std::uint16_t kError = 2;
inline constexpr std::uint16_t kDone = 3;
inline constexpr std::uint16_t kOverrun = 4;
inline constexpr std::uint16_t kFlagRequest = 0x1;
inline constexpr std::uint16_t kFlagMulti = 0x2;
inline constexpr std::uint16_t kFlagAck = 0x4;
inline constexpr std::uint16_t kFlagDumpInterrupted = 0x10;
inline constexpr std::uint16_t kFlagDump = 0x300;

// One request's answer: the generic-netlink messages of the family, in order, and how it ended.
// Move-only: the messages point into the stored datagrams.
struct Reply {
    Reply() = default;
    Reply(Reply&&) = default;
    Reply& operator=(Reply&&) = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    std::vector<GenlMessage> messages;
    std::vector<std::vector<std::uint8_t>> storage;  // the datagrams the messages point into
    int error = 0;               // 0, or a negative errno (the kernel's, or ours for a fault)
    std::string errorMessage;    // the kernel's extended acknowledgement text, when it sent one
    bool interrupted = false;    // a dump whose object list changed while it was read
};

// Gathers the answer to the request with sequence number `seq` from the datagrams as they
// arrive. Messages of other sequence numbers (late answers to an abandoned request,
// notifications) are left aside. At most `maxMessages` are kept; beyond that the answer fails
// with -EMSGSIZE rather than growing without bound.
class ReplyCollector {
public:
    ReplyCollector(std::uint16_t family, std::uint32_t seq, bool dump, std::size_t maxMessages = 65536);
    // Takes one datagram; true once the answer is complete (or failed).
    bool feed(std::vector<std::uint8_t> datagram);
    bool done() const { return done_; }
    Reply take() { return std::move(reply_); }

private:
    std::uint16_t family_;
    std::uint32_t seq_;
    bool dump_;
    std::size_t maxMessages_;
    bool done_ = false;
    Reply reply_;
};

// Lays out one outgoing message: the header, then attributes each padded to 4 octets, nested
// attributes closed with their final length. The sequence number and port are filled in by
// whoever sends it.
class MessageBuilder {
public:
    MessageBuilder(std::uint16_t type, std::uint16_t flags);
    MessageBuilder& genl(std::uint8_t command, std::uint8_t version = 1);
    MessageBuilder& raw(Bytes fixedHeader);  // a family's fixed header (e.g. struct ifinfomsg)
    MessageBuilder& u8(std::uint16_t type, std::uint8_t v);
    MessageBuilder& u16(std::uint16_t type, std::uint16_t v);
    MessageBuilder& u32(std::uint16_t type, std::uint32_t v);
    MessageBuilder& flag(std::uint16_t type);
    MessageBuilder& bytes(std::uint16_t type, Bytes v);
    MessageBuilder& string(std::uint16_t type, std::string_view v);  // with its NUL
    MessageBuilder& beginNested(std::uint16_t type);
    MessageBuilder& endNested();
    std::vector<std::uint8_t> finish();

private:
    void put16(std::size_t at, std::uint16_t v);
    std::vector<std::uint8_t> out_;
    std::vector<std::size_t> open_;
};

// Writes the sequence number and port into a laid-out message.
void stamp(std::vector<std::uint8_t>& message, std::uint32_t seq, std::uint32_t pid);

}  // namespace ferrowave::nl
