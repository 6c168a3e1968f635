// The classic pcap reader and the radiotap / beacon decoder, on files written by the tests.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "shared/capture-core/CaptureCore.h"
#include "tests/capture-core/CaptureBuilder.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace ferrowave::test;

// kAp1 and kAp2 differ only in the last byte; kAp3 starts with a1:b2:c3.
const Mac kAp1{0x00, 0x1f, 0x33, 0x45, 0x28, 0xa0};
const Mac kAp2{0x00, 0x1f, 0x33, 0x45, 0x28, 0xa1};
const Mac kAp3{0xa1, 0xb2, 0xc3, 0x00, 0x11, 0x22};

// An empty vendor table, passed by default so no network gets a vendor name.
const VendorTable kNoVendors;

class CaptureCorePcapReader : public ::testing::Test {
protected:
    // Each call writes the bytes to a fresh numbered file in the temp directory and summarises it
    // by path; n_ keeps names from clashing within one test.
    CaptureSummary summarizeBytes(const std::string& bytes, const VendorTable* oui = &kNoVendors) {
        auto path = dir_.path() / ("c" + std::to_string(n_++) + ".pcap");
        writeFile(path, bytes);
        return CaptureCore::summarize(path, oui);
    }
    CaptureSummary summarizeFile(const PcapFile& f, const VendorTable* oui = &kNoVendors) {
        return summarizeBytes(f.str(), oui);
    }
    TempDir dir_;
    int n_ = 0;
};

Bytes ssid(const std::string& s) { return element(0, text(s)); }

// A small capture of every kind of frame the summary counts.
PcapFile mixedCapture(bool big, bool nano) {
    // Records in order: beacon, beacon with FCS, probe request, probe response, ACK and data
    // frame, which makes four management, one control and one data frame.
    PcapFile f(127, big, nano);
    f.record(radiotap({.flags = 0, .freq = 2437, .signal = -60, .noise = -95}) +
             beacon(kAp1, ssid("Office") + element(3, {6})));
    // Flags 0x10 marks the appended FCS, which has to be stripped before the elements are walked.
    f.record(radiotap({.flags = 0x10, .freq = 2437, .signal = -48, .noise = -94}) +
             withFcs(beacon(kAp2, ssid("Office") + element(3, {6}))));
    f.record(radiotap({.freq = 2437, .signal = -70}) + probeRequest(kAp3));
    f.record(radiotap({.freq = 2437, .signal = -71}) + probeResponse(kAp1, ssid("Office")));
    // The ACK's -20 is still within the kept range; only three records carry noise at all.
    f.record(radiotap({.freq = 2437, .signal = -20, .noise = -96}) + ack(kAp1));
    // The only record on 2442 MHz and the last one; the summary reports 2442 rather than the 2437
    // of the five records before it.
    f.record(radiotap({.freq = 2442, .signal = -65}) + dataFrame(kAp1, 40));
    return f;
}

TEST_F(CaptureCorePcapReader, ByteOrderAndTimestampResolutionGiveTheSameSummary) {
    CaptureSummary reference = summarizeFile(mixedCapture(false, false));
    EXPECT_EQ(reference.frames, 6);
    EXPECT_EQ(reference.management, 4);
    EXPECT_EQ(reference.control, 1);
    EXPECT_EQ(reference.data, 1);
    EXPECT_EQ(reference.beacons, 2);
    EXPECT_EQ(reference.probeRequests, 1);
    EXPECT_EQ(reference.probeResponses, 1);
    EXPECT_EQ(reference.signals, (std::vector<int>{-60, -48, -70, -71, -20, -65}));
    EXPECT_EQ(reference.noises, (std::vector<int>{-95, -94, -96}));
    EXPECT_EQ(reference.channelFreqMhz, 2442);
    EXPECT_EQ(reference.linkType, 127);
    EXPECT_FALSE(reference.truncated);
    // The other three byte-order and resolution pairs must give a summary equal in every field.
    for (auto [big, nano] : {std::pair{true, true}, {true, false}, {false, true}})
        EXPECT_EQ(summarizeFile(mixedCapture(big, nano)), reference) << "big " << big << " nano " << nano;
}

