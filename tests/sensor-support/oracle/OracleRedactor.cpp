// The redaction as it stood before it was made linear, kept only to check the current one
// against: every output of SensorLogRedactor::redact must equal this one's.
#include "tests/sensor-support/oracle/OracleRedactor.h"

#include <unicode/uchar.h>
#include <unicode/regex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace ferrowave::sensor::oracle {
namespace {

// Every match of a pattern begins with one of its start literals (ASCII, compared without
// case), or lies close to a non-ASCII character that case folding may turn into ASCII letters.
// Only those places are tried, which gives the matches a full scan gives at a fraction of the
// cost on long logs.
using Literals = std::initializer_list<std::string_view>;

struct NamePattern {
    const char* pattern;  // written as stored: every backslash is one character of the pattern
    Literals starts;
    bool keySuffixes = false;  // also begins where a key ending in "_token" or "_secret" begins
};

// The secret key names. Keys that end in "_token" or "_secret" (session_token, client_secret)
// are secrets whatever comes before; the prefix may hold letters that fold to ASCII.
#define FERROWAVE_SECRET_KEYS                                                                              \
    "(?:token|access[_-]?token|id[_-]?token|refresh(?:[_-]?token)?|password|passwd|pwd|passphrase|psk|" \
    "api[_-]?key|apikey|code_verifier|cookie|secret|private[_-]?key|[A-Za-z0-9_]*_(?:token|secret))"

const NamePattern kNamePatterns[] = {
    {R"(\"(?:ssid|network_name)\"\s*:\s*\"(?:[^\"\\]|\\.)*\")", {"\"ssid", "\"network_name"}},
    {R"(\b(?:ssid|network_name)\s*[=:]\s*(?:\"[^\"]*\"|'[^']*'|[^\s,;&]+))", {"ssid", "network_name"}},
    {R"(Connected to\s+.*?(?=\s+·))", {"connected to"}},
    {R"(Connected to\s+.*?(?=\s+)" FERROWAVE_SECRET_KEYS R"(\s*[=:]|$))", {"connected to"}},
    {R"(switching to\s+(?:\"[^\"]*\"|'[^']*'))", {"switching to"}},
};
// Index range of the "Connected to" forms, whose name has no closing delimiter of its own; the
// bare value of "ssid=" (index 1) has none either.
constexpr std::size_t kFirstOpenEnded = 2, kLastOpenEnded = 3, kBareValueForm = 1;
constexpr const char* kConnectedPrefix = R"(Connected to\s+)";

struct Rule {
    const char* pattern;
    bool keepGroup1;      // the template starts with $1
    const char* literal;  // the rest of the template
    Literals starts;
    bool keySuffixes = false;
};

// The secret key names begin with one of these (or are found by their "_token"/"_secret" end).
#define FERROWAVE_SECRET_KEY_STARTS(q)                                                                         \
    q "token", q "access", q "id", q "refresh", q "pass", q "pwd", q "psk", q "api", q "code_verifier", q "cookie", \
        q "secret", q "private"

const Rule kRules[] = {
    {R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{8,})", true, " [removed]", {"bearer", "basic"}},
    {R"(\b(Authorization|Cookie|Set-Cookie|X-Monitor-Token)\s*[:=]\s*[^\r\n]+)", true, ": [removed]",
     {"authorization", "cookie", "set-cookie", "x-monitor-token"}},
    {R"((\")" FERROWAVE_SECRET_KEYS R"(\"\s*:\s*)(\"(?:[^\"\\]|\\.)*\"|[^,}\s]+))", true, "\"[removed]\"",
     {FERROWAVE_SECRET_KEY_STARTS("\"")}, true},
    // The same member inside a JSON string, its quotes escaped ({\"password\":\"x\"}): the value
    // runs to the escaped quote that closes it, past escaped backslashes and escaped quotes.
    {R"((\\\")" FERROWAVE_SECRET_KEYS R"(\\\"\s*:\s*)(\\\"(?:[^\"\\]|\\\\\\\\|\\\\\\\"|\\\\[^\"\\])*\\\"|[^,}\s\\]+))",
     true, "\\\"[removed]\\\"", {FERROWAVE_SECRET_KEY_STARTS("\\\"")}, true},
    {R"((\b)" FERROWAVE_SECRET_KEYS R"(\b\s*[=:]\s*)(\"[^\"]*\"|'[^']*'|[^\s&,;]+))", true, "[removed]",
     {FERROWAVE_SECRET_KEY_STARTS("")}, true},
    {R"(([?&](token|code|sig|signature|access_token|id_token)=)[^&\s\"']+)", true, "[removed]", {"?", "&"}},
    {R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", false, "[removed]", {"eyj"}},
    {R"((\bid\s+)(?![0-9a-f]{8}-[0-9a-f]{4}-)[A-Za-z0-9+/_-]{32,}={0,2}(?=\s|$))", true, "[removed]", {"id"}},
    // The password in a URL's user part (scheme://user:password@host).
    {R"((://[^\s/?#@:]*:)[^\s/?#@]+(?=@))", true, "[removed]", {"://"}},
};
#undef FERROWAVE_SECRET_KEY_STARTS

constexpr std::string_view kPlaceholderHead = "\x1Ewifi-name-";
constexpr char kPlaceholderTail = '\x1F';

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// Whether a character's full case folding holds an ASCII character, so that a case-insensitive
// match of an ASCII literal may run through it (U+017F folds to "s", U+212A to "k", U+00DF to
// "ss", U+FB01 to "fi", U+0130 to "i" and a combining dot, ...).
bool foldsTowardAscii(UChar32 c) {
    auto compute = [](UChar32 cp) {
        UChar in[2];
        int32_t len = 0;
        UBool error = false;
        U16_APPEND(in, len, 2, cp, error);
        (void)error;
        UChar out[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = u_strFoldCase(out, 8, in, len, U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) return true;  // unknown: try it
        for (int32_t i = 0; i < n; ++i)
            if (out[i] < 0x80) return true;
        return false;
    };
    static const std::vector<bool> bmp = [&] {
        std::vector<bool> table(0x10000, false);
        for (UChar32 cp = 0x80; cp < 0x10000; ++cp)
            if (!U16_IS_SURROGATE(cp)) table[static_cast<std::size_t>(cp)] = compute(cp);
        return table;
    }();
    if (c < 0) return true;
    if (c < 0x10000) return bmp[static_cast<std::size_t>(c)];
    return compute(c);
}

// The text being worked on, with what the candidate search needs: an ASCII-lower-cased copy and
// where its non-ASCII characters start.
class Subject {
public:
    // The part [from, to) of the text; positions stay those of the whole text.
    Subject(const std::string& text, std::size_t from, std::size_t to)
        : text_(text), from_(from), lowered_(text, from, to - from) {
        auto* p = reinterpret_cast<unsigned char*>(lowered_.data());
        const std::size_t n = lowered_.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            if (static_cast<unsigned char>(c - 'A') < 26) {
                p[i] = static_cast<unsigned char>(c | 0x20);
            } else if (c >= 0xC0) {  // the lead byte of a non-ASCII character
                int32_t at = static_cast<int32_t>(i);
                UChar32 cp = 0;
                U8_NEXT(p, at, static_cast<int32_t>(n), cp);
                if (foldsTowardAscii(cp)) foldable_.push_back(from + i);
            }
        }
    }
    const std::string& text() const { return text_; }

    // Sorted places where a match beginning with one of `starts` can begin. With `keySuffixes`,
    // also where a key ending in "_token" or "_secret" begins, and the one or two characters
    // before it (an opening quote, escaped or not).
    std::vector<std::size_t> candidates(Literals starts, bool keySuffixes = false) const {
        std::vector<std::size_t> out;
        std::size_t longest = 0;
        for (auto lit : starts) {
            longest = std::max(longest, lit.size());
            for (std::size_t at = lowered_.find(lit); at != std::string::npos; at = lowered_.find(lit, at + 1))
                out.push_back(from_ + at);
        }
        if (keySuffixes) {
            auto keyStart = [&](std::size_t at) {
                std::size_t w = wordStart(at);
                out.push_back(w);
                for (std::size_t back = 1; back <= 2 && w >= from_ + back; ++back) {
                    const char c = text_[w - back];
                    if (c != '"' && c != '\\') break;
                    out.push_back(w - back);
                }
            };
            for (std::string_view lit : {std::string_view("_token"), std::string_view("_secret")})
                for (std::size_t at = lowered_.find(lit); at != std::string::npos; at = lowered_.find(lit, at + 1))
                    keyStart(from_ + at);
            // A suffix spelt with characters that fold to ASCII is not found above.
            for (std::size_t q : foldable_) keyStart(q);
        }
        // A start literal of n letters can be met by up to n characters of at most four bytes,
        // any of which may fold toward ASCII: every character start within that reach before
        // such a character is tried too.
        const std::size_t reach = 4 * longest;
        std::size_t covered = from_;  // everything below is already listed
        for (std::size_t q : foldable_) {
            std::size_t from = std::max(covered, q >= from_ + reach ? q - reach : from_);
            for (std::size_t i = from; i <= q; ++i)
                if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) out.push_back(i);
            covered = q + 1;
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

private:
    // Start of the run of ASCII word characters and characters that fold toward ASCII that ends
    // at `at`: the only place where a key matched case-insensitively by [A-Za-z0-9_]* can begin.
    // Runs already measured are remembered, so a long word with many suffixes costs one scan.
    std::size_t wordStart(std::size_t at) const {
        std::size_t w = at;
        while (w > from_) {
            if (w > cachedStart_ && w <= cachedTo_) {  // inside a run measured before
                w = cachedStart_;
                break;
            }
            std::size_t prev = w - 1;
            const auto c = static_cast<unsigned char>(text_[prev]);
            if (c < 0x80) {
                const bool word = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
                if (!word) break;
                w = prev;
                continue;
            }
            while (prev > from_ && (static_cast<unsigned char>(text_[prev]) & 0xC0) == 0x80) --prev;
            if (!std::binary_search(foldable_.begin(), foldable_.end(), prev)) break;
            w = prev;
        }
        cachedStart_ = w;
        cachedTo_ = at;
        return w;
    }

    const std::string& text_;
    std::size_t from_;
    mutable std::size_t cachedStart_ = 0, cachedTo_ = 0;  // a run [start, to] of key characters
    std::string lowered_;
    std::vector<std::size_t> foldable_;
};

// A compiled pattern whose matcher reads UTF-8 text in place, so every index it reports is a
// byte offset into that text.
class Matcher {
public:
    Matcher(const char* pattern, Literals starts, bool keySuffixes = false)
        : starts_(starts), keySuffixes_(keySuffixes) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError pe;
        compiled_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE,
                                                   pe, status));
        if (U_FAILURE(status)) {
            compiled_.reset();
            return;
        }
        matcher_.reset(compiled_->matcher(status));
        if (U_FAILURE(status)) matcher_.reset();
    }
    bool usable() const { return matcher_ != nullptr; }
    Literals starts() const { return starts_; }
    bool keySuffixes() const { return keySuffixes_; }
    int groups() const { return matcher_->groupCount(); }

