// tshark as an independent decoder: every beacon and probe response of the fixtures is wrapped
// in a pcap, decoded by tshark, and set next to what our parser reads from the same elements.
// Wherever tshark decodes an element, the two must agree. The side-by-side table is written to
// scanner-tshark-crosscheck.txt in the build folder.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "ieee80211/Beacon.h"
#include "ieee80211/PhyRate.h"
#include "tests/ieee80211/ElementCorpus.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {
namespace fs = std::filesystem;

// The fields asked of tshark, in this order: each output line holds one tab-separated cell per
// field, and the parse below maps cell i to kFields[i]. A non-empty "_ws.malformed" cell marks a
// frame whose decoding tshark cut short.
const char* const kFields[] = {
    "frame.number",
    "wlan.tag.number",
    "wlan.rsn.pcs.count",
    "wlan.rsn.pcs.type",
    "wlan.rsn.akms.count",
    "wlan.rsn.akms.oui",
    "wlan.rsn.akms.type",
    "wlan.rsn.capabilities.mfpr",
    "wlan.rsn.capabilities.mfpc",
    "wlan.country_info.code",
    "wlan.qbss.scount",
    "wlan.qbss.cu",
    "wlan.tim.dtim_period",
    "wlan.mobility_domain.mdid",
    "wlan.extcap.b19",
    "wlan.ht.info.primarychannel",
    "wlan.ht.info.secchanoffset",
    "wlan.vht.op.channelwidth",
    "wlan.vht.op.channelcenter0",
    "wlan.vht.op.channelcenter1",
    "wlan.ext_tag.he_operation.6ghz.control.channel_width",
    "wlan.ext_tag.he_operation.6ghz.chan_center_freq_seg_0",
    "wlan.ext_tag.he_operation.6ghz.chan_center_freq_seg_1",
    "_ws.malformed",
};

// Tries each PATH directory in turn and returns the first executable tshark found there. With PATH
// unset, only /usr/bin is tried, and finding none skips the test.
std::optional<fs::path> findTshark() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path p = fs::path(dir) / "tshark";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// An empty string yields no parts at all, not one empty part, so a blank tshark cell becomes an
// empty occurrence list. Because getline drops a trailing empty piece, "1;2" and "1;2;" both give
// {"1","2"}.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
    return out;
}

// Base 0 lets stol read both ways tshark prints values: "48" gives 48 and "0x0010" gives 16. Text
// that is not a number throws, which fails the test.
long number(const std::string& s) { return std::stol(s, nullptr, 0); }  // decimal or 0x hex

// One frame of tshark's answer: every field's occurrences in order.
using TsharkRow = std::map<std::string, std::vector<std::string>>;