TEST_F(CaptureCorePcapReader, HeaderErrors) {
    struct Case {
        const char* what;
        std::string bytes;
        CaptureCoreError::Code code;
    };
    std::string good = mixedCapture(false, false).str();
    // Anything shorter than the 24-byte global header or with an unrecognised magic is
    // invalidPcap; only the pcapng magic gets its own code.
    const Case cases[] = {
        {"empty", "", CaptureCoreError::Code::invalidPcap},
        {"23 bytes", good.substr(0, 23), CaptureCoreError::Code::invalidPcap},
        {"pcapng", std::string("\x0a\x0d\x0d\x0a", 4) + good.substr(4), CaptureCoreError::Code::unsupportedFormat},
        {"other magic", std::string("\xd4\xc3\xb2\xa2", 4) + good.substr(4), CaptureCoreError::Code::invalidPcap},
        {"text", std::string(100, 'x'), CaptureCoreError::Code::invalidPcap},
    };
    for (const auto& c : cases) {
        // ADD_FAILURE records the failure without leaving the loop, so every case is still
        // checked.
        try {
            summarizeBytes(c.bytes);
            ADD_FAILURE() << c.what << " was summarised";
        } catch (const CaptureCoreError& e) {
            EXPECT_EQ(e.code(), c.code) << c.what;
        }
    }
    EXPECT_STREQ(CaptureCoreError::unsupportedFormat().what(), "pcapng isn't supported");
}

TEST_F(CaptureCorePcapReader, OpenAndReadErrorsPropagate) {
    // Open and read faults come out as std::system_error, not as CaptureCoreError.
    EXPECT_THROW(CaptureCore::summarize(dir_.path() / "missing.pcap"), std::system_error);
    EXPECT_THROW(CaptureCore::summarize(dir_.path()), std::system_error);  // a folder: read fails
}

TEST_F(CaptureCorePcapReader, SummarisesAnOpenDescriptorAndLeavesItOpen) {
    auto path = dir_.path() / "fd.pcap";
    writeFile(path, mixedCapture(false, false).str());
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CaptureCore::summarize(fd, &kNoVendors).frames, 6);
    // F_GETFD returns -1 on a closed descriptor, so 0 shows it is still open and without
    // close-on-exec.
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
    ::close(fd);
}

TEST_F(CaptureCorePcapReader, Truncation) {
    Bytes frame = radiotap({.signal = -50}) + beacon(kAp1, ssid("A"));
    PcapFile two;
    two.record(frame).record(frame);
    std::string whole = two.str();
    // 24-byte global header, 16-byte record header, then the frame: the offset where the second
    // record header starts.
    std::size_t firstRecordEnd = 24 + 16 + frame.size();
    struct Case {
        const char* what;
        std::string bytes;
        std::int64_t frames;
        bool truncated;
    };
    // A file that stops exactly at a record boundary, even with no records, is not truncated; any
    // cut inside the second record's header or body keeps the first frame and sets truncated.
    const Case cases[] = {
        {"ends after a record", whole, 2, false},
        {"only the global header", whole.substr(0, 24), 0, false},
        {"inside a record header", whole.substr(0, firstRecordEnd + 7), 1, true},
        {"inside a record body", whole.substr(0, whole.size() - 1), 1, true},
        {"record header only", whole.substr(0, firstRecordEnd + 16), 1, true},
    };
    for (const auto& c : cases) {
        auto s = summarizeBytes(c.bytes);
        EXPECT_EQ(s.frames, c.frames) << c.what;
        EXPECT_EQ(s.truncated, c.truncated) << c.what;
        // Every counted frame is a beacon, so beacons must equal frames in each case.
        EXPECT_EQ(s.beacons, c.frames) << c.what;
    }
}

