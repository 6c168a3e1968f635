#include "shared/sensor-support/SensorLogRedactor.h"

#include "shared/sensor-support/IcuRuntime.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ferrowave::sensor {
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
    void operator()(UText* t) const { icu().utext_close(t); }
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
        int32_t n = icu().u_strFoldCase(out, 8, in, len, U_FOLD_CASE_DEFAULT, &status);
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

// Every start literal of the patterns (lower case), and which byte pairs begin one, so that a
// single scan of a text finds where each of them occurs.
class LiteralTable {
public:
    static const LiteralTable& get() {
        static const LiteralTable table;
        return table;
    }
    int idOf(std::string_view literal) const {
        for (std::size_t i = 0; i < literals_.size(); ++i)
            if (literals_[i] == literal) return static_cast<int>(i);
        return -1;
    }
    std::size_t size() const { return literals_.size(); }
    std::size_t length(int id) const { return literals_[static_cast<std::size_t>(id)].size(); }
    unsigned char lower(unsigned char c) const { return lower_[c]; }

    std::size_t longest() const { return longest_; }

    // Appends to occurrences[id] every place in [from, to) where literal id begins, compared
    // without case (the literal may run on past `to`).
    void scan(std::string_view text, std::size_t from, std::size_t to,
              std::vector<std::vector<std::size_t>>& occurrences) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        if (from >= to) return;
        const unsigned char* lower = lower_.data();
        const std::uint64_t* raw = rawPairs_.data();
        // The pair test reads the bytes as they are (every case of a pair is listed), so the
        // common case, no literal here, costs one table look-up a byte.
        const std::size_t last = std::min(to, n - 1);  // below it, a byte follows
        for (std::size_t i = from; i < to; ++i) {
            if (i < last) {
                while (i < last) {
                    const unsigned pair = (unsigned(p[i]) << 8) | p[i + 1];
                    if ((raw[pair >> 6] >> (pair & 63)) & 1) break;
                    ++i;
                }
                if (i == last && i >= to) break;
            }
            const unsigned current = lower[p[i]];
            const unsigned next = i + 1 < n ? lower[p[i + 1]] : 0;
            const unsigned pair = (current << 8) | next;
            if ((pairs_[pair >> 6] >> (pair & 63)) & 1) {  // rare: some literal may begin here
                if (single_[current] >= 0) occurrences[static_cast<std::size_t>(single_[current])].push_back(i);
                for (int id : byFirst_[current]) {
                    const std::string& lit = literals_[static_cast<std::size_t>(id)];
                    if (lit.size() > n - i) continue;
                    std::size_t k = 1;
                    while (k < lit.size() && static_cast<unsigned char>(lit[k]) == lower[p[i + k]]) ++k;
                    if (k == lit.size()) occurrences[static_cast<std::size_t>(id)].push_back(i);
                }
            }
        }
    }

private:
    LiteralTable() {
        for (unsigned c = 0; c < 256; ++c) lower_[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
        single_.fill(-1);
        auto add = [&](std::string_view lit) {
            if (idOf(lit) >= 0 || lit.empty()) return;
            const int id = static_cast<int>(literals_.size());
            literals_.emplace_back(lit);
            longest_ = std::max(longest_, lit.size());
            const auto first = static_cast<unsigned char>(lit[0]);
            if (lit.size() == 1) {  // begins with any pair
                single_[first] = id;
                for (unsigned second = 0; second < 256; ++second) {
                    const unsigned pair = (unsigned(first) << 8) | second;
                    pairs_[pair >> 6] |= std::uint64_t(1) << (pair & 63);
                }
                return;
            }
            byFirst_[first].push_back(id);
            const unsigned pair = (unsigned(first) << 8) | static_cast<unsigned char>(lit[1]);
            pairs_[pair >> 6] |= std::uint64_t(1) << (pair & 63);
        };
        for (const auto& name : kNamePatterns)
            for (auto lit : name.starts) add(lit);
        for (const auto& rule : kRules)
            for (auto lit : rule.starts) add(lit);
        add("_token");
        add("_secret");
        for (unsigned pair = 0; pair < 65536; ++pair) {
            const unsigned folded = (unsigned(lower_[pair >> 8]) << 8) | lower_[pair & 0xFF];
            if ((pairs_[folded >> 6] >> (folded & 63)) & 1) rawPairs_[pair >> 6] |= std::uint64_t(1) << (pair & 63);
        }
    }
    std::vector<std::string> literals_;
    std::size_t longest_ = 0;
    std::array<std::vector<int>, 256> byFirst_{};
    std::array<int, 256> single_{};
    std::array<std::uint64_t, 1024> pairs_{};     // by lower-case pair
    std::array<std::uint64_t, 1024> rawPairs_{};  // by pair as written: every case of the above
    std::array<unsigned char, 256> lower_{};
};