// Takes the field's final occurrence when an element appears more than once. Returns nullopt when
// the field is missing or carries no values.
std::optional<std::string> last(const TsharkRow& row, const char* field) {
    auto it = row.find(field);
    if (it == row.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// "-" marks an absent value on both sides, so a field missing from both agrees in the table.
std::string show(const std::optional<std::string>& v) { return v ? *v : "-"; }
template <typename T>
std::string show(const std::optional<T>& v) {
    if (!v) return "-";
    std::ostringstream os;
    os << *v;
    return os.str();
}
// Prints width@centre; for example {40, 38} prints as "40@38".
std::string showSpan(const std::optional<beacon::ChannelSpan>& s) {
    if (!s) return "-";
    return std::to_string(s->widthMhz) + "@" + show(s->centerChannel);
}

// Collects the tab-separated table and counts mismatches. Each row also raises a non-fatal gtest
// expectation, so a mismatch fails the test while the loop still covers every frame.
struct SideBySide {
    std::ostringstream table;
    int disagreements = 0;
    // Set again for each frame from the "_ws.malformed" field.
    bool tsharkStopped = false;  // tshark gave up on the frame at a malformed element
    void row(const std::string& frame, const char* field, const std::string& ours, const std::string& theirs) {
        // After tshark stops at a malformed element, the later fields are missing on its side. A
        // value only we have is then logged as skipped and not counted. A value both sides hold,
        // or one only tshark holds, is still compared.
        if (tsharkStopped && theirs == "-" && ours != "-") {
            table << frame << '\t' << field << '\t' << ours << '\t' << "(not decoded)" << '\t' << "skipped" << '\n';
            return;
        }
        const bool agree = ours == theirs;
        if (!agree) ++disagreements;
        table << frame << '\t' << field << '\t' << ours << '\t' << theirs << '\t' << (agree ? "agree" : "DIFFER") << '\n';
        EXPECT_TRUE(agree) << frame << " " << field << ": ours " << ours << ", tshark " << theirs;
    }
};

// Joins the suite types with commas: types 2 and 8 give "2,8", and an empty list gives "".
std::string suiteTypes(const std::vector<beacon::Suite>& suites) {
    std::string out;
    for (const auto& s : suites) out += (out.empty() ? "" : ",") + std::to_string(s.type);
    return out;
}

// The last `count` entries of a list that tshark concatenated over several elements.
std::string lastGroup(const std::vector<std::string>& all, std::size_t count) {
    std::string out;
    // Starts count entries before the end: all = {4,2,4} with count 2 gives "2,4". Each entry goes
    // through number, so "0x04" prints as 4, the same form suiteTypes produces.
    for (std::size_t i = all.size() - count; i < all.size(); ++i) out += (out.empty() ? "" : ",") + std::to_string(number(all[i]));
    return out;
}

TEST(TsharkCrossCheck, ParserAgreesWithTsharkOnEveryRealBeacon) {
    auto tshark = findTshark();
    if (!tshark) GTEST_SKIP() << "tshark is not installed";

    const auto buffers = test::uniqueBuffers(test::loadElementCorpus(test::fixture("scanner")));
    ASSERT_GT(buffers.size(), 40u);
    test::TempDir dir;
    const fs::path pcap = dir.path() / "beacons.pcap";
    test::writeFile(pcap, test::beaconPcap(buffers));

    // The fields format with occurrence=a prints every occurrence of a field joined by ';', and
    // the cells of a frame are joined by tabs. -n turns off name resolution.
    std::vector<std::string> argv{tshark->string(), "-n", "-r", pcap.string(), "-T", "fields", "-E", "occurrence=a",
                                  "-E", "aggregator=;", "-E", "separator=/t"};
    for (const char* f : kFields) argv.insert(argv.end(), {"-e", f});
    // HOME points into the temporary folder, so any per-user files tshark reads or writes stay
    // there.
    test::ChildProcess child(argv, {{"HOME", dir.path().string()}});
    ASSERT_EQ(child.wait(std::chrono::seconds(120)), 0) << child.errors();

    std::vector<TsharkRow> rows;
    // tshark writes one line per frame in pcap order, so rows[i] describes buffers[i]. The size
    // check below holds the two lists to the same length.
    for (const auto& line : split(child.output(), '\n')) {
        auto cells = split(line, '\t');
        TsharkRow row;
        for (std::size_t i = 0; i < std::size(kFields); ++i)
            row[kFields[i]] = i < cells.size() ? split(cells[i], ';') : std::vector<std::string>{};
        rows.push_back(std::move(row));
    }
    ASSERT_EQ(rows.size(), buffers.size());

    SideBySide out;
    out.table << "frame\tfield\tours\ttshark\n";
    int rsnChecked = 0, loadChecked = 0, vhtChecked = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto& b = buffers[i];
        const auto& t = rows[i];
        const std::string frame = b.file + "#" + std::to_string(b.frame);
        const auto walk = beacon::walkElements(b.elements);
        const auto& e = walk.elements;
        const BeaconDetails d = parseBeacon(b.elements, std::nullopt, std::nullopt);
        // The flag is reset here for each frame.
        out.tsharkStopped = !t.at("_ws.malformed").empty();

        // RSN: tshark lists the suites of every RSN element one after another; ours is the last.
        const auto& tags = t.at("wlan.tag.number");
        // Tag 48 counts the RSN elements; a frame with two of them gives tshark two count entries
        // per list.
        const auto rsnElements = static_cast<std::size_t>(std::count(tags.begin(), tags.end(), "48"));
        if (rsnElements > 0 && e.has(beacon::element(beacon::eid::Rsn))) {
            auto ours = beacon::decodeRsn(*e.body(beacon::element(beacon::eid::Rsn)));
            const auto& akmCounts = t.at("wlan.rsn.akms.count");
            const auto& akmTypes = t.at("wlan.rsn.akms.type");
            const auto& pcsCounts = t.at("wlan.rsn.pcs.count");
            const auto& pcsTypes = t.at("wlan.rsn.pcs.type");
            std::size_t akmTotal = 0, pcsTotal = 0;
            for (const auto& c : akmCounts) akmTotal += number(c);
            for (const auto& c : pcsCounts) pcsTotal += number(c);
            // Counts as decoded only when each RSN element gave one count per list and the counts
            // add up to the types listed. For example, counts {1,2} need three types; anything
            // else means tshark stopped inside an element.
            const bool tsharkDecoded = akmCounts.size() == rsnElements && akmTotal == akmTypes.size() &&
                                       pcsCounts.size() == rsnElements && pcsTotal == pcsTypes.size();
            if (tsharkDecoded) {
                ++rsnChecked;
                // The last group of tshark's concatenated list belongs to the last RSN element,
                // which is the one ours decodes.
                out.row(frame, "rsn.akms", ours ? suiteTypes(ours->akms) : "-", lastGroup(akmTypes, number(akmCounts.back())));
                out.row(frame, "rsn.pairwise", ours ? suiteTypes(ours->pairwiseCiphers) : "-",
                        lastGroup(pcsTypes, number(pcsCounts.back())));
                const auto& mfpr = t.at("wlan.rsn.capabilities.mfpr");
                const auto& mfpc = t.at("wlan.rsn.capabilities.mfpc");
                if (ours && ours->capabilities && mfpr.size() == rsnElements) {
                    // Ours takes bit 6 (MFPR) and bit 7 (MFPC) of the RSN Capabilities field.
                    out.row(frame, "rsn.mfpr", std::to_string((*ours->capabilities >> 6) & 1), std::to_string(number(mfpr.back())));
                    out.row(frame, "rsn.mfpc", std::to_string((*ours->capabilities >> 7) & 1), std::to_string(number(mfpc.back())));
                    // Required wins over capable: mfpr 0 with mfpc 1 gives "capable", and 0 with 0
                    // gives "off".
                    const char* pmf = number(mfpr.back()) ? "required" : number(mfpc.back()) ? "capable" : "off";
                    out.row(frame, "pmf", show(d.pmf), pmf);
                } else if (rsnElements == 1) {
                    // This row agrees only when neither side has the capabilities field: our pmf
                    // must be absent and tshark must have no mfpr.
                    out.row(frame, "rsn.capabilities", show(d.pmf), mfpr.empty() ? "-" : "present");
                }
            } else {
                // tshark found the lists running past the element; so must we.
                out.row(frame, "rsn (malformed)", ours ? "decoded" : "-", "-");
            }
        }

        // tshark's code counts only when it is two letters, and it is uppercased: "de" becomes
        // "DE". Anything else stands as "-", so our value must then be absent.
        if (auto code = last(t, "wlan.country_info.code")) {
            const bool letters = code->size() == 2 && std::isalpha(static_cast<unsigned char>((*code)[0])) &&
                                 std::isalpha(static_cast<unsigned char>((*code)[1]));
            std::string upper = *code;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.row(frame, "countryCode", show(d.countryCode), letters ? upper : "-");
        } else {
            out.row(frame, "countryCode", show(d.countryCode), "-");
        }

        if (auto count = last(t, "wlan.qbss.scount")) {
            ++loadChecked;
            out.row(frame, "bssLoad.stations", show(d.clients), std::to_string(number(*count)));
            const long cu = number(*last(t, "wlan.qbss.cu"));
            // The utilisation byte runs from 0 to 255 and is scaled to a rounded percent: 128
            // gives 50.2, so 50, and 255 gives 100.
            out.row(frame, "bssLoad.utilisation%", show(d.channelUtilPct),
                    std::to_string(static_cast<int>(std::round(cu * 100.0 / 255.0))));
        } else {
            out.row(frame, "bssLoad.stations", show(d.clients), "-");
        }

        auto dtim = last(t, "wlan.tim.dtim_period");
        out.row(frame, "dtimPeriod", show(d.dtimPeriod), dtim ? std::to_string(number(*dtim)) : "-");

        // Only presence is compared, not the domain's value.
        out.row(frame, "mobilityDomain", e.has(beacon::element(beacon::eid::MobilityDomain)) ? "present" : "-",
                last(t, "wlan.mobility_domain.mdid") ? "present" : "-");
        auto b19 = last(t, "wlan.extcap.b19");
        // An absent value on either side counts as 0.
        out.row(frame, "extcap.b19", d.roamingV.value_or(false) ? "1" : "0", b19 && number(*b19) ? "1" : "0");

        // HT Operation: the element's own primary channel fed to our rule, offset read by each.
        if (auto secondary = last(t, "wlan.ht.info.secchanoffset")) {
            // The primary channel comes from the same HT Operation element, so both sides work
            // from one channel.
            const int primary = static_cast<int>(number(*last(t, "wlan.ht.info.primarychannel")));
            auto ours = beacon::htOperationSpan(*e.body(beacon::element(beacon::eid::HtOperation)), primary);
            const long off = number(*secondary);
            // Offset 1 puts the secondary channel above the primary (centre primary+2), offset 3
            // puts it below (centre primary-2), and any other value means 20 MHz. For example,
            // primary 36 with offset 1 gives 40@38.
            const beacon::ChannelSpan theirs = off == 1   ? beacon::ChannelSpan{40, primary + 2}
                                               : off == 3 ? beacon::ChannelSpan{40, primary - 2}
                                                          : beacon::ChannelSpan{20, primary};
            out.row(frame, "htOperation", showSpan(ours), showSpan(theirs));
        }
        if (auto width = last(t, "wlan.vht.op.channelwidth")) {
            ++vhtChecked;
            auto ours = beacon::vhtOperationSpan(*e.body(beacon::element(beacon::eid::VhtOperation)));
            const long w = number(*width);
            const int c0 = static_cast<int>(number(*last(t, "wlan.vht.op.channelcenter0")));
            const int c1 = static_cast<int>(number(*last(t, "wlan.vht.op.channelcenter1")));
            std::optional<beacon::ChannelSpan> theirs;
            // Width 1 with CCFS1 eight channels from CCFS0 means 160 MHz centred on CCFS1: c0 42
            // and c1 50 give 160@50. Otherwise it is 80 MHz at c0. Other widths, or a zero centre,
            // leave tshark's side "-".
            if (w == 1 && c0 > 0) theirs = (c1 > 0 && std::abs(c0 - c1) == 8) ? beacon::ChannelSpan{160, c1} : beacon::ChannelSpan{80, c0};
            if (w == 2 && c0 > 0) theirs = beacon::ChannelSpan{160, c0};
            out.row(frame, "vhtOperation", showSpan(ours), showSpan(theirs));
        }
        if (e.has(beacon::extension(beacon::ext::HeOperation))) {
            auto ours = beacon::heOperationSpan(*e.body(beacon::extension(beacon::ext::HeOperation)), 1);
            std::optional<beacon::ChannelSpan> theirs;
            if (auto w = last(t, "wlan.ext_tag.he_operation.6ghz.control.channel_width")) {
                static const int widths[] = {20, 40, 80, 160};
                // The low two bits of the control field pick the width: 2 gives 80.
                const int width = widths[number(*w) & 3];
                const int c0 = static_cast<int>(number(*last(t, "wlan.ext_tag.he_operation.6ghz.chan_center_freq_seg_0")));
                const int c1 = static_cast<int>(number(*last(t, "wlan.ext_tag.he_operation.6ghz.chan_center_freq_seg_1")));
                // At 160 MHz a non-zero segment 1 is the centre; otherwise segment 0 is used, and
                // 1 when segment 0 is zero.
                theirs = beacon::ChannelSpan{width, width == 160 && c1 > 0 ? c1 : c0 > 0 ? c0 : 1};
            }
            out.row(frame, "heOperation.6GHz", showSpan(ours), showSpan(theirs));
        }
    }

    // The table is written before the final expectations, so it is there even when the test fails.
    std::ofstream(fs::path(FERROWAVE_BINARY_DIR) / "scanner-tshark-crosscheck.txt") << out.table.str();
    EXPECT_EQ(out.disagreements, 0);
    // The corpus exercises each element kind, so a silent tshark (wrong field names) cannot pass.
    EXPECT_GT(rsnChecked, 20);
    EXPECT_GT(loadChecked, 3);
    EXPECT_GT(vhtChecked, 3);
}

}  // namespace
}  // namespace ferrowave