    void reset(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_.reset(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        length_ = text.size();
        if (U_FAILURE(status)) {
            text_.reset();
            return;
        }
        matcher_->reset(text_.get());
    }
    // Restricts the search to [start, limit) while look-arounds and anchors still see the whole
    // text, so a match found there is one that the whole-text search could report.
    void region(std::size_t start, std::size_t limit) {
        UErrorCode status = U_ZERO_ERROR;
        matcher_->region(static_cast<std::int64_t>(start), static_cast<std::int64_t>(limit), status);
        matcher_->useTransparentBounds(true);
        matcher_->useAnchoringBounds(false);
    }
    bool find() {
        if (!text_) return false;
        UErrorCode status = U_ZERO_ERROR;
        bool found = matcher_->find(status);
        return U_SUCCESS(status) && found;
    }
    // Whether a match begins exactly at `pos` and ends by `limit` (the end of the text when
    // absent): the attempt that a search of the whole text, or of a region, makes there.
    bool matchAt(std::size_t pos, std::optional<std::size_t> limit = std::nullopt) {
        if (!text_) return false;
        region(pos, limit.value_or(length_));
        UErrorCode status = U_ZERO_ERROR;
        bool found = matcher_->lookingAt(status);
        return U_SUCCESS(status) && found;
    }
    bool lookingAt() {
        if (!text_) return false;
        UErrorCode status = U_ZERO_ERROR;
        bool found = matcher_->lookingAt(status);
        return U_SUCCESS(status) && found;
    }
    std::size_t start(int group = 0) {
        UErrorCode status = U_ZERO_ERROR;
        return static_cast<std::size_t>(matcher_->start64(group, status));
    }
    std::size_t end(int group = 0) {
        UErrorCode status = U_ZERO_ERROR;
        return static_cast<std::size_t>(matcher_->end64(group, status));
    }

private:
    Literals starts_;
    bool keySuffixes_;
    std::unique_ptr<icu::RegexPattern> compiled_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
    UTextPtr text_;
    std::size_t length_ = 0;
};

// Every match of `m` in `text`, left to right and without overlaps, as [start, end) with the
// span of group 1 (empty when the pattern has none). `fullScan` lets the engine try every
// position; otherwise only the candidates are tried.
struct Match {
    std::size_t start, end, group1Start, group1End;
};

template <typename Visit>
void forEachMatch(const std::string& text, const Subject& subject, Matcher& m, bool fullScan, Visit&& visit) {
    m.reset(text);
    auto report = [&] {
        Match match{m.start(), m.end(), 0, 0};
        if (m.groups() >= 1) {
            auto gs = m.start(1), ge = m.end(1);  // -1 (huge) when the group took no part
            if (gs <= ge && ge <= text.size()) {
                match.group1Start = gs;
                match.group1End = ge;
            }
        }
        visit(match);
        return match.end;
    };
    if (fullScan) {
        while (m.find()) report();
        return;
    }
    std::size_t next = 0;
    for (std::size_t c : subject.candidates(m.starts(), m.keySuffixes())) {
        if (c < next) continue;
        if (m.matchAt(c)) next = report();
    }
}

// Line terminators as the regular-expression engine counts them for `.`.
bool isLineTerminatorAt(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    return c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

bool containsLineTerminator(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (isLineTerminatorAt(s, i)) return true;
    return false;
}

std::size_t lineEndFrom(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (isLineTerminatorAt(s, i)) return i;
    return s.size();
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string placeholder(std::size_t n) {
    std::string p(kPlaceholderHead);
    p += std::to_string(n);
    p.push_back(kPlaceholderTail);
    return p;
}

class Redactor {
public:
    explicit Redactor(bool fullScan) : fullScan_(fullScan), connectedPrefix_(kConnectedPrefix, {}) {
        for (const auto& rule : kRules) rules_.push_back(std::make_unique<Matcher>(rule.pattern, rule.starts, rule.keySuffixes));
    }

    std::string run(std::string_view input) {
        std::string text(input);
        // The candidate search's view of the text, rebuilt only when a pass changed it.
        std::unique_ptr<Subject> subject;
        auto pass = [&](auto&& change) {
            if (!subject) subject = std::make_unique<Subject>(text, 0, text.size());
            if (auto changed = change(*subject)) {
                subject.reset();
                text = std::move(*changed);
            }
        };
        for (std::size_t i = 0; i < std::size(kNamePatterns); ++i) {
            Matcher m(kNamePatterns[i].pattern, kNamePatterns[i].starts, kNamePatterns[i].keySuffixes);
            if (!m.usable()) continue;
            pass([&](const Subject& s) { return protect(text, s, i, m); });
        }
        for (std::size_t i = 0; i < std::size(kRules); ++i) {
            if (!rules_[i]->usable()) continue;
            pass([&](const Subject& s) { return applyRule(text, s, kRules[i], *rules_[i]); });
        }
        if (names_.empty()) return text;
        std::string out;
        out.reserve(text.size());
        restore(text, names_.size(), out);
        return out;
    }

private:
    // Where, inside [nameStart, matchEnd), the first text begins that a removal rule would
    // take; nothing when the span holds none. The search runs on to the end of the line, so a
    // rule sees as much as it would on the whole text.
    std::optional<std::size_t> firstRuleMatch(const std::string& text, std::size_t nameStart, std::size_t matchEnd) {
        std::optional<std::size_t> first;
        const std::size_t limit = std::max(matchEnd, lineEndFrom(text, matchEnd));
        Subject window(text, nameStart, limit);
        for (auto& rule : rules_) {
            if (!rule->usable()) continue;
            rule->reset(text);
            if (fullScan_) {
                rule->region(nameStart, limit);
                if (rule->find() && rule->start() < matchEnd && (!first || rule->start() < *first))
                    first = rule->start();
                continue;
            }
            for (std::size_t c : window.candidates(rule->starts(), rule->keySuffixes())) {
                if (c >= matchEnd || (first && c >= *first)) break;
                if (rule->matchAt(c, limit)) {
                    first = c;
                    break;
                }
            }
        }
        return first;
    }

    // One left-to-right pass of a network-name pattern: each name found is swapped for its
    // placeholder and remembered. Nothing when no name was found.
    std::optional<std::string> protect(const std::string& text, const Subject& subject, std::size_t index, Matcher& m) {
        std::string out;
        std::size_t last = 0;
        bool any = false;
        const bool openEnded = index >= kFirstOpenEnded && index <= kLastOpenEnded;
        forEachMatch(text, subject, m, fullScan_, [&](const Match& match) {
            std::size_t protectEnd = match.end;
            std::optional<std::size_t> bareStart;
            if (openEnded) {
                bareStart = match.start;
                if (connectedPrefix_.usable()) {
                    connectedPrefix_.reset(text);
                    connectedPrefix_.region(match.start, match.end);
                    if (connectedPrefix_.lookingAt()) bareStart = connectedPrefix_.end();
                }
            } else if (index == kBareValueForm) {
                bareStart = bareValueStart(text, match);
            }
            if (bareStart) {
                // A name without a closing delimiter ("Connected to Home", ssid=Home) runs to a
                // delimiter that can lie far beyond the name, so the protected span stops before
                // anything that a removal rule would take.
                const std::size_t nameStart = *bareStart;
                if (auto cut = firstRuleMatch(text, nameStart, match.end)) {
                    protectEnd = *cut;
                    while (protectEnd > nameStart && isAsciiSpace(text[protectEnd - 1])) --protectEnd;
                    if (protectEnd <= nameStart) return;  // no name left before it: the rules decide
                }
            } else if (containsLineTerminator(std::string_view(text).substr(match.start, match.end - match.start))) {
                // A name field never spans lines; such a match would shield whole lines.
                return;
            }
            any = true;
            out.append(text, last, match.start - last);
            out += placeholder(names_.size());
            names_.emplace_back(text, match.start, protectEnd - match.start);
            last = protectEnd;
        });
        if (!any) return std::nullopt;
        out.append(text, last, std::string::npos);
        return out;
    }

    // The text with every match of the rule replaced; nothing when the rule matched nothing.
    std::optional<std::string> applyRule(const std::string& text, const Subject& subject, const Rule& rule, Matcher& m) {
        std::string out;
        std::size_t last = 0;
        bool any = false;
        forEachMatch(text, subject, m, fullScan_, [&](const Match& match) {
            any = true;
            out.append(text, last, match.start - last);
            if (rule.keepGroup1) out.append(text, match.group1Start, match.group1End - match.group1Start);
            out += rule.literal;
            last = match.end;
        });
        if (!any) return std::nullopt;
        out.append(text, last, std::string::npos);
        return out;
    }

    // Puts the names back. A name may itself hold placeholders of names protected before it;
    // those are expanded too, as restoring the last-protected name first would do.
    void restore(std::string_view text, std::size_t limit, std::string& out) const {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t at = text.find(kPlaceholderHead, pos);
            if (at == std::string_view::npos) break;
            const std::size_t digits = at + kPlaceholderHead.size();
            std::size_t p = digits, n = 0;
            while (p < text.size() && p - digits < 12 && text[p] >= '0' && text[p] <= '9')
                n = n * 10 + static_cast<std::size_t>(text[p++] - '0');
            const bool canonical = p > digits && (p - digits == 1 || text[digits] != '0');
            if (!canonical || p >= text.size() || text[p] != kPlaceholderTail || n >= limit) {
                out.append(text.substr(pos, digits - pos));
                pos = digits;
                continue;
            }
            out.append(text.substr(pos, at - pos));
            restore(names_[n], n, out);
            pos = p + 1;
        }
        out.append(text.substr(pos));
    }

    // Where the value of an "ssid=" match begins when it is bare (not quoted); nothing when the
    // value is a quoted name, which its closing quote ends.
    static std::optional<std::size_t> bareValueStart(const std::string& text, const Match& match) {
        std::size_t v = match.start;
        while (v < match.end && text[v] != '=' && text[v] != ':') ++v;  // the key holds neither
        if (v < match.end) ++v;
        const std::size_t afterSeparator = v;
        // Past the white space (\s, which holds non-ASCII spaces too) to the value's first character.
        while (v < match.end) {
            int32_t at = static_cast<int32_t>(v);
            UChar32 c = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(match.end), c);
            if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
            v = static_cast<std::size_t>(at);
        }
        if (v < match.end && (text[v] == '"' || text[v] == '\'') && match.end - v >= 2 && text[match.end - 1] == text[v])
            return std::nullopt;
        return afterSeparator;
    }

    bool fullScan_;
    Matcher connectedPrefix_;
    std::vector<std::unique_ptr<Matcher>> rules_;
    std::vector<std::string> names_;
};

}  // namespace

std::string redact(std::string_view text) { return Redactor(false).run(text); }

std::string redactFullScan(std::string_view text) { return Redactor(true).run(text); }

}  // namespace ferrowave::sensor::oracle