TEST_F(CaptureCorePcapReader, RecordSizeLimit) {
    // A data frame padded with 0x5a up to exactly maxRecordBytes, the largest record the reader
    // takes.
    Bytes largest = radiotap({.signal = -50}) + dataFrame(kAp1, 0);
    largest.resize(CaptureCore::maxRecordBytes, 0x5a);
    PcapFile ok;
    ok.record(largest).record(largest);
    auto s = summarizeFile(ok);
    EXPECT_EQ(s.frames, 2);
    EXPECT_EQ(s.data, 2);
    EXPECT_FALSE(s.truncated);

    // A record that announces one byte more ends the summary without being read.
    PcapFile over;
    // The middle record claims maxRecordBytes + 1 as its included length but carries 16 bytes;
    // reading stops there, so the third record is never counted.
    over.record(largest).record(Bytes(16, 0), CaptureCore::maxRecordBytes + 1).record(largest);
    s = summarizeFile(over);
    EXPECT_EQ(s.frames, 1);
    EXPECT_TRUE(s.truncated);
}

TEST_F(CaptureCorePcapReader, ZeroLengthRecordCountsAsAFrame) {
    PcapFile f;
    // An empty record has no radiotap header, so it adds to frames only; the ACK after it is still
    // read.
    f.record({}).record(radiotap({.signal = -50}) + ack(kAp1));
    auto s = summarizeFile(f);
    EXPECT_EQ(s.frames, 2);
    EXPECT_EQ(s.control, 1);
    EXPECT_FALSE(s.truncated);
}

TEST_F(CaptureCorePcapReader, OtherLinkTypesAreCountedOnly) {
    Bytes frame = radiotap({.freq = 2412, .signal = -50, .noise = -90}) + beacon(kAp1, ssid("A"));
    // For each of these link types the frames are counted and the link type kept, while every
    // other field keeps its default.
    for (std::uint32_t link : {105u, 192u, 1u, 0x7f000000u}) {
        PcapFile f(link);
        f.record(frame).record(frame).record(frame);
        CaptureSummary expected;
        expected.frames = 3;
        expected.linkType = link;
        EXPECT_EQ(summarizeFile(f), expected) << link;
    }
}

// Radiotap headers that leave the frame counted in `frames` and nothing else.
TEST_F(CaptureCorePcapReader, MalformedRadiotapHeaders) {
    Bytes frame = beacon(kAp1, ssid("A"));
    Bytes good = radiotap({.freq = 2412, .signal = -50}) + frame;
    Bytes version1 = good;
    // Only radiotap version 0 is decoded.
    version1[0] = 1;
    Bytes longHeader = good;
    // A header length one byte past the end of the record.
    longHeader[2] = static_cast<std::uint8_t>(good.size() + 1);
    longHeader[3] = 0;
    Bytes shortHeader = good;
    // A length of 7 can't hold the 8-byte minimum of version, pad, length and one presence word.
    shortHeader[2] = 7;
    shortHeader[3] = 0;
    // 17 presence words, every one announcing the next but the last.
    Bytes words17{0, 0, 0, 0};
    // Each word sets bit 5 and, except the last, bit 31; the single 0xc4 byte after them is the
    // first word's signal, and the length is 4 + 68 + 1 = 73.
    for (int i = 0; i < 17; ++i) words17 = words17 + le32(i < 16 ? 0x80000020u : 0x00000020u);
    words17 = words17 + Bytes{0xc4};
    words17[2] = static_cast<std::uint8_t>(words17.size());
    words17 = words17 + frame;
    // Presence words running past the header length.
    Bytes endlessWords{0, 0, 12, 0};
    // Both words set bit 31, so a third word is announced at offset 12, where the stated length of
    // 12 has already ended.
    endlessWords = endlessWords + le32(0x80000000u) + le32(0x80000000u) + frame;
    const std::pair<const char*, Bytes> cases[] = {
        {"version 1", version1},          {"length beyond record", longHeader}, {"length below 8", shortHeader},
        {"17 presence words", words17},    {"unterminated presence", endlessWords},
        {"7 bytes", Bytes{0, 0, 7, 0, 0, 0, 0}},
    };
    for (const auto& [what, bytes] : cases) {
        PcapFile f;
        f.record(bytes);
        // A record rejected at the radiotap header still counts as a frame and keeps the link
        // type; nothing else is filled.
        CaptureSummary expected;
        expected.frames = 1;
        expected.linkType = 127;
        EXPECT_EQ(summarizeFile(f), expected) << what;
    }
    // 16 words are still accepted.
    Bytes words16{0, 0, 0, 0};
    // The same layout with 16 words: 4 + 64 + 1 = 69 bytes, and this header is decoded.
    for (int i = 0; i < 16; ++i) words16 = words16 + le32(i < 15 ? 0x80000020u : 0x00000020u);
    words16 = words16 + Bytes{0xc4};
    words16[2] = static_cast<std::uint8_t>(words16.size());
    PcapFile f;
    f.record(words16 + frame);
    auto s = summarizeFile(f);
    // 0xc4 read as a signed byte is -60; the bit-5 fields of the other 15 words are not read.
    EXPECT_EQ(s.signals, std::vector<int>{-60});
    EXPECT_EQ(s.beacons, 1);
}

