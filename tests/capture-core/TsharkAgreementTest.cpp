// The summary against an independent decoder: tshark reads the same files, and the frame
// counts by type, signal and noise values, the channel frequency and the networks heard
// are rebuilt from its fields and compared with the summary.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include "common/Utf8.h"
#include "shared/capture-core/CaptureCore.h"
#include "tests/capture-core/CaptureBuilder.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace ferrowave::test;

const char* const kFields[] = {
    "wlan.fc.type",                      // 0
    "wlan.fc.subtype",                   // 1
    "radiotap.present.dbm_antsignal",    // 2
    "radiotap.dbm_antsignal",            // 3
    "radiotap.present.dbm_antnoise",     // 4
    "radiotap.dbm_antnoise",             // 5
    "radiotap.channel.freq",             // 6
    "wlan.bssid",                        // 7
    "wlan.ssid",                         // 8
    "wlan.ds.current_channel",           // 9
    "wlan.ht.info.primarychannel",       // 10
    "wlan.vht.op.channelcenter0",        // 11
    "wlan.ext_tag.he_operation.6ghz.primary_channel",  // 12
    "wlan.fc.version",                   // 13
    "radiotap.length",                   // 14
};
constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

std::optional<std::string> findTshark() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto candidate = std::filesystem::path(dir) / "tshark";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::stringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

std::optional<int> firstInt(const std::string& field) {
    if (field.empty()) return std::nullopt;
    auto first = split(field, ',');
    if (first.empty() || first[0].empty()) return std::nullopt;
    return std::stoi(first[0], nullptr, 0);
}

bool firstIsSet(const std::string& field) {
    auto v = firstInt(field);
    return v && *v != 0;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Expected {
    CaptureSummary counts;  // counters, lists and frequency only
    std::map<std::string, CaptureNetwork> networks;
    std::map<std::string, bool> channelKnown;  // false once a beacon's channel is ambiguous
    std::set<std::string> hidden;
};

std::optional<int> acceptedDbm(std::optional<int> v) {
    if (v && *v >= -120 && *v <= -1) return v;
    return std::nullopt;
}

// The summary's rules applied to tshark's view of each frame.
Expected fromTshark(const std::string& output, std::uint32_t linkType, const std::vector<std::string>& records) {
    Expected e;
    for (const std::string& line : split(output, '\n')) {
        if (line.empty()) continue;
        auto f = split(line, '\t');
        f.resize(kFieldCount);
        e.counts.frames += 1;
        if (linkType != 127) continue;
        std::optional<int> signal;
        if (firstIsSet(f[2])) signal = acceptedDbm(firstInt(f[3]));
        if (signal) e.counts.signals.push_back(*signal);
        if (firstIsSet(f[4]))
            if (auto noise = acceptedDbm(firstInt(f[5]))) e.counts.noises.push_back(*noise);
        if (auto freq = firstInt(f[6])) e.counts.channelFreqMhz = freq;
        auto type = firstInt(f[0]), subtype = firstInt(f[1]);
        // tshark declines frames whose protocol version is not 0; the summary reads type and
        // subtype from the frame-control byte regardless. Take that byte where tshark says the
        // 802.11 frame starts.
        auto radiotapLength = firstInt(f[14]);
        if (!type && firstIsSet(f[13]) && radiotapLength && static_cast<std::int64_t>(records.size()) >= e.counts.frames) {
            const std::string& record = records[static_cast<std::size_t>(e.counts.frames - 1)];
            auto fc = static_cast<std::uint8_t>(record.at(static_cast<std::size_t>(*radiotapLength)));
            type = (fc >> 2) & 0x03;
            subtype = fc >> 4;
        }
        if (!type) continue;
        if (*type == 0) e.counts.management += 1;
        if (*type == 1) e.counts.control += 1;
        if (*type == 2) e.counts.data += 1;
        if (*type != 0) continue;
        if (subtype == 4) e.counts.probeRequests += 1;
        if (subtype == 5) e.counts.probeResponses += 1;
        if (subtype != 8) continue;
        e.counts.beacons += 1;
        if (f[8].empty()) continue;  // no SSID element
        std::string bssid = split(f[7], ',').at(0);
        std::string ssidHex = split(f[8], ',').at(0);
        std::string raw = ssidHex == "<MISSING>" ? "" : unhex(ssidHex);
        std::string ssid;
        if (raw.find_first_not_of('\0') == std::string::npos) {
            ssid = "Hidden network";
            e.hidden.insert(bssid);
        } else {
            ssid = isValidUtf8(raw) ? raw : ssidHex;
        }
        // The channel: DS or HT primary (they must agree to be sure of the order), VHT centre
        // segment only when neither gave one, HE 6 GHz primary over everything.
        auto nonZero = [](std::optional<int> v) { return v && *v != 0 ? v : std::nullopt; };
        auto ds = nonZero(firstInt(f[9])), ht = nonZero(firstInt(f[10])), vht = nonZero(firstInt(f[11])),
             he6 = nonZero(firstInt(f[12]));
        bool known = !(ds && ht && *ds != *ht);
        std::optional<int> channel = he6 ? he6 : ht ? ht : ds ? ds : vht;
        auto [it, fresh] = e.networks.try_emplace(bssid, CaptureNetwork{ssid, bssid, 0, std::nullopt, std::nullopt, std::nullopt});
        CaptureNetwork& n = it->second;
        n.ssid = ssid;
        n.beacons += 1;
        if (signal && (!n.maxSignalDbm || *signal > *n.maxSignalDbm)) n.maxSignalDbm = signal;
        if (channel) n.channel = channel;
        auto& k = e.channelKnown.try_emplace(bssid, true).first->second;
        k = k && known;
    }
    return e;
}

std::uint32_t u32At(const std::string& bytes, std::size_t at, bool big) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + i))); };
    return big ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
}