// The text being worked on, with what the candidate search needs: where each start literal
// occurs and where its non-ASCII characters that fold toward ASCII start.
class Subject {
public:
    explicit Subject(const std::string& text) : text_(text), from_(0), occurrences_(LiteralTable::get().size()) {
        const LiteralTable& table = LiteralTable::get();
        table.scan(text, 0, text.size(), occurrences_);
        findFoldable(0, text.size(), foldable_);
    }

    // One replacement of a pass: old [start, end) became new [newStart, newStart + newLength).
    struct Edit {
        std::size_t start, end, newStart, newLength;
    };

    // Brings the view up to date with the text after a pass made `edits` (in order): places
    // away from every edit move with the text, and only the surroundings of each edit are
    // searched again, so a pass costs in proportion to what it changed.
    void update(const std::vector<Edit>& edits) {
        const LiteralTable& table = LiteralTable::get();
        const std::size_t reach = table.longest() - 1;  // a literal starting this far before an edit may reach it
        auto carry = [&](std::vector<std::size_t>& list, std::size_t before) {
            std::size_t e = 0, kept = 0;
            std::ptrdiff_t delta = 0;
            for (std::size_t p : list) {
                while (e < edits.size() && edits[e].end <= p) {
                    delta = static_cast<std::ptrdiff_t>(edits[e].newStart + edits[e].newLength) -
                            static_cast<std::ptrdiff_t>(edits[e].end);
                    ++e;
                }
                if (e < edits.size() && p + before >= edits[e].start) continue;
                list[kept++] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + delta);
            }
            list.resize(kept);
        };
        for (auto& list : occurrences_) carry(list, reach);
        carry(foldable_, 0);
        std::vector<std::vector<std::size_t>> found(occurrences_.size());
        std::vector<std::size_t> foldable;
        std::size_t covered = 0;
        for (const auto& e : edits) {
            const std::size_t from = std::max(covered, e.newStart >= reach ? e.newStart - reach : 0);
            const std::size_t to = e.newStart + e.newLength;
            if (from < to) table.scan(text_, from, to, found);
            findFoldable(e.newStart, to, foldable);
            covered = std::max(covered, to);
        }
        auto merge = [](std::vector<std::size_t>& list, const std::vector<std::size_t>& more) {
            if (more.empty()) return;
            const auto middle = static_cast<std::ptrdiff_t>(list.size());
            list.insert(list.end(), more.begin(), more.end());
            std::inplace_merge(list.begin(), list.begin() + middle, list.end());
        };
        for (std::size_t i = 0; i < occurrences_.size(); ++i) merge(occurrences_[i], found[i]);
        merge(foldable_, foldable);
        cachedStart_ = cachedTo_ = 0;
    }
    const std::string& text() const { return text_; }

    // Sorted places where a match beginning with one of `starts` can begin. With `keySuffixes`,
    // also where a key ending in "_token" or "_secret" begins, and the one or two characters
    // before it (an opening quote, escaped or not).
    std::vector<std::size_t> candidates(Literals starts, bool keySuffixes = false) const {
        const LiteralTable& table = LiteralTable::get();
        std::vector<std::size_t> out;
        std::size_t longest = 0;
        for (auto lit : starts) {
            longest = std::max(longest, lit.size());
            const auto& found = occurrences_[static_cast<std::size_t>(table.idOf(lit))];
            out.insert(out.end(), found.begin(), found.end());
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
                for (std::size_t at : occurrences_[static_cast<std::size_t>(table.idOf(lit))]) keyStart(at);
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
    void findFoldable(std::size_t from, std::size_t to, std::vector<std::size_t>& out) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
        for (std::size_t i = from; i < to; ++i) {
            // Eight ASCII bytes at a time: logs are mostly ASCII.
            while (i + 8 <= to) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & 0x8080808080808080ull) break;
                i += 8;
            }
            if (i >= to) break;
            if (p[i] < 0xC0) continue;  // only the lead byte of a non-ASCII character
            int32_t at = static_cast<int32_t>(i);
            UChar32 cp = 0;
            U8_NEXT(p, at, static_cast<int32_t>(text_.size()), cp);
            if (foldsTowardAscii(cp)) out.push_back(i);
        }
    }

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
    std::vector<std::vector<std::size_t>> occurrences_;  // by literal id
    std::vector<std::size_t> foldable_;
};

