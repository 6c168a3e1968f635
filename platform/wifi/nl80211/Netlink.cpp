/*
 * Parses and builds netlink messages. Attributes copies the attribute list of one payload and
 * answers typed lookups by type, and parseGenl strips the four-byte generic header and hands the
 * rest to it. ReplyCollector is fed received datagrams in order, keeps the family messages that
 * match its sequence number, and stops at the first error, done, overrun or malformed message.
 * MessageBuilder appends a header and padded attributes and patches the nested and total lengths
 * afterwards. Just before sending, stamp fills in the sequence number and port.
 */
#include "platform/wifi/nl80211/Netlink.h"

#include <cerrno>

namespace ferrowave::nl {

Attributes::Attributes(Bytes buffer) {
    // A malformed buffer still keeps the attributes read before the fault; wellFormed_ records the
    // fault, and lookups still answer from what was read.
    wellFormed_ = forEachAttribute(buffer, [&](const Attribute& a) { list_.push_back(a); });
}

// Searching from the back makes the last occurrence of a duplicated type win.
const Attribute* Attributes::find(std::uint16_t type) const {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it)
        if (it->type == type) return &*it;
    return nullptr;
}

std::optional<Bytes> Attributes::bytes(std::uint16_t type) const {
    const Attribute* a = find(type);
    if (!a) return std::nullopt;
    return a->payload;
}

namespace {
template <typename T, typename Read>
std::optional<T> exact(const Attribute* a, std::size_t size, Read read) {
    // An absent attribute and a payload of any other length both give nothing, e.g. a 3-byte
    // payload asked for as u32.
    if (!a || a->payload.size() != size) return std::nullopt;
    ByteReader r(a->payload);
    return read(r);
}
}  // namespace