TEST_F(CaptureCorePcapReader, HeaderEndingInsideTheChannelField) {
    // Presence: channel (bit 3); the header ends 2 bytes into the 4-byte field.
    Bytes header{0, 0, 10, 0};
    // Length 10 is 4 + 4 + 2: the channel field, 2-aligned at offset 8, would need bytes 8 to 11.
    header = header + le32(0x00000008) + le16(2412);
    PcapFile f;
    f.record(header + beacon(kAp1, ssid("A")));
    auto s = summarizeFile(f);
    // The frequency is dropped, but the frame after the header is still read as a beacon.
    EXPECT_EQ(s.channelFreqMhz, std::nullopt);
    EXPECT_EQ(s.management, 1);
    EXPECT_EQ(s.beacons, 1);
}

TEST_F(CaptureCorePcapReader, FieldAlignmentCountsFromTheHeaderStart) {
    // TSFT (8-aligned) after a second presence word starts at 16; flags at 24; channel at 26.
    Bytes h = radiotapHeader({{{0, Bytes(8, 0x77)}, {1, {0x10}}, {3, le16(5180) + le16(0x0140)}, {5, {0xc4}}},
                              {{5, {0xc0}}, {11, {0}}}});
    // The header above: word one carries TSFT, flags 0x10, channel and signal 0xc4; word two a
    // signal 0xc0 and antenna 0, which the reader skips.
    PcapFile f;
    // Flags 0x10 says an FCS follows, so withFcs adds one; element 61 gives the channel 36 checked
    // below.
    f.record(h + withFcs(beacon(kAp1, ssid("A") + element(61, {36, 0, 0}))));
    auto s = summarizeFile(f);
    EXPECT_EQ(s.channelFreqMhz, 5180);
    EXPECT_EQ(s.signals, std::vector<int>{-60}) << "only the first word's fields are read";
    ASSERT_EQ(s.ssidsHeard.size(), 1u);
    EXPECT_EQ(s.ssidsHeard[0].channel, 36);
}

