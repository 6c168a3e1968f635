/*
 * Checks the text functions behind the menu: quality words and band labels, the Wi-Fi status rows,
 * the table of web links, the copyable details text across time zones, the feedback mail link, and
 * the label text sent to StatusNotifier panels. Most checks are tables run through one function,
 * with the row's own text attached to each failure. Absent or zero values are left out of the menu
 * rows, while the details text prints them as "not available" or drops the whole line, as each
 * case shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "app/menu/MenuModel.h"
#include "app/menu/MenuStatus.h"
#include "tests/menu/DbusmenuLabel.h"

namespace ferrowave {
namespace {

using MenuStatus::WiFiDetails;

std::string joined(const std::vector<std::string>& rows) {
    std::string out;
    // The separator goes in only once out already holds text, so a multi-line title compares as
    // one string such as "Wi-Fi: N|channel 6".
    for (const auto& r : rows) out += (out.empty() ? "" : "|") + r;
    return out;
}

TEST(MenuText, QualityWordsAndBands) {
    // The pairs sit on each boundary: -60 is the last "Excellent", -61 the first "Good", -66 the
    // last "Good", -67 the first "Fair", -75 the last "Fair" and -76 the first "Poor".
    const std::pair<int, const char*> quality[] = {{-30, "Excellent"}, {-60, "Excellent"}, {-61, "Good"},
                                                   {-66, "Good"},      {-67, "Fair"},      {-75, "Fair"},
                                                   {-76, "Poor"},      {-100, "Poor"}};
    for (auto [rssi, word] : quality) EXPECT_EQ(MenuStatus::quality(rssi), word) << rssi;
    EXPECT_EQ(MenuStatus::bandLabel(2), "2.4 GHz");
    EXPECT_EQ(MenuStatus::bandLabel(5), "5 GHz");
    EXPECT_EQ(MenuStatus::bandLabel(6), "6 GHz");
    // Only codes 2, 5 and 6 have labels; any other code, like an absent band, gives nullopt, and
    // the rows below then omit the band.
    EXPECT_EQ(MenuStatus::bandLabel(3), std::nullopt);
    EXPECT_EQ(MenuStatus::bandLabel(std::nullopt), std::nullopt);
}

// Precedence shown by the rows: busy beats everything, then not on gives "off" even with details,
// then on with no details gives "not connected", and an empty or absent name hides every other
// row.
TEST(MenuText, WiFiRowsFromATable) {
    // No noise, rate, PHY or security is set because the menu rows never show them.
    WiFiDetails full{"Office", "AA:BB:CC:00:11:22", "Acme Networks", 5, 36, 80, -55};
    struct Case {
        const char* what;
        std::optional<WiFiDetails> details;
        bool on, busy;
        std::string rows;
    } cases[] = {
        {"recording wins over everything", full, true, true, "Wi-Fi: recording on this computer - reconnects afterwards"},
        {"recording with Wi-Fi off", std::nullopt, false, true, "Wi-Fi: recording on this computer - reconnects afterwards"},
        {"off", full, false, false, "Wi-Fi: off"},
        {"not connected", std::nullopt, true, false, "Wi-Fi: not connected"},
        {"empty name hides the access point too", WiFiDetails{"", "aa:bb:cc:00:11:22"}, true, false,
         "Wi-Fi: name not available"},
        {"absent name", WiFiDetails{std::nullopt, std::nullopt, std::nullopt, 5}, true, false,
         "Wi-Fi: name not available"},
        {"full link", full, true, false,
         "Wi-Fi: Office|5 GHz \u00b7 channel 36 (80 MHz) \u00b7 -55 dBm \u00b7 Excellent|Access point "
         "aa:bb:cc:00:11:22 (Acme Networks)"},
        {"only a name", WiFiDetails{"Cafe"}, true, false, "Wi-Fi: Cafe"},
        {"width 0 is dropped", WiFiDetails{"N", std::nullopt, std::nullopt, std::nullopt, 6, 0}, true, false,
         "Wi-Fi: N|channel 6"},
        {"width absent", WiFiDetails{"N", std::nullopt, std::nullopt, std::nullopt, 6}, true, false,
         "Wi-Fi: N|channel 6"},
        {"band and signal without channel",
         WiFiDetails{"N", std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt, -67}, true, false,
         "Wi-Fi: N|2.4 GHz \u00b7 -67 dBm \u00b7 Fair"},
        {"unknown band left out", WiFiDetails{"N", std::nullopt, std::nullopt, 3, 11}, true, false,
         "Wi-Fi: N|channel 11"},
        {"empty BSSID, no access point line", WiFiDetails{"N", "", "Acme"}, true, false, "Wi-Fi: N"},
        {"vendor without a BSSID shows nothing", WiFiDetails{"N", std::nullopt, "Acme"}, true, false, "Wi-Fi: N"},
        {"access point without vendor", WiFiDetails{"N", "0A:0B:0C:0D:0E:0F"}, true, false,
         "Wi-Fi: N|Access point 0a:0b:0c:0d:0e:0f"},
    };
    // A width of 0 counts as absent, an empty BSSID drops the access-point row, and a vendor with
    // no BSSID is not shown.
    for (const auto& c : cases) EXPECT_EQ(joined(MenuStatus::wifiRows(c.details, c.on, c.busy)), c.rows) << c.what;
}

TEST(MenuText, LinksAreBuiltFromTheHomeAddress) {
    const auto& urls = MenuStatus::urls();
    // Exactly eight entries, so any link added or removed must update this count.
    ASSERT_EQ(urls.size(), 8u);  // the eight web and help items
    std::string home = urls.at("Open Ferrowave");
    // The home address must be https and end with "/", so appending "tessaly/" gives a path below
    // it and "?workspace=" gives a query on the root.
    ASSERT_EQ(home.rfind("https://", 0), 0u);
    ASSERT_EQ(home.back(), '/');
    EXPECT_EQ(urls.at("Plandor"), home + "?workspace=plandor");
    EXPECT_EQ(urls.at("Walkora"), home + "?workspace=walkora");
    EXPECT_EQ(urls.at("Scopelle"), home + "?workspace=scopelle");
    EXPECT_EQ(urls.at("Tessaly"), home + "tessaly/");
    EXPECT_EQ(urls.at("Tessaly setup"), home + "tessaly/setup.html");
    for (const char* guide : {"Setup guide", "Beta tester guide"}) EXPECT_EQ(urls.at(guide).rfind("https://", 0), 0u);
    // Only web pages: no link into another system's settings, and none under a title no item has.
    std::set<std::string> titles;
    // Collects titles at every depth, so each link key must match the title of an item somewhere
    // in the tree.
    const std::function<void(const std::vector<MenuItemSpec>&)> collect = [&](const std::vector<MenuItemSpec>& items) {
        for (const auto& i : items) {
            titles.insert(i.title);
            collect(i.submenu);
        }
    };
    collect(menuLayout());
    for (const auto& [title, url] : urls) {
        EXPECT_EQ(url.rfind("https://", 0), 0u) << title;
        EXPECT_TRUE(titles.count(title)) << title;
    }
}

// 2024-07-01 12:34:56 UTC: summer in the northern hemisphere.
constexpr std::time_t kSummer = 1719837296;
// 2024-01-15 08:00:00 UTC.
constexpr std::time_t kWinter = 1705305600;

TEST(MenuText, DetailsTextInZonesWithAndWithoutDaylightTime) {
    // SNR is RSSI minus noise: -58 - (-95) gives 37 dB; a whole rate of 866.0 prints as "866".
    WiFiDetails d{"Office", "AA:BB:CC:00:11:22", "Acme, Inc.", 5, 36, 80, -58, -95, 866.0, "Wi-Fi 5", "WPA2 Personal"};
    std::string text = MenuStatus::detailsText(d, kSummer, MenuStatus::TimeZone::named("UTC"), "1.2.0", "42",
                                               "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(text,
              "Ferrowave - Wi-Fi details\n"
              "Time: 2024-07-01 12:34:56 (UTC+00:00)\n"
              "SSID: Office\n"
              "BSSID: aa:bb:cc:00:11:22 (Acme, Inc.)\n"
              "Band / channel / width: 5 GHz / 36 / 80 MHz\n"
              "Signal (RSSI): -58 dBm (Excellent)\n"
              "Noise / SNR: -95 dBm / 37 dB\n"
              "Tx rate: 866 Mbps\n"
              "PHY: Wi-Fi 5\n"
              "Security: WPA2 Personal\n"
              "App: Ferrowave 1.2.0 (42), system: Debian GNU/Linux 12 (bookworm)");

    // Kolkata keeps the same half-hour offset all year, St. John's moves between -03:30 and
    // -02:30, and Sydney's offset is larger in January than in July.
    struct Zone {
        const char* name;
        std::time_t when;
        const char* line;
    } zones[] = {
        {"Asia/Kolkata", kSummer, "Time: 2024-07-01 18:04:56 (UTC+05:30)"},
        {"Asia/Kolkata", kWinter, "Time: 2024-01-15 13:30:00 (UTC+05:30)"},
        {"America/St_Johns", kWinter, "Time: 2024-01-15 04:30:00 (UTC-03:30)"},  // standard time
        {"America/St_Johns", kSummer, "Time: 2024-07-01 10:04:56 (UTC-02:30)"},  // daylight time
        {"Europe/Berlin", kWinter, "Time: 2024-01-15 09:00:00 (UTC+01:00)"},
        {"Europe/Berlin", kSummer, "Time: 2024-07-01 14:34:56 (UTC+02:00)"},
        {"Australia/Sydney", kWinter, "Time: 2024-01-15 19:00:00 (UTC+11:00)"},  // southern summer
        {"Australia/Sydney", kSummer, "Time: 2024-07-01 22:34:56 (UTC+10:00)"},
        {"UTC", kWinter, "Time: 2024-01-15 08:00:00 (UTC+00:00)"},
    };
    for (const auto& z : zones) {
        std::string t = MenuStatus::detailsText(d, z.when, MenuStatus::TimeZone::named(z.name), "1", "2", "3");
        // Extracts the second line, from just after the first newline up to the next, which is the
        // Time line.
        EXPECT_EQ(t.substr(t.find('\n') + 1, t.find('\n', t.find('\n') + 1) - t.find('\n') - 1), z.line) << z.name;
    }
}

TEST(MenuText, DetailsTextWithAbsentValues) {
    std::string text =
        MenuStatus::detailsText(WiFiDetails{}, kWinter, MenuStatus::TimeZone::named("UTC"), "not available",
                                "not available", "Debian GNU/Linux 12 (bookworm)");
    // With no noise the Noise / SNR line is left out entirely, so this text has ten lines against
    // eleven in the full text above.
    EXPECT_EQ(text,
              "Ferrowave - Wi-Fi details\n"
              "Time: 2024-01-15 08:00:00 (UTC+00:00)\n"
              "SSID: not available\n"
              "BSSID: not available\n"
              "Band / channel / width: not available / not available / not available\n"
              "Signal (RSSI): not available\n"
              "Tx rate: not available\n"
              "PHY: not available\n"
              "Security: not available\n"
              "App: Ferrowave not available (not available), system: Debian GNU/Linux 12 (bookworm)");

    auto line = [](const WiFiDetails& d, const std::string& label) {
        std::string t = MenuStatus::detailsText(d, kWinter, MenuStatus::TimeZone::named("UTC"), "1", "2", "3");
        auto at = t.find(label);
        // "(none)" lets a case assert that a line is missing rather than merely empty.
        if (at == std::string::npos) return std::string("(none)");
        return t.substr(at, t.find('\n', at) - at);
    };
    struct Case {
        WiFiDetails d;
        const char* label;
        const char* line;
    } cases[] = {
        {{.rssi = -60, .noise = -95}, "Noise", "Noise / SNR: -95 dBm / 35 dB"},
        {{.rssi = -60, .noise = 0}, "Noise", "(none)"},
        {{.noise = -95}, "Noise", "Noise / SNR: -95 dBm / not available"},
        {{.band = 2, .channel = 6, .widthMHz = 0}, "Band", "Band / channel / width: 2.4 GHz / 6 / not available"},
        {{.band = 4, .channel = 6, .widthMHz = 20}, "Band", "Band / channel / width: not available / 6 / 20 MHz"},
        {{.ssid = ""}, "SSID", "SSID: not available"},
        {{.bssid = "AA:BB:CC:DD:EE:FF"}, "BSSID", "BSSID: aa:bb:cc:dd:ee:ff"},
        {{.vendor = "Acme"}, "BSSID", "BSSID: not available (Acme)"},  // a vendor with no BSSID still shows
        {{.txRateMbps = 866.0}, "Tx", "Tx rate: 866 Mbps"},
        {{.txRateMbps = 144.4}, "Tx", "Tx rate: 144.4 Mbps"},
        {{.txRateMbps = 1200.5}, "Tx", "Tx rate: 1200.5 Mbps"},
        {{.rssi = -80}, "Signal", "Signal (RSSI): -80 dBm (Poor)"},
    };
    for (const auto& c : cases) EXPECT_EQ(line(c.d, c.label), c.line) << c.line;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);  // ten lines, none after the last
}

// Spaces, parentheses, commas, slashes, colons and newlines are percent-encoded, and the body ends
// with two encoded newlines.
TEST(MenuText, FeedbackMailCarriesVersionsInItsQuery) {
    auto url = MenuStatus::feedbackURL("1.0", "7", "Debian GNU/Linux 12 (bookworm)", "feedback@example.invalid");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url,
              "mailto:feedback@example.invalid"
              "?subject=Ferrowave%20for%20Linux%20feedback%20%281.0%2C%20build%207%29"
              "&body=Ferrowave%201.0%20%287%29%0ASystem%3A%20Debian%20GNU%2FLinux%2012%20%28bookworm%29%0A%0A");
    // A version text cannot add a query item or end the link.
    auto hostile = MenuStatus::feedbackURL("1&cc=x@y", "7#f", "a=b", "feedback@example.invalid");
    ASSERT_TRUE(hostile);
    EXPECT_EQ(hostile->find('#'), std::string::npos);
    EXPECT_EQ(std::count(hostile->begin(), hostile->end(), '&'), 1);
    EXPECT_EQ(std::count(hostile->begin(), hostile->end(), '='), 2);
    // An address that cannot stand as the link's path gives no link.
    for (const char* bad : {"", "nobody", "a@b?x=1", "a b@c", "a@b@c", "@b", "a@"})
        EXPECT_FALSE(MenuStatus::feedbackURL("1", "2", "3", bad)) << bad;
    // With no address given, the link uses feedbackAddress().
    EXPECT_EQ(MenuStatus::feedbackURL("1", "2", "3")->rfind("mailto:" + MenuStatus::feedbackAddress() + "?subject=", 0),
              0u);
}

// Every name reaches a StatusNotifier panel's menu as it is, whatever "&" and "_" it holds, and
// no label marks a mnemonic (Xfce's status tray draws each "__" of a label that marks one as a
// mark of its own).
TEST(MenuText, StatusNotifierPanelsDrawTitlesAsTheyAre) {
    // The list includes runs of marks, marks at either end, lone marks, the empty title and
    // multi-line titles.
    for (const std::string title :
         {"Wi-Fi: Tom & Jerry && Co_5G", "Home_Net_5G", "Home_Net & Co", "_lead & more", "_lead", "&lead", "trail&",
          "trail_", "a__b && c", "&", "_", "__", "_&_", "GmbH & Co. OHG", "", "Line one\nline_two & more",
          "Line one & two\nline_three_"}) {
        const std::string label = dbusmenuLabel(title);
        // The label, drawn as a panel would draw it, must reproduce the title exactly while
        // marking no mnemonic.
        EXPECT_EQ(test::dbusmenuDrawn(label), title) << label;
        EXPECT_FALSE(test::dbusmenuMarksMnemonic(label)) << label;
    }
}

}  // namespace
}  // namespace ferrowave
