#include "agent/QueuedSample.h"

#include "agent/LocalStore.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ferrowave::agent {

namespace {

// What a value in a given place must be for its record to decode. `skip` is a value nobody reads
// (an unknown member, or anything inside a value already of the wrong type): only its syntax counts.
enum class Kind { skip, text, boolean, whole, real, pingLeg, speed, httpLoad, httpLoads, sample, status, pending };

struct Member {
    std::string_view name;
    Kind kind;
    bool required;
};

// The members the record decoders read; a record decodes when every required member holds a
// value of its kind and every optional one is absent, null or of its kind. The sample-time check
// in the tests holds this list to the decoders.
constexpr Member kPendingMembers[] = {{"sample", Kind::sample, true}, {"status", Kind::status, true}};
constexpr Member kSampleMembers[] = {
    {"schema", Kind::text, true},           {"timestamp", Kind::whole, true},     {"associated", Kind::boolean, true},
    {"signal_dbm", Kind::whole, false},     {"tx_rate_mbps", Kind::real, false},  {"frequency_mhz", Kind::whole, false},
    {"channel", Kind::whole, false},        {"bssid", Kind::text, false},         {"gateway", Kind::pingLeg, false},
    {"internet", Kind::pingLeg, false},     {"speed", Kind::speed, false},        {"dns_lookup_ms", Kind::real, false},
    {"http_loads", Kind::httpLoads, false}};
constexpr Member kPingLegMembers[] = {{"sent", Kind::whole, true},
                                      {"received", Kind::whole, true},
                                      {"rtt_ms", Kind::real, false},
                                      {"jitter_ms", Kind::real, false},
                                      {"target", Kind::text, true}};
constexpr Member kSpeedMembers[] = {
    {"timestamp", Kind::whole, true}, {"download_mbps", Kind::real, false}, {"upload_mbps", Kind::real, false}};
constexpr Member kHTTPLoadMembers[] = {{"id", Kind::text, false}, {"url", Kind::text, true}, {"ms", Kind::real, true}};
constexpr Member kStatusMembers[] = {{"agent_version", Kind::text, true},
                                     {"interface", Kind::text, false},
                                     {"gateway_ip", Kind::text, false},
                                     {"network_name", Kind::text, false},
                                     {"last_error", Kind::text, false}};

struct Members {
    const Member* begin = nullptr;
    const Member* end = nullptr;
};

Members membersOf(Kind kind) {
    auto of = [](const auto& list) { return Members{std::begin(list), std::end(list)}; };
    switch (kind) {
        case Kind::pending: return of(kPendingMembers);
        case Kind::sample: return of(kSampleMembers);
        case Kind::pingLeg: return of(kPingLegMembers);
        case Kind::speed: return of(kSpeedMembers);
        case Kind::httpLoad: return of(kHTTPLoadMembers);
        case Kind::status: return of(kStatusMembers);
        default: return {};
    }
}

enum class Outcome : unsigned char { absent, null, fits, wrong };

constexpr std::size_t kMostMembers = std::size(kSampleMembers);

struct Frame {
    Kind kind;        // what this container has to be
    Members known;    // its members, when it is a record
    bool array;       // what it is
    bool wrong;       // a container where a scalar or the other kind of container belongs
    bool fits = true; // an array of loads: every element so far is a load
    int current = -1; // the member the next value belongs to; -1 for an unknown one
    std::int64_t time = 0;
    std::array<Outcome, kMostMembers> members{};
};

bool isRecord(Kind k) { return membersOf(k).begin != nullptr; }
bool isRecord(const Frame& f) { return f.known.begin != nullptr; }

// Walks one element's parse events and answers whether it decodes. Duplicate member names count
// as the parser's values do: the last one wins.
class Checker final : public nlohmann::json_sax<Json> {
public:
    std::optional<std::int64_t> result() const {
        if (outcome_ != Outcome::fits) return std::nullopt;
        return time_;
    }