// A compiled pattern whose matcher reads UTF-8 text in place, so every index it reports is a
// byte offset into that text.
// Each pattern compiled once for the life of the process (a compiled pattern is immutable and
// may serve matchers on several threads); nothing when it does not compile.
struct RegexCloser {
    void operator()(URegularExpression* r) const { icu().uregex_close(r); }
};
using RegexPtr = std::unique_ptr<URegularExpression, RegexCloser>;

const URegularExpression* compiledPattern(const char* pattern) {
    static std::mutex lock;
    static std::vector<std::pair<const char*, RegexPtr>> compiled;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [key, value] : compiled)
        if (key == pattern) return value.get();
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    // The compiled pattern keeps reading the pattern's text, which is a literal of this file.
    UTextPtr text(icu().utext_openUTF8(nullptr, pattern, -1, &status));
    RegexPtr p(U_SUCCESS(status) ? icu().uregex_openUText(text.get(), UREGEX_CASE_INSENSITIVE, &pe, &status) : nullptr);
    if (U_FAILURE(status)) p.reset();
    compiled.emplace_back(pattern, std::move(p));
    return compiled.back().second.get();
}

class Matcher {
public:
    Matcher(const char* pattern, Literals starts, bool keySuffixes = false)
        : starts_(starts), keySuffixes_(keySuffixes) {
        const URegularExpression* compiled = compiledPattern(pattern);
        if (compiled == nullptr) return;
        // A clone shares the compiled pattern and has a matcher of its own.
        UErrorCode status = U_ZERO_ERROR;
        matcher_.reset(icu().uregex_clone(compiled, &status));
        if (U_FAILURE(status)) matcher_.reset();
    }
    bool usable() const { return matcher_ != nullptr; }
    Literals starts() const { return starts_; }
    bool keySuffixes() const { return keySuffixes_; }
    int groups() const {
        UErrorCode status = U_ZERO_ERROR;
        return icu().uregex_groupCount(matcher_.get(), &status);
    }