TEST_F(CaptureCorePcapReader, SignalAndNoiseRange) {
    struct Case {
        std::uint8_t raw;
        std::optional<int> kept;
    };
    // Raw bytes 0xff down to 0x88 read as -1 to -120 and are kept; -121 (0x87), -128 (0x80), 0 and
    // positive values are dropped, for signal and noise alike.
    const Case cases[] = {{0xfb, -5}, {0xff, -1}, {0x88, -120}, {0x87, std::nullopt},
                          {0x80, std::nullopt}, {0x05, std::nullopt}, {0x00, std::nullopt}};
    for (const auto& c : cases) {
        PcapFile f;
        // The same raw byte is written as both signal (bit 5) and noise (bit 6).
        f.record(radiotapHeader({{{5, {c.raw}}, {6, {c.raw}}}}) + ack(kAp1));
        auto s = summarizeFile(f);
        std::vector<int> expected;
        if (c.kept) expected.push_back(*c.kept);
        EXPECT_EQ(s.signals, expected) << int(c.raw);
        EXPECT_EQ(s.noises, expected) << int(c.raw);
    }
}

TEST_F(CaptureCorePcapReader, FcsIsRemovedBeforeTheFrameIsRead) {
    // A beacon whose elements end exactly at the frame end: with the FCS left on, the walk
    // would see 4 extra bytes as a bogus element that could set the channel.
    Bytes body = beacon(kAp1, ssid("A"));
    ASSERT_EQ(body.size(), 39u);
    // Unless removed as the FCS, {3, 1, 11, 0} reads as a DS element claiming channel 11 followed
    // by a zero byte.
    Bytes fcsLooksLikeChannel = body + Bytes{3, 1, 11, 0};
    PcapFile f;
    // FCS flag set: the four bytes are stripped, so this beacon has no channel.
    f.record(radiotap({.flags = 0x10, .signal = -40}) + fcsLooksLikeChannel);
    // No FCS flag: the four bytes are frame data and the element sets channel 11.
    f.record(radiotap({.flags = 0x00, .signal = -41}) + fcsLooksLikeChannel);
    auto s = summarizeFile(f);
    ASSERT_EQ(s.ssidsHeard.size(), 1u);
    EXPECT_EQ(s.ssidsHeard[0].beacons, 2);
    // Both beacons fold into one network, which keeps the channel 11 from the second.
    EXPECT_EQ(s.ssidsHeard[0].channel, 11) << "the second frame, without FCS flag, reads the element";

    PcapFile only;
    only.record(radiotap({.flags = 0x10, .signal = -40}) + fcsLooksLikeChannel);
    s = summarizeFile(only);
    ASSERT_EQ(s.ssidsHeard.size(), 1u);
    EXPECT_EQ(s.ssidsHeard[0].channel, std::nullopt);

    // An FCS flag on a record with fewer than two frame bytes left leaves only `frames`.
    PcapFile tiny;
    // Five frame bytes minus four for the FCS leaves one, too few for frame control, so the record
    // isn't classified.
    tiny.record(radiotap({.flags = 0x10, .signal = -40}) + Bytes{0x80, 0, 1, 2, 3});
    s = summarizeFile(tiny);
    EXPECT_EQ(s.frames, 1);
    EXPECT_EQ(s.management, 0);
}