    bool null() override { return scalar(Outcome::null, Kind::skip); }
    bool boolean(bool) override { return scalar(Outcome::fits, Kind::boolean); }
    bool number_integer(number_integer_t v) override { return whole(v); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            const Kind k = expected();
            return deliver(k == Kind::real ? Outcome::fits : Outcome::wrong, 0);
        }
        return whole(static_cast<std::int64_t>(v));
    }
    bool number_float(number_float_t v, const string_t&) override {
        const Kind k = expected();
        return deliver(k == Kind::real && std::isfinite(v) ? Outcome::fits : Outcome::wrong, 0);
    }
    bool string(string_t&) override { return scalar(Outcome::fits, Kind::text); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool key(string_t& name) override { return memberNamed(name); }
    bool memberNamed(std::string_view name) {
        Frame& f = frames_.back();
        f.current = -1;
        for (const Member* i = f.known.begin; i != f.known.end; ++i)
            if (name == i->name) f.current = static_cast<int>(i - f.known.begin);
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The kind the value now starting has to be.
    Kind expected() const {
        if (frames_.empty()) return Kind::pending;
        const Frame& f = frames_.back();
        if (f.array) return f.kind == Kind::httpLoads ? Kind::httpLoad : Kind::skip;
        if (!isRecord(f) || f.current < 0) return Kind::skip;
        return f.known.begin[f.current].kind;
    }

    bool whole(std::int64_t v) {
        const Kind k = expected();
        return deliver(k == Kind::whole || k == Kind::real ? Outcome::fits : Outcome::wrong, v);
    }

    bool scalar(Outcome asThis, Kind kind) {
        const Kind k = expected();
        return deliver(asThis == Outcome::null ? Outcome::null : (k == kind ? Outcome::fits : Outcome::wrong), 0);
    }

    bool open(bool array) {
        if (frames_.size() >= kMaxJsonDepth) return false;
        const Kind k = expected();
        // A container where a scalar or the other kind of container belongs is wrong as a whole;
        // what it holds is read by nobody.
        const bool right = array ? k == Kind::httpLoads : isRecord(k);
        frames_.push_back(Frame{right ? k : Kind::skip, right && !array ? membersOf(k) : Members{}, array,
                                !right && k != Kind::skip});
        return true;
    }

    bool close() {
        const Frame f = frames_.back();
        frames_.pop_back();
        Outcome o = Outcome::fits;
        if (f.wrong) {
            o = Outcome::wrong;
        } else if (f.array) {
            o = f.fits ? Outcome::fits : Outcome::wrong;
        } else if (isRecord(f)) {
            for (const Member* i = f.known.begin; i != f.known.end; ++i) {
                const Outcome got = f.members[static_cast<std::size_t>(i - f.known.begin)];
                if (got == Outcome::wrong || (i->required && got != Outcome::fits)) o = Outcome::wrong;
            }
        }
        return deliver(o, f.time);
    }

    // Files the outcome of a finished value with the container it stands in. `time` is the value
    // of a whole number, or the sample time a finished sample carries.
    bool deliver(Outcome o, std::int64_t time) {
        if (frames_.empty()) {
            outcome_ = o;
            time_ = time;
            return true;
        }
        Frame& f = frames_.back();
        if (f.array) {
            if (f.kind == Kind::httpLoads && o != Outcome::fits) f.fits = false;
            return true;
        }
        if (!isRecord(f) || f.current < 0) return true;
        f.members[static_cast<std::size_t>(f.current)] = o;
        const Member& m = f.known.begin[f.current];
        if ((f.kind == Kind::sample && m.kind == Kind::whole && m.name == "timestamp") ||
            (f.kind == Kind::pending && m.kind == Kind::sample))
            f.time = time;
        return true;
    }

    std::vector<Frame> frames_;
    Outcome outcome_ = Outcome::absent;
    std::int64_t time_ = 0;
};

// Walks a text in the plain form the agent writes (printable ASCII, the short escapes, plain
// decimal numbers) and tells the checker what the parser would tell it. Anything else - "\u"
// escapes, other bytes, exponents, numbers longer than eighteen digits, any syntax fault - it
// leaves to the parser by giving up; it never accepts a text the parser would not.
class PlainScanner {
public:
    PlainScanner(std::string_view text, Checker& checker) : t_(text), c_(checker) {}

    bool run() {
        space();
        if (!value()) return false;
        space();
        return i_ == t_.size();
    }

private:
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
    bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    bool value() {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '{': return container(true);
            case '[': return container(false);
            case '"': return text(false) && c_.string(unread_);
            case 't': return word("true") && c_.boolean(true);
            case 'f': return word("false") && c_.boolean(false);
            case 'n': return word("null") && c_.null();
            default: return number();
        }
    }

    bool word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // An object or an array, from its opening bracket past its closing one.
    bool container(bool object) {
        ++i_;
        const char close = object ? '}' : ']';
        if (!(object ? c_.start_object(std::size_t(-1)) : c_.start_array(std::size_t(-1)))) return false;
        space();
        for (bool first = true;; first = false) {
            if (first && at(close)) break;
            space();
            if (object) {
                const std::size_t start = i_ + 1;
                if (!at('"') || !text(true)) return false;
                if (!c_.memberNamed(t_.substr(start, i_ - start - 1))) return false;
                space();
                if (!at(':')) return false;
                ++i_;
                space();
            }
            if (!value()) return false;
            space();
            if (!at(',')) break;
            ++i_;
        }
        if (!at(close)) return false;
        ++i_;
        return object ? c_.end_object() : c_.end_array();
    }

    // A string from its opening quote past its closing one. A name must be free of escapes, so
    // that its text is its value.
    bool text(bool name) {
        const std::size_t start = i_ + 1;
        const std::size_t end = closingQuote(t_, start);
        if (end == std::string_view::npos) return false;
        // One pass the compiler can run wide: any byte outside printable ASCII, or any escape.
        bool outside = false, escaped = false;
        for (std::size_t k = start; k < end; ++k) {
            const auto c = static_cast<unsigned char>(t_[k]);
            outside |= c < 0x20 || c > 0x7e;
            escaped |= c == '\\';
        }
        if (outside || (escaped && name)) return false;
        for (std::size_t k = start; escaped && k < end; ++k) {
            if (t_[k] != '\\') continue;
            if (std::string_view("\"\\/bfnrt").find(t_[++k]) == std::string_view::npos) return false;
        }
        i_ = end + 1;
        return true;
    }

    bool number() {
        const bool negative = at('-');
        if (negative) ++i_;
        if (!digit()) return false;
        std::uint64_t whole = 0;
        int digits = 0;
        if (at('0')) {
            ++i_;
            digits = 1;
        } else {
            for (; digit(); ++i_, ++digits) {
                if (digits == 18) return false;
                whole = whole * 10 + static_cast<std::uint64_t>(t_[i_] - '0');
            }
        }
        if (at('e') || at('E')) return false;
        if (!at('.')) {
            return negative ? c_.number_integer(-static_cast<std::int64_t>(whole)) : c_.number_unsigned(whole);
        }
        ++i_;
        if (!digit()) return false;
        while (digit()) ++i_;
        if (at('e') || at('E')) return false;
        // At most eighteen digits before the point and no exponent: always finite, and the value
        // itself is read by nobody.
        return c_.number_float(1.0, unread_);
    }

    std::string_view t_;
    Checker& c_;
    std::size_t i_ = 0;
    std::string unread_;
};

}  // namespace

std::optional<std::int64_t> checkQueued(std::string_view text) {
    // parseJson refuses any NUL byte, which the parser's own reader would take for the end.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The plain form first: the parser's own reader costs several times as much per byte.
    {
        Checker checker;
        if (PlainScanner(text, checker).run()) return checker.result();
    }
    Checker checker;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &checker);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!parsed) return std::nullopt;
    return checker.result();
}

QueuedSample::QueuedSample(const Pending& pending)
    : timestamp_(pending.sample.timestamp), value_(std::make_shared<const Pending>(pending)) {}

Pending QueuedSample::pending() const {
    if (value_) return *value_;
    auto j = parseJson(text_);
    std::optional<Pending> p;
    if (j) p = decodePending(*j);
    if (!p) throw std::runtime_error("queue.json: a queued sample no longer decodes");
    return std::move(*p);
}

std::optional<std::string_view> QueuedSample::stored() const {
    if (value_) return std::nullopt;
    return text_;
}

}  // namespace ferrowave::agent