    void reset(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_.reset(icu().utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        length_ = text.size();
        if (U_FAILURE(status)) {
            text_.reset();
            return;
        }
        icu().uregex_setUText(matcher_.get(), text_.get(), &status);
    }
    // Restricts the search to [start, limit) while look-arounds and anchors still see the whole
    // text, so a match found there is one that the whole-text search could report.
    void region(std::size_t start, std::size_t limit) {
        UErrorCode status = U_ZERO_ERROR;
        icu().uregex_setRegion64(matcher_.get(), static_cast<std::int64_t>(start), static_cast<std::int64_t>(limit),
                                 &status);
        icu().uregex_useTransparentBounds(matcher_.get(), true, &status);
        icu().uregex_useAnchoringBounds(matcher_.get(), false, &status);
    }
    // Whether a match begins exactly at `pos` and ends by `limit` (the end of the text when
    // absent): the attempt that a search of the whole text, or of a region, makes there.
    bool matchAt(std::size_t pos, std::optional<std::size_t> limit = std::nullopt) {
        if (!text_) return false;
        region(pos, limit.value_or(length_));
        return lookingAt();
    }
    bool lookingAt() {
        if (!text_) return false;
        UErrorCode status = U_ZERO_ERROR;
        // -1: from the start of the region set, as the matcher's own lookingAt().
        bool found = icu().uregex_lookingAt64(matcher_.get(), -1, &status);
        UErrorCode endStatus = U_ZERO_ERROR;
        lastHitEnd_ = icu().uregex_hitEnd(matcher_.get(), &endStatus);
        // A look-ahead or `$` reads at most a character or two past the region's end; an
        // attempt that ran into its end there may have answered differently with more text.
        if (lastHitEnd_ && touchedEnd_ != nullptr &&
            static_cast<std::size_t>(icu().uregex_regionEnd64(matcher_.get(), &endStatus)) + 3 >= length_) {
            *touchedEnd_ = true;
        }
        return U_SUCCESS(status) && found;
    }
    // Whether the last attempt ran into the end of its region.
    bool hitEnd() const { return lastHitEnd_; }
    // Raised whenever an attempt may have depended on text past the end of the input.
    void reportEndTo(bool* flag) { touchedEnd_ = flag; }
    std::size_t start(int group = 0) {
        UErrorCode status = U_ZERO_ERROR;
        return static_cast<std::size_t>(icu().uregex_start64(matcher_.get(), group, &status));
    }
    std::size_t end(int group = 0) {
        UErrorCode status = U_ZERO_ERROR;
        return static_cast<std::size_t>(icu().uregex_end64(matcher_.get(), group, &status));
    }

private:
    Literals starts_;
    bool keySuffixes_;
    RegexPtr matcher_;
    UTextPtr text_;
    std::size_t length_ = 0;
    bool lastHitEnd_ = false;
    bool* touchedEnd_ = nullptr;
};

// A match as [start, end) with the span of group 1 (empty when the pattern has none).
struct Match {
    std::size_t start, end, group1Start, group1End;
};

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

// Past the spaces and tabs from `at`; the position of the first other byte.
std::size_t pastBlanks(std::string_view s, std::size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return at;
}

bool startsConnectedTo(std::string_view s, std::size_t at) {
    constexpr std::string_view prefix = "connected to";
    if (s.size() - std::min(s.size(), at) < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((static_cast<unsigned char>(s[at + i]) | (prefix[i] == ' ' ? 0 : 0x20)) != static_cast<unsigned char>(prefix[i]))
            return false;
    return true;
}

// Texts are redacted a chunk at a time: chunks of whole lines, each taken as the whole input.
// A chunk whose matching never looked at its own end gives what the whole text gives there, as
// every pattern begins at a line's word and reads forward only; when an attempt did run into
// the end, the chunk is taken again with more lines. Working on small chunks keeps every pass
// within the processor's caches, and the cost of a text in proportion to its length.
constexpr std::size_t kChunkBytes = 64 * 1024;
// A rule's attempt inside a network name is first tried within this many bytes; a longer one
// is needed only when that attempt ran into the limit.
constexpr std::size_t kRuleProbeBytes = 4096;

class Redactor {
public:
    explicit Redactor(std::size_t chunkBytes = kChunkBytes)
        : chunkBytes_(std::max<std::size_t>(chunkBytes, 1)),
          connectedPrefix_(kConnectedPrefix, {}),
          keyThenSeparator_(FERROWAVE_SECRET_KEYS R"(\s*[=:])", {}),
          endOfText_("$", {}) {
        keyThenSeparator_.reportEndTo(&touchedEnd_);
        endOfText_.reportEndTo(&touchedEnd_);
        for (const auto& name : kNamePatterns)
            names_patterns_.push_back(std::make_unique<Matcher>(name.pattern, name.starts, name.keySuffixes));
        for (const auto& rule : kRules) rules_.push_back(std::make_unique<Matcher>(rule.pattern, rule.starts, rule.keySuffixes));
        connectedPrefix_.reportEndTo(&touchedEnd_);
        for (auto& m : names_patterns_) m->reportEndTo(&touchedEnd_);
        for (auto& m : rules_) m->reportEndTo(&touchedEnd_);
    }

    std::string run(std::string_view input) {
        // Text that already holds the placeholder's mark is taken whole, so that a placeholder
        // written in the log and the names protected elsewhere in it meet as they would.
        if (input.find(kPlaceholderHead.front()) != std::string_view::npos) {
            std::string text(input);
            runChunk(text);
            return text;
        }
        std::string out;
        out.reserve(input.size());
        std::size_t from = 0;
        while (from < input.size()) {
            std::size_t want = chunkBytes_;
            for (;;) {
                const std::size_t to = chunkEnd(input, from, want);
                chunk_.assign(input.substr(from, to - from));
                runChunk(chunk_);
                if (!touchedEnd_ || to == input.size()) {
                    out += chunk_;
                    from = to;
                    break;
                }
                want = 2 * std::max(want, to - from);
            }
        }
        return out;
    }

    // The same chunks as run() takes of the whole text, read a block at a time and written as
    // soon as each is settled: what is held is a chunk and the block being read, not the text.
    // The caller makes sure the text holds no placeholder mark (run() takes such a text whole).
    bool stream(const SensorLogRedactor::Reader& read, const SensorLogRedactor::Writer& write) {
        constexpr std::size_t kReadBytes = 256 * 1024;
        std::string window;  // the text from window offset 0 on; [from, size) is not yet redacted
        std::size_t from = 0;
        bool eof = false;
        bool failed = false;
        // Reads until the window holds `need` bytes or the text has ended.
        auto fill = [&](std::size_t need) {
            while (!eof && window.size() < need) {
                const std::size_t old = window.size();
                window.resize(std::max(need, old + kReadBytes));
                const long got = read(window.data() + old, window.size() - old);
                window.resize(old + static_cast<std::size_t>(std::max(got, 0L)));
                if (got <= 0) {
                    eof = true;
                    failed = got < 0;
                }
            }
        };
        // Where chunkEnd() ends the chunk on the whole text: the end of the line that holds byte
        // from + want - 1, or the end of the text.
        auto end = [&](std::size_t want) {
            fill(from + want + 1);
            if (window.size() - from <= want) return window.size();  // only once the text has ended
            for (std::size_t at = from + want - 1;;) {
                const std::size_t lf = window.find('\n', at);
                if (lf != std::string::npos) return lf + 1;
                if (eof) return window.size();
                at = window.size();
                fill(window.size() + kReadBytes);
            }
        };
        for (;;) {
            fill(from + 1);
            if (window.size() == from) break;
            std::size_t want = chunkBytes_;
            for (;;) {
                const std::size_t to = end(want);
                chunk_.assign(window, from, to - from);
                runChunk(chunk_);
                if (!touchedEnd_ || (eof && to == window.size())) {
                    write(chunk_);
                    from = to;
                    break;
                }
                want = 2 * std::max(want, to - from);
            }
            if (from >= kReadBytes) {  // drop what is written, keeping the window's storage
                window.erase(0, from);
                from = 0;
            }
        }
        return !failed;
    }

private:
    // The end of the line that holds byte from + want - 1 (line feeds end chunks).
    static std::size_t chunkEnd(std::string_view s, std::size_t from, std::size_t want) {
        if (s.size() - from <= want) return s.size();
        std::size_t lf = s.find('\n', from + want - 1);
        return lf == std::string_view::npos ? s.size() : lf + 1;
    }

    // Redacts `text` in place. Every pass writes into the other of two buffers that live as
    // long as the redactor, so chunk after chunk reuses the same storage.
    void runChunk(std::string& text) {
        touchedEnd_ = false;
        lineFrom_ = 1;
        lineEnd_ = 0;
        names_.clear();
        // The candidate search's view of the text, carried along each pass's changes.
        Subject subject(text);
        std::vector<Subject::Edit> edits;
        auto pass = [&](auto&& change) {
            edits.clear();
            if (change(subject, edits, scratch_)) {
                text.swap(scratch_);
                subject.update(edits);
            }
        };
        for (std::size_t i = 0; i < std::size(kNamePatterns); ++i) {
            if (!names_patterns_[i]->usable()) continue;
            pass([&](const Subject& s, auto& e, std::string& out) { return protect(text, s, i, *names_patterns_[i], e, out); });
        }
        for (std::size_t i = 0; i < std::size(kRules); ++i) {
            if (!rules_[i]->usable()) continue;
            pass([&](const Subject& s, auto& e, std::string& out) { return applyRule(text, s, kRules[i], *rules_[i], e, out); });
        }
        if (names_.empty()) return;
        scratch_.clear();
        restore(text, names_.size(), scratch_);
        text.swap(scratch_);
    }

    // The end of the line that holds `from`; consecutive questions about one line cost one scan.
    std::size_t lineEnd(const std::string& text, std::size_t from) {
        if (from >= lineFrom_ && from <= lineEnd_ && lineEnd_ <= text.size()) return lineEnd_;
        lineFrom_ = from;
        lineEnd_ = lineEndFrom(text, from);
        return lineEnd_;
    }

    // Where, inside [nameStart, matchEnd), the first text begins that a removal rule would
    // take; nothing when the span holds none. A rule may run on to the end of the line, so it
    // sees as much as it would on the whole text.
    std::optional<std::size_t> firstRuleMatch(const std::string& text, const Subject& subject, std::size_t nameStart,
                                              std::size_t matchEnd) {
        std::optional<std::size_t> first;
        const std::size_t limit = std::max(matchEnd, lineEnd(text, matchEnd));
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            auto& rule = *rules_[r];
            if (!rule.usable()) continue;
            if (!ruleCandidates_[r]) {
                ruleCandidates_[r] = subject.candidates(rule.starts(), rule.keySuffixes());
                rule.reset(text);
            }
            const auto& list = *ruleCandidates_[r];
            for (auto it = std::lower_bound(list.begin(), list.end(), nameStart); it != list.end(); ++it) {
                const std::size_t c = *it;
                if (c >= matchEnd || (first && c >= *first)) break;
                // A match found within a shorter region is one in the longer region too; only
                // an attempt that failed at the shorter region's end needs the whole line.
                const std::size_t probe = std::min(limit, c + kRuleProbeBytes);
                bool found = rule.matchAt(c, probe);
                if (!found && probe < limit && rule.hitEnd()) found = rule.matchAt(c, limit);
                if (found) {
                    first = c;
                    break;
                }
            }
        }
        return first;
    }

    // One left-to-right pass of a network-name pattern: each name found is swapped for its
    // placeholder and remembered, the new text written to `out`. False when no name was found.
    bool protect(const std::string& text, const Subject& subject, std::size_t index, Matcher& m,
                 std::vector<Subject::Edit>& edits, std::string& out) {
        out.clear();
        std::size_t last = 0;
        bool any = false;
        for (auto& list : ruleCandidates_) list.reset();
        lineFrom_ = 1;
        lineEnd_ = 0;
        const bool openEnded = index >= kFirstOpenEnded && index <= kLastOpenEnded;
        // A "Connected to" attempt that failed on a line fails for every later "Connected to" of
        // that line whose name starts on it: the later one looks at a part of what the first
        // looked at. Remembered as the end of that line (0: nothing remembered).
        std::size_t failedLineEnd = 0;
        auto skip = [&](std::size_t c) {
            if (!openEnded || c >= failedLineEnd || !startsConnectedTo(text, c)) return false;
            const std::size_t name = pastBlanks(text, c + 12);
            return name > c + 12 && name < failedLineEnd && static_cast<unsigned char>(text[name]) < 0x80 &&
                   !isAsciiSpace(text[name]);
        };
        auto visit = [&](const Match& match) {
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
                if (auto cut = firstRuleMatch(text, subject, nameStart, match.end)) {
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
            const std::size_t newStart = out.size();
            out += placeholder(names_.size());
            edits.push_back({match.start, protectEnd, newStart, out.size() - newStart});
            names_.emplace_back(text, match.start, protectEnd - match.start);
            last = protectEnd;
        };
        m.reset(text);
        std::size_t next = 0;
        for (std::size_t c : subject.candidates(m.starts(), m.keySuffixes())) {
            if (c < next || skip(c)) continue;
            std::optional<Match> found;
            if (openEnded && startsConnectedTo(text, c)) {
                if (auto end = connectedToEnd(text, c, index)) found = Match{c, *end, 0, 0};
            } else if (m.matchAt(c)) {
                found = matchOf(m, text);
            }
            if (!found) {
                if (openEnded && startsConnectedTo(text, c)) {
                    const std::size_t name = pastBlanks(text, c + 12);
                    if (name > c + 12 && name < text.size() && static_cast<unsigned char>(text[name]) < 0x80 &&
                        !isAsciiSpace(text[name]))
                        failedLineEnd = lineEnd(text, name);
                }
                continue;
            }
            visit(*found);
            next = found->end;
        }
        if (!any) return false;
        out.append(text, last, std::string::npos);
        return true;
    }

    // Where a match of a "Connected to" form that begins at `c` ends, as the regular-expression
    // engine finds it: the longest white space after "Connected to" first, then the shortest
    // name after which the look-ahead holds (" ·" for the first form, a secret key and "=" or
    // ":", or the end of the text, for the second), then the same with one character less of
    // white space. The engine itself backtracks through every split of a long run of white
    // space and every length of the look-ahead's own run, cubic in the run's length; here
    // each run is measured once, so the cost is that of the line.
    std::optional<std::size_t> connectedToEnd(const std::string& text, std::size_t c, std::size_t index) {
        const std::size_t n = text.size();
        auto charAt = [&](std::size_t i, std::size_t* next) -> UChar32 {
            int32_t at = static_cast<int32_t>(i);
            UChar32 cp = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(n), cp);
            if (next) *next = static_cast<std::size_t>(at);
            return cp;
        };
        auto isSpace = [&](std::size_t i) {  // \s: the White_Space property
            if (i >= n) return false;
            const UChar32 cp = charAt(i, nullptr);
            return cp >= 0 && icu().u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE);
        };
        std::size_t runFrom = 1, runTo = 0;  // the last run of white space measured: [from, to)
        auto runEnd = [&](std::size_t i) {
            if (i >= runFrom && i < runTo) return runTo;
            std::size_t j = i;
            while (isSpace(j)) charAt(j, &j);
            if (j + 3 >= n) touchedEnd_ = true;
            runFrom = i;
            runTo = j;
            return j;
        };
        std::optional<std::pair<std::size_t, bool>> keyCache;
        bool keyReady = false;
        auto keyAt = [&](std::size_t r) {  // a secret key, then "=" or ":", at r
            if (keyCache && keyCache->first == r) return keyCache->second;
            if (r < n && !keyReady) {
                keyThenSeparator_.reset(text);
                keyReady = true;
            }
            bool found = r < n && keyThenSeparator_.usable() && keyThenSeparator_.matchAt(r);
            keyCache = std::make_pair(r, found);
            return found;
        };
        auto isDot = [&](std::size_t r) {
            return r + 1 < n && static_cast<unsigned char>(text[r]) == 0xC2 && static_cast<unsigned char>(text[r + 1]) == 0xB7;
        };
        auto lookAhead = [&](std::size_t p) {
            if (index == kLastOpenEnded && p + 3 >= n) {
                touchedEnd_ = true;
                if (endOfText_.usable() && (endOfText_.reset(text), endOfText_.matchAt(p))) return true;
            }
            if (!isSpace(p)) return false;
            const std::size_t r = runEnd(p);
            return index == kFirstOpenEnded ? isDot(r) : keyAt(r);
        };
        const std::size_t a = c + 12;
        const std::size_t q = runEnd(a);
        if (q == a) return std::nullopt;
        // The longest white space: the name runs from q to the first place the look-ahead holds.
        for (std::size_t p = q;;) {
            if (lookAhead(p)) return p;
            if (p >= n || isLineTerminatorAt(text, p)) break;
            charAt(p, &p);
        }
        // One character less: the name is empty and starts inside the run, where the look-ahead
        // sees the same run and what follows it. Any shorter run sees the same again.
        std::size_t s = q - 1;
        while (s > a && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        if (s <= a) return std::nullopt;
        if (index == kFirstOpenEnded ? isDot(q) : keyAt(q)) return s;
        return std::nullopt;
    }

    static Match matchOf(Matcher& m, const std::string& text) {
        Match match{m.start(), m.end(), 0, 0};
        if (m.groups() >= 1) {
            auto gs = m.start(1), ge = m.end(1);  // -1 (huge) when the group took no part
            if (gs <= ge && ge <= text.size()) {
                match.group1Start = gs;
                match.group1End = ge;
            }
        }
        return match;
    }

    // The text with every match of the rule replaced, written to `out`; false when the rule
    // matched nothing.
    bool applyRule(const std::string& text, const Subject& subject, const Rule& rule, Matcher& m,
                   std::vector<Subject::Edit>& edits, std::string& out) {
        out.clear();
        std::size_t last = 0;
        bool any = false;
        m.reset(text);
        std::size_t next = 0;
        for (std::size_t c : subject.candidates(m.starts(), m.keySuffixes())) {
            if (c < next || !m.matchAt(c)) continue;
            const Match match = matchOf(m, text);
            any = true;
            out.append(text, last, match.start - last);
            const std::size_t newStart = out.size();
            if (rule.keepGroup1) out.append(text, match.group1Start, match.group1End - match.group1Start);
            out += rule.literal;
            edits.push_back({match.start, match.end, newStart, out.size() - newStart});
            last = next = match.end;
        }
        if (!any) return false;
        out.append(text, last, std::string::npos);
        return true;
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
            if (c < 0 || !icu().u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
            v = static_cast<std::size_t>(at);
        }
        if (v < match.end && (text[v] == '"' || text[v] == '\'') && match.end - v >= 2 && text[match.end - 1] == text[v])
            return std::nullopt;
        return afterSeparator;
    }

    std::size_t chunkBytes_;
    Matcher connectedPrefix_;
    Matcher keyThenSeparator_;  // what the second "Connected to" form looks for after white space
    Matcher endOfText_;
    std::vector<std::unique_ptr<Matcher>> names_patterns_;
    std::vector<std::unique_ptr<Matcher>> rules_;
    // Per name pass: each rule's candidates in the text as that pass sees it, found on first use.
    std::optional<std::vector<std::size_t>> ruleCandidates_[std::size(kRules)];
    std::vector<std::string> names_;
    std::string chunk_, scratch_;  // the chunk being redacted and the other buffer of its passes
    std::size_t lineFrom_ = 1, lineEnd_ = 0;
    bool touchedEnd_ = false;
};

}  // namespace