TEST_F(CaptureCorePcapReader, BeaconElements) {
    struct Case {
        const char* what;
        Bytes elements;
        std::optional<std::string> ssid;  // nothing: no network
        std::optional<int> channel;
        bool hidden;
    };
    // HE Operation with 6 GHz information: params bit 17; VHT info (bit 14) and co-hosted (bit 15) shift it.
    Bytes he6{36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x01, 0x27, 0x2b, 0x00};
    Bytes he6Shifted{36, 0x00, 0xc0, 0x02, 0x00, 0xfc, 0xff, 1, 2, 3, 4, 53, 0x01, 0x27, 0x2b, 0x00};
    Bytes he6TooShort{36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x01, 0x27, 0x2b};
    Bytes heNo6{36, 0x00, 0x00, 0x00, 0x00, 0xfc, 0xff, 37, 0x01, 0x27, 0x2b, 0x00};
    // An empty or all-zero SSID becomes "Hidden network" and marks the BSSID hidden, a non-UTF-8
    // SSID is shown as lower-case hex, HT and HE 6 GHz after a DS element replace its channel, an
    // element running past the frame end is ignored, and an SSID running past it gives no network.
    const Case cases[] = {
        {"plain", ssid("Office"), "Office", std::nullopt, false},
        {"empty SSID", element(0, {}), "Hidden network", std::nullopt, true},
        {"zero SSID", element(0, {0, 0, 0}), "Hidden network", std::nullopt, true},
        {"not UTF-8", element(0, {0xff, 0xfe}), "fffe", std::nullopt, false},
        {"no SSID element", element(3, {6}), std::nullopt, std::nullopt, false},
        {"DS then VHT", ssid("a") + element(3, {6}) + element(192, {1, 42, 0}), "a", 6, false},
        {"VHT only", ssid("a") + element(192, {1, 42, 0, 0, 0}), "a", 42, false},
        {"VHT too short", ssid("a") + element(192, {1, 42}), "a", std::nullopt, false},
        {"DS zero", ssid("a") + element(3, {0}), "a", std::nullopt, false},
        {"DS empty", ssid("a") + element(3, {}), "a", std::nullopt, false},
        {"DS then HT", ssid("a") + element(3, {1}) + element(61, {5, 0}), "a", 5, false},
        {"HE 6 GHz after DS", ssid("a") + element(3, {6}) + element(255, he6), "a", 37, false},
        {"HE 6 GHz shifted", ssid("a") + element(255, he6Shifted), "a", 53, false},
        {"HE 6 GHz too short", ssid("a") + element(3, {6}) + element(255, he6TooShort), "a", 6, false},
        {"HE without 6 GHz", ssid("a") + element(255, heNo6), "a", std::nullopt, false},
        {"later SSID wins", ssid("first") + ssid("second"), "second", std::nullopt, false},
        {"element past the end", ssid("a") + Bytes{3, 5, 6}, "a", std::nullopt, false},
        {"SSID past the end", Bytes{0, 9, 'a', 'b'}, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        PcapFile f;
        f.record(radiotap({.signal = -50}) + beacon(kAp1, c.elements));
        auto s = summarizeFile(f);
        EXPECT_EQ(s.beacons, 1) << c.what;
        EXPECT_EQ(s.management, 1) << c.what;
        // With no SSID expected, no network may appear, and the channel and hidden checks are
        // skipped.
        if (!c.ssid) {
            EXPECT_TRUE(s.ssidsHeard.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(s.ssidsHeard.size(), 1u) << c.what;
        EXPECT_EQ(s.ssidsHeard[0].ssid, *c.ssid) << c.what;
        EXPECT_EQ(s.ssidsHeard[0].channel, c.channel) << c.what;
        // The hidden list holds kAp1 as lower-case colon-separated hex, and only for the
        // hidden-SSID cases.
        EXPECT_EQ(s.hiddenBssids, c.hidden ? std::vector<std::string>{"00:1f:33:45:28:a0"} : std::vector<std::string>{})
            << c.what;
    }
}

TEST_F(CaptureCorePcapReader, ShortBeaconStaysCounted) {
    PcapFile f;
    Bytes b = beacon(kAp1, ssid("a"));
    // 35 bytes is the 24-byte header plus 11 of the 12 fixed bytes: still counted as a beacon, but
    // no network.
    b.resize(35);
    f.record(radiotap({.signal = -50}) + b);
    auto s = summarizeFile(f);
    EXPECT_EQ(s.beacons, 1);
    EXPECT_TRUE(s.ssidsHeard.empty());
}

TEST_F(CaptureCorePcapReader, NetworksTable) {
    const Mac a{0x00, 0x00, 0x00, 0x00, 0x00, 0x0a}, b{0x00, 0x00, 0x00, 0x00, 0x00, 0x0b},
        c{0x00, 0x00, 0x00, 0x00, 0x00, 0x0c}, d{0xa1, 0xb2, 0xc3, 0x00, 0x00, 0x0d};
    PcapFile f;
    f.record(radiotap({.signal = -50}) + beacon(a, ssid("A") + element(3, {1})));
    f.record(radiotap({.signal = -50}) + beacon(b, ssid("B")));
    f.record(radiotap({}) + beacon(c, ssid("C") + element(3, {11})));
    f.record(radiotap({.signal = -70}) + beacon(a, ssid("A2")));  // renamed, keeps channel 1
    f.record(radiotap({.signal = -55}) + beacon(d, ssid("D") + element(3, {6})));
    f.record(radiotap({.signal = -56}) + beacon(d, element(3, {7})));  // no SSID: counted, no update
    f.record(radiotap({.signal = 5}) + beacon(d, ssid("D")));  // rejected signal
    VendorTable oui{{"A1B2C3", "Acme"}};
    auto s = summarizeFile(f, &oui);
    EXPECT_EQ(s.beacons, 7);
    // B and A2 both have -50, and B's larger BSSID puts it first; C has no signal and comes last.
    // A2 keeps -50 from its first beacon over the later -70, and channel 1 from before the rename.
    // D counts 2 because the SSID-less beacon doesn't update it, keeps -55 because the signal of 5
    // is dropped, and gets its vendor from the table's A1B2C3 entry.
    std::vector<CaptureNetwork> expected{
        {"B", "00:00:00:00:00:0b", 1, -50, std::nullopt, std::nullopt},
        {"A2", "00:00:00:00:00:0a", 2, -50, 1, std::nullopt},  // equal signal: larger BSSID first
        {"D", "a1:b2:c3:00:00:0d", 2, -55, 6, "Acme"},
        {"C", "00:00:00:00:00:0c", 1, std::nullopt, 11, std::nullopt},
    };
    EXPECT_EQ(s.ssidsHeard, expected);
}

TEST_F(CaptureCorePcapReader, HiddenBssidsAscending) {
    PcapFile f;
    // 0x01 appears twice; the list comes out deduplicated and sorted ascending.
    for (std::uint8_t last : {0x09, 0x01, 0x05, 0x01})
        f.record(radiotap({.signal = -50}) + beacon(Mac{0xde, 0xad, 0, 0, 0, last}, element(0, {})));
    auto s = summarizeFile(f);
    EXPECT_EQ(s.hiddenBssids, (std::vector<std::string>{"de:ad:00:00:00:01", "de:ad:00:00:00:05", "de:ad:00:00:00:09"}));
    // All hidden BSSIDs fall into one group named "Hidden network".
    ASSERT_EQ(s.networkGroups().size(), 1u);
    EXPECT_EQ(s.networkGroups()[0].ssid, "Hidden network");
}

// The records a classic pcap file holds, walked from their headers alone: how many are
// complete, and whether the file ends inside one (or at one larger than the reader takes).
struct RecordWalk {
    std::int64_t frames = 0;
    bool truncated = false;
};
RecordWalk walkRecords(const std::string& bytes) {
    // The magic written big-endian begins a1 b2 in both resolutions; anything else is read as
    // little-endian.
    const bool big = bytes.compare(0, 2, "\xa1\xb2") == 0;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            // Bytes are folded most significant first: in file order for big-endian, reversed for
            // little-endian.
            const auto b = static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(big ? i : 3 - i)]);
            v = (v << 8) | b;
        }
        return v;
    };
    RecordWalk walk;
    for (std::size_t at = 24; at < bytes.size();) {
        // Fewer than 16 bytes left means a cut record header.
        if (bytes.size() - at < 16) return {walk.frames, true};
        const std::uint32_t captured = u32(at + 8);
        // The included length at offset 8 of the record header sets the record's size: more than
        // the reader takes, or more than what is left, means truncated.
        if (captured > CaptureCore::maxRecordBytes || bytes.size() - at - 16 < captured) return {walk.frames, true};
        walk.frames += 1;
        at += 16 + captured;
    }
    // The loop stopped exactly at the end of a record, so nothing is truncated.
    return walk;
}