// The record bodies of a classic pcap file, for the few bytes tshark does not show.
std::vector<std::string> recordsOf(const std::string& bytes, bool big) {
    std::vector<std::string> out;
    std::size_t at = 24;
    while (at + 16 <= bytes.size()) {
        std::uint32_t length = u32At(bytes, at + 8, big);
        at += 16;
        if (at + length > bytes.size()) break;
        out.push_back(bytes.substr(at, length));
        at += length;
    }
    return out;
}

void compare(const std::filesystem::path& file, const std::string& tsharkOut) {
    SCOPED_TRACE(file.filename().string());
    std::string bytes = readFile(file);
    bool big = static_cast<std::uint8_t>(bytes.at(0)) == 0xa1;
    std::uint32_t linkType = u32At(bytes, 20, big);
    VendorTable none;
    CaptureSummary s = CaptureCore::summarize(file, &none);
    Expected e = fromTshark(tsharkOut, linkType, recordsOf(bytes, big));
    ASSERT_GT(e.counts.frames, 0) << "tshark read no frames";
    EXPECT_EQ(s.frames, e.counts.frames);
    EXPECT_EQ(s.management, e.counts.management);
    EXPECT_EQ(s.control, e.counts.control);
    EXPECT_EQ(s.data, e.counts.data);
    EXPECT_EQ(s.beacons, e.counts.beacons);
    EXPECT_EQ(s.probeRequests, e.counts.probeRequests);
    EXPECT_EQ(s.probeResponses, e.counts.probeResponses);
    EXPECT_EQ(s.signals, e.counts.signals);
    EXPECT_EQ(s.noises, e.counts.noises);
    EXPECT_EQ(s.channelFreqMhz, e.counts.channelFreqMhz);
    EXPECT_EQ(std::vector<std::string>(e.hidden.begin(), e.hidden.end()), s.hiddenBssids);
    ASSERT_EQ(s.ssidsHeard.size(), e.networks.size());
    for (const CaptureNetwork& n : s.ssidsHeard) {
        auto it = e.networks.find(n.bssid);
        ASSERT_NE(it, e.networks.end()) << n.bssid;
        EXPECT_EQ(n.ssid, it->second.ssid) << n.bssid;
        EXPECT_EQ(n.beacons, it->second.beacons) << n.bssid;
        EXPECT_EQ(n.maxSignalDbm, it->second.maxSignalDbm) << n.bssid;
        if (e.channelKnown[n.bssid]) {
            EXPECT_EQ(n.channel, it->second.channel) << n.bssid;
        }
    }
}

// A beacon on channel 6 whose FCS bytes read as one more DS Parameter Set element (03 01 nn)
// announcing another channel: a reader that keeps the FCS would take that channel.
Bytes fcsLooksLikeAChannel(const Mac& bssid) {
    for (unsigned pad = 0; pad < 0x10000; ++pad) {
        Bytes vendor{0x00, 0x50, 0xf2, static_cast<std::uint8_t>(pad), static_cast<std::uint8_t>(pad >> 8)};
        Bytes frame = withFcs(beacon(bssid, element(0, text("Office")) + element(3, {6}) + element(221, vendor)));
        const std::uint8_t* fcs = &frame[frame.size() - 4];
        if (fcs[0] == 3 && fcs[1] == 1 && fcs[2] != 0 && fcs[2] != 6) return frame;
    }
    ADD_FAILURE() << "no padding gives the FCS wanted";
    return {};
}