namespace SensorLogRedactor {

std::string redact(std::string_view text) { return Redactor().run(text); }

bool redact(const Reader& read, const Writer& write, std::size_t chunkBytes) {
    return Redactor(chunkBytes).stream(read, write);
}

bool redactFile(int fd, const Writer& write) {
    // A text that holds the placeholder's mark is redacted whole (see run()); a look for it
    // first costs one read of the file from the page cache, and a text without it streams.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    bool whole = start < 0;  // not a file that can be read twice
    if (!whole) {
        std::string block(256 * 1024, '\0');
        for (off_t at = start;;) {
            const ssize_t got = ::pread(fd, block.data(), block.size(), at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            if (std::memchr(block.data(), kPlaceholderHead.front(), static_cast<std::size_t>(got)) != nullptr) {
                whole = true;
                break;
            }
            at += got;
        }
    }
    auto readSome = [fd](char* into, std::size_t size) -> long {
        for (;;) {
            const ssize_t got = ::read(fd, into, size);
            if (got < 0 && errno == EINTR) continue;
            return static_cast<long>(got);
        }
    };
    if (!whole) return redact(readSome, write, kChunkBytes);
    std::string text;
    char block[64 * 1024];
    for (long got; (got = readSome(block, sizeof block)) != 0;) {
        if (got < 0) return false;
        text.append(block, static_cast<std::size_t>(got));
    }
    write(redact(text));
    return true;
}

namespace detail {
std::string redact(std::string_view text, std::size_t chunkBytes) { return Redactor(chunkBytes).run(text); }
}  // namespace detail

}  // namespace SensorLogRedactor

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
    if (count == 0) return {};
    UErrorCode status = U_ZERO_ERROR;
    // Every character is at least one byte: a text of no more bytes than `count` is whole.
    if (utf8.size() <= count) return std::string(utf8);
    const IcuRuntime& u = icu();
    UTextPtr ut(u.utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) return std::string(utf8);
    // The root locale's character breaks ("" names the root).
    std::unique_ptr<UBreakIterator, decltype(u.ubrk_close)> it(u.ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                u.ubrk_close);
    if (U_FAILURE(status) || !it) return std::string(utf8);
    u.ubrk_setUText(it.get(), ut.get(), &status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::int32_t pos = u.ubrk_first(it.get());
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t next = u.ubrk_next(it.get());
        if (next == UBRK_DONE) return std::string(utf8);
        pos = next;
    }
    return std::string(utf8.substr(0, static_cast<std::size_t>(pos)));
}

}  // namespace ferrowave::sensor