TEST_F(CaptureCorePcapReader, MalformedFixturesGiveASummaryOrACleanError) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fixture("capture-core"))) {
        auto ext = entry.path().extension();
        if (ext != ".pcap" && ext != ".cap") continue;
        ++files;
        std::string bytes = readFile(entry.path());
        // The whole file, then every cut of it at a spread of lengths: the complete records
        // before the cut are counted, and a cut inside a record is reported as truncated.
        for (std::size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() / 2, std::size_t{40}, std::size_t{24}, std::size_t{10}}) {
            // Cuts longer than a small file are skipped; the others must summarise and match
            // walkRecords from 24 bytes up, and throw CaptureCoreError below that.
            if (cut > bytes.size()) continue;
            const std::string prefix = bytes.substr(0, cut);
            try {
                auto s = summarizeBytes(prefix);
                // Reaching here with less than a whole global header counts as a failure.
                EXPECT_GE(cut, 24u) << entry.path() << " at " << cut << " was summarised";
                const RecordWalk expected = walkRecords(prefix);
                EXPECT_EQ(s.frames, expected.frames) << entry.path() << " at " << cut;
                EXPECT_EQ(s.truncated, expected.truncated) << entry.path() << " at " << cut;
            } catch (const CaptureCoreError& e) {
                EXPECT_LT(cut, 24u) << entry.path() << " at " << cut << ": " << e.what();
            }
        }
    }
    EXPECT_GT(files, 0) << "no fixtures found";
}