// Small captures written here, in every container variant, with the radio features that
// real drivers write.
PcapFile generated(bool big, bool nano) {
    const Mac ap1{0x00, 0x1f, 0x33, 0x45, 0x28, 0xa0}, ap2{0x00, 0x1f, 0x33, 0x45, 0x28, 0xa1},
        ap3{0x14, 0xcc, 0x20, 0xc1, 0xcb, 0x2c}, ap4{0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
        ap5{0xd8, 0x54, 0xa2, 0x03, 0x83, 0xe4}, ap6{0xb6, 0x80, 0x94, 0xdd, 0xdd, 0xdd},
        sta{0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03};
    auto ssid = [](const std::string& s) { return element(0, text(s)); };
    Bytes ht6 = element(61, Bytes{6, 0x05, 0x00, 0, 0} + Bytes(17, 0));
    Bytes he6{36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x01, 0x27, 0x2b, 0x00};
    PcapFile f(127, big, nano);
    f.record(radiotap({.flags = 0, .freq = 2437, .signal = -60, .noise = -95}) +
             beacon(ap1, ssid("Office") + element(1, {0x82, 0x84}) + element(3, {6}) + ht6));
    f.record(radiotap({.flags = 0x10, .freq = 2437, .signal = -48, .noise = -94}) + fcsLooksLikeAChannel(ap2));
    f.record(radiotap({.flags = 0, .freq = 2437, .signal = -70, .noise = -96, .antennaSignals = {-71, -69}}) +
             beacon(ap3, element(0, {}) + element(3, {6})));
    f.record(radiotap({.freq = 2437, .noise = -97}) + beacon(ap4, element(0, {0, 0, 0, 0}) + element(3, {11})));
    f.record(radiotap({.flags = 0x10, .freq = 5210, .signal = -80, .antennaSignals = {-82, -79, -81}, .tsft = true}) +
             withFcs(beacon(ap5, element(0, {0xff, 0xfe, 0x41}) + element(192, {1, 42, 0, 0xfc, 0xff}))));
    f.record(radiotap({.flags = 0, .freq = 6135, .signal = -66}) + beacon(ap6, ssid("Six") + element(255, he6)));
    f.record(radiotap({.freq = 2437, .signal = -40, .noise = -90}) + probeRequest(sta));
    f.record(radiotap({.flags = 0x10, .freq = 2437, .signal = -61, .antennaSignals = {-62}}) +
             withFcs(probeResponse(ap1, ssid("Office") + element(3, {6}))));
    f.record(radiotap({.freq = 2437, .signal = -59}) + ack(sta));
    f.record(radiotap({.flags = 0x10, .freq = 2437, .signal = -58, .noise = -93}) + withFcs(dataFrame(ap1, 120)));
    f.record(radiotap({.freq = 2437, .signal = 5, .noise = -128}) + dataFrame(ap2, 20));
    f.record(radiotap({.freq = 2437, .signal = -55}) + beacon(ap1, element(5, {0, 1, 0, 0})));  // no SSID
    f.record(radiotap({.freq = 2412, .signal = -52, .tsft = true}) + beacon(ap1, ssid("Office 2")));
    return f;
}

TEST(CaptureCoreTshark, FixturesAndGeneratedCaptures) {
    auto tshark = findTshark();
    if (!tshark) GTEST_SKIP() << "tshark is not installed; install Debian's tshark to compare with an independent decoder";

    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(fixture("capture-core"))) {
        auto ext = entry.path().extension();
        if (ext == ".pcap" || ext == ".cap") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u);
    for (auto [big, nano] : {std::pair{false, false}, {true, true}, {false, true}, {true, false}}) {
        auto p = dir.path() / ("generated-" + std::string(big ? "be" : "le") + (nano ? "-ns" : "-us") + ".pcap");
        writeFile(p, generated(big, nano).str());
        files.push_back(p);
    }
    std::string whole = generated(false, false).str();
    auto cut = dir.path() / "generated-truncated.pcap";
    writeFile(cut, whole.substr(0, whole.size() - 9));
    files.push_back(cut);

    std::vector<std::string> fieldArgs;
    for (const char* field : kFields) {
        fieldArgs.push_back("-e");
        fieldArgs.push_back(field);
    }
    // tshark starts slowly: run them side by side, a few at a time.
    constexpr std::size_t kParallel = 6;
    for (std::size_t start = 0; start < files.size(); start += kParallel) {
        std::vector<std::unique_ptr<ChildProcess>> running;
        std::size_t end = std::min(files.size(), start + kParallel);
        for (std::size_t i = start; i < end; ++i) {
            std::vector<std::string> argv{*tshark, "-n", "-r", files[i].string(), "-T", "fields", "-E", "occurrence=a", "-E",
                                          "aggregator=,"};
            argv.insert(argv.end(), fieldArgs.begin(), fieldArgs.end());
            running.push_back(std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"HOME", dir.path().string()}}));
        }
        for (std::size_t i = start; i < end; ++i) {
            auto& child = running[i - start];
            ASSERT_TRUE(child->wait(std::chrono::seconds(60))) << files[i];
            compare(files[i], child->output());
        }
    }
}

}  // namespace
}  // namespace ferrowave