std::optional<std::uint8_t> Attributes::u8(std::uint16_t type) const {
    return exact<std::uint8_t>(find(type), 1, [](ByteReader& r) { return r.u8(); });
}
std::optional<std::uint16_t> Attributes::u16(std::uint16_t type) const {
    return exact<std::uint16_t>(find(type), 2, [](ByteReader& r) { return r.u16le(); });
}
std::optional<std::uint32_t> Attributes::u32(std::uint16_t type) const {
    return exact<std::uint32_t>(find(type), 4, [](ByteReader& r) { return r.u32le(); });
}
std::optional<std::uint64_t> Attributes::u64(std::uint16_t type) const {
    return exact<std::uint64_t>(find(type), 8, [](ByteReader& r) { return r.u64le(); });
}
// The signed readers reuse the unsigned ones and reinterpret the bits, so a one-byte payload of
// 0xFF reads as -1.
std::optional<std::int8_t> Attributes::s8(std::uint16_t type) const {
    auto v = u8(type);
    if (!v) return std::nullopt;
    return static_cast<std::int8_t>(*v);
}
std::optional<std::int32_t> Attributes::s32(std::uint16_t type) const {
    auto v = u32(type);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// A present attribute that is empty or starts with NUL gives an empty string rather than nothing.
std::optional<std::string> Attributes::string(std::uint16_t type) const {
    const Attribute* a = find(type);
    if (!a) return std::nullopt;
    std::string s;
    for (std::uint8_t c : a->payload) {
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

// A missing attribute gives an empty, well-formed set; a present one gets its own wellFormed flag.
Attributes Attributes::nested(std::uint16_t type) const {
    const Attribute* a = find(type);
    if (!a) return Attributes();
    return Attributes(a->payload);
}

// Reads the command and version, then skips the two reserved bytes; a payload under four bytes
// gives nothing, and exactly four gives an empty attribute set.
std::optional<GenlMessage> parseGenl(Bytes payload) {
    ByteReader r(payload);
    auto command = r.u8();
    auto version = r.u8();
    if (!command || !version || !r.skip(2)) return std::nullopt;
    return GenlMessage{*command, *version, Attributes(r.rest())};
}

ReplyCollector::ReplyCollector(std::uint16_t family, std::uint32_t seq, bool dump, std::size_t maxMessages)
    : family_(family), seq_(seq), dump_(dump), maxMessages_(maxMessages) {}

namespace {

constexpr std::uint16_t kFlagCapped = 0x100;    // the error echoes only the request's header
constexpr std::uint16_t kFlagAckTlvs = 0x200;   // extended-acknowledgement attributes follow
constexpr std::uint16_t kErrorAttrMessage = 1;  // NLMSGERR_ATTR_MSG

// The error code of an error or done message, and the text of an extended acknowledgement.
void readError(const Message& m, Reply& reply) {
    ByteReader r(m.payload);
    auto code = r.u32le();
    if (!code) {
        reply.error = -EBADMSG;
        return;
    }
    // The kernel sends 0 or a negative errno; anything else is not an answer we can trust.
    const auto value = static_cast<std::int32_t>(*code);
    reply.error = value > 0 ? -EBADMSG : value;
    // Only an error message flagged with ack TLVs carries text; a done message or a plain error
    // stops after the code.
    if (m.type != kError || !(m.flags & kFlagAckTlvs)) return;
    // Behind the code: the request's header, or the whole request when not capped.
    const std::size_t echoStart = r.position();
    // Capped, the TLVs start right after the 16-byte echoed header, at payload offset 20.
    // Uncapped, the echoed request's own length decides, so a 37-byte request is skipped as 40
    // bytes and the TLVs start at 44. A short echo leaves errorMessage empty but keeps the code.
    if (!r.has(kMessageHeaderSize)) return;
    std::size_t echoed = kMessageHeaderSize;
    if (!(m.flags & kFlagCapped)) {
        auto len = ByteReader(r.rest()).u32le();
        if (!len || *len < kMessageHeaderSize) return;
        echoed = *len;
    }
    if (!r.seek(echoStart) || !r.skip(align4(echoed))) return;
    Attributes tlvs(r.rest());
    if (auto text = tlvs.string(kErrorAttrMessage)) reply.errorMessage = *text;
}

}  // namespace

bool ReplyCollector::feed(std::vector<std::uint8_t> datagram) {
    if (done_) return true;
    // The datagram is stored before parsing because kept payloads are spans into it; moving an
    // inner vector keeps its buffer, so those spans survive the outer vector growing.
    reply_.storage.push_back(std::move(datagram));
    const Bytes bytes(reply_.storage.back());
    bool kept = false;
    const bool whole = forEachMessage(bytes, [&](const Message& m) {
        // Messages of other sequence numbers, and any that follow the end within the same
        // datagram, are skipped.
        if (done_ || m.seq != seq_) return;
        if (m.flags & kFlagDumpInterrupted) reply_.interrupted = true;
        switch (m.type) {
            case kNoop: return;
            case kError:
            case kDone:
                // Both error and done end the answer; an error code of 0 is the kernel's
                // acknowledgement and leaves error at 0.
                readError(m, reply_);
                done_ = true;
                return;
            case kOverrun:
                reply_.error = -EOVERFLOW;
                done_ = true;
                return;
            default: break;
        }
        // Matching messages of any other type are dropped without ending the answer.
        if (m.type != family_) return;
        auto genl = parseGenl(m.payload);
        if (!genl) {
            reply_.error = -EBADMSG;
            done_ = true;
            return;
        }
        // With the default cap of 65536, the 65537th family message fails the answer instead of
        // being kept.
        if (reply_.messages.size() >= maxMessages_) {
            reply_.error = -EMSGSIZE;
            done_ = true;
            return;
        }
        reply_.messages.push_back(std::move(*genl));
        kept = true;
        // A non-dump answer ends at its first family message unless that message is flagged multi;
        // then it waits for done or an error.
        if (!dump_ && !(m.flags & kFlagMulti)) done_ = true;
    });
    // Framing that breaks before the answer ended fails it; once the answer is done, the rest of
    // the datagram is not judged.
    if (!whole && !done_) {
        reply_.error = -EBADMSG;
        done_ = true;
    }
    if (!kept) reply_.storage.pop_back();  // nothing points into it
    return done_;
}

MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags) {
    // The 16-byte header starts zeroed: finish writes the length, and stamp writes the sequence
    // number and port.
    out_.resize(kMessageHeaderSize, 0);
    put16(4, type);
    put16(6, flags);
}

void MessageBuilder::put16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v & 0xFF);
    out_[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

MessageBuilder& MessageBuilder::genl(std::uint8_t command, std::uint8_t version) {
    const std::uint8_t h[kGenlHeaderSize] = {command, version, 0, 0};
    return raw(h);
}

MessageBuilder& MessageBuilder::raw(Bytes fixedHeader) {
    out_.insert(out_.end(), fixedHeader.begin(), fixedHeader.end());
    out_.resize(align4(out_.size()), 0);
    return *this;
}

// The length field counts the header and payload but not the padding, so a u8 attribute gets
// length 5 and occupies 8 bytes.
MessageBuilder& MessageBuilder::bytes(std::uint16_t type, Bytes v) {
    const std::size_t at = out_.size();
    out_.resize(at + kAttributeHeaderSize, 0);
    put16(at, static_cast<std::uint16_t>(kAttributeHeaderSize + v.size()));
    put16(at + 2, type);
    out_.insert(out_.end(), v.begin(), v.end());
    out_.resize(align4(out_.size()), 0);
    return *this;
}

MessageBuilder& MessageBuilder::u8(std::uint16_t type, std::uint8_t v) { return bytes(type, Bytes(&v, 1)); }

MessageBuilder& MessageBuilder::u16(std::uint16_t type, std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return bytes(type, b);
}

MessageBuilder& MessageBuilder::u32(std::uint16_t type, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return bytes(type, b);
}

MessageBuilder& MessageBuilder::flag(std::uint16_t type) { return bytes(type, Bytes()); }

MessageBuilder& MessageBuilder::string(std::uint16_t type, std::string_view v) {
    std::vector<std::uint8_t> b(v.begin(), v.end());
    // The NUL counts in the length, so "ab" gives length 7, padded to 8.
    b.push_back(0);
    return bytes(type, b);
}

// The header's offset is remembered so endNested can write the length once the contents are known;
// the type carries the nested marker bit.
MessageBuilder& MessageBuilder::beginNested(std::uint16_t type) {
    open_.push_back(out_.size());
    out_.resize(out_.size() + kAttributeHeaderSize, 0);
    put16(open_.back() + 2, static_cast<std::uint16_t>(type | 0x8000));  // NLA_F_NESTED
    return *this;
}

MessageBuilder& MessageBuilder::endNested() {
    if (open_.empty()) return *this;
    const std::size_t at = open_.back();
    open_.pop_back();
    // The length spans the header and everything appended since, including the padding of inner
    // attributes.
    put16(at, static_cast<std::uint16_t>(out_.size() - at));
    return *this;
}

std::vector<std::uint8_t> MessageBuilder::finish() {
    while (!open_.empty()) endNested();
    // Nests still open are closed first; then the total length goes into the first four bytes, low
    // byte first.
    const auto n = static_cast<std::uint32_t>(out_.size());
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out_;
}

void stamp(std::vector<std::uint8_t>& message, std::uint32_t seq, std::uint32_t pid) {
    // The sequence number goes to offsets 8 to 11 and the port to 12 to 15; a message shorter than
    // a header is left untouched.
    if (message.size() < kMessageHeaderSize) return;
    for (int i = 0; i < 4; ++i) {
        message[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
        message[12 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
    }
}

}  // namespace ferrowave::nl