// The reader streams: the peak memory of a summary does not follow the file's size. Each
// summary runs in a child process so that its own peak can be measured.
long childPeakKb(const std::filesystem::path& file) {
    // The child summarises and leaves through _exit, skipping the test framework's exit handlers;
    // 0 means at least one frame, 3 none and 4 an exception.
    pid_t pid = ::fork();
    if (pid == 0) {
        try {
            auto s = CaptureCore::summarize(file, &kNoVendors);
            _exit(s.frames > 0 ? 0 : 3);
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    rusage usage{};
    // A failed fork or wait, an abnormal end or a nonzero exit gives -1; otherwise ru_maxrss is
    // the child's peak resident size, in kilobytes on Linux.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

TEST_F(CaptureCorePcapReader, MemoryDoesNotGrowWithTheFileSize) {
    // 4 KiB data frames with signal and noise: few list entries, many bytes.
    Bytes frame = radiotap({.freq = 5180, .signal = -60, .noise = -95}) + dataFrame(kAp1, 4000);
    // The global header once, then the same record repeated, so the file size follows the record
    // count.
    auto write = [&](const std::filesystem::path& p, std::size_t records) {
        PcapFile header;
        std::ofstream out(p, std::ios::binary);
        out << header.str();
        PcapFile one;
        one.record(frame);
        // One record without the 24-byte global header.
        std::string rec = one.str().substr(24);
        for (std::size_t i = 0; i < records; ++i) out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
    };
    auto small = dir_.path() / "small.pcap", large = dir_.path() / "large.pcap";
    write(small, 256);        // 1 MiB
    write(large, 64 * 256);   // 64 MiB
    // Each measurement runs in its own child, so one summary's peak doesn't raise the other's.
    long smallKb = childPeakKb(small), largeKb = childPeakKb(large);
    ASSERT_GT(smallKb, 0);
    ASSERT_GT(largeKb, 0);
    // 63 MiB more file; the lists grow by 2 x 4 bytes per frame (~128 KiB here).
    EXPECT_LT(largeKb - smallKb, 4 * 1024) << "peak " << smallKb << " KiB vs " << largeKb << " KiB";
}

}  // namespace
}  // namespace ferrowave
