/*
 * Turns plain Wi-Fi, time and version values into the status menu's text: short Wi-Fi rows, a
 * multi-line copyable report, a feedback mail link and a table of menu links. The rows and the
 * report both word band and signal through bandLabel and quality, so the two agree. Link bases and
 * the feedback address are preprocessor settings, and the defaults below apply only when the build
 * defines none. Only localTime touches process state: for a named zone it switches the
 * process-wide TZ for one call under a function-local mutex.
 */
#include "app/menu/MenuStatus.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef FERROWAVE_WEB_HOME
#define FERROWAVE_WEB_HOME "https://app.ferrowave.invalid/"
#endif
#ifndef FERROWAVE_SETUP_GUIDE_URL
#define FERROWAVE_SETUP_GUIDE_URL "https://docs.ferrowave.invalid/setup-guide"
#endif
#ifndef FERROWAVE_BETA_GUIDE_URL
#define FERROWAVE_BETA_GUIDE_URL "https://docs.ferrowave.invalid/beta-tester-guide"
#endif
#ifndef FERROWAVE_FEEDBACK_ADDRESS
#define FERROWAVE_FEEDBACK_ADDRESS "feedback@ferrowave.invalid"
#endif

namespace ferrowave::MenuStatus {

namespace {

// This is the placeholder for each missing field in the report, and valueOr and detailsText share
// it.
const std::string notAvailable = "not available";

// An empty string counts as missing, so no label in the report is ever followed by a blank.
std::string valueOr(const std::optional<std::string>& text) {
    return text && !text->empty() ? *text : notAvailable;
}

// Lowercases ASCII only: bytes outside A-Z, including multibyte UTF-8, pass through unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// These are the RFC 3986 unreserved characters, which percentEncode keeps and plainAddress allows.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Query values keep only the unreserved characters: a version text carrying "&", "=" or "#"
// must not split or end the query.
std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            // Every other byte becomes '%' plus two upper-case hex digits, high nibble first. For
            // example, a space (0x20) becomes "%20" and "&" (0x26) becomes "%26"; a multibyte
            // UTF-8 character is encoded byte by byte.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A plain "local@domain" address: anything that would change the link's meaning (a query,
// fragment, white space or a second "@") makes it unusable.
bool plainAddress(const std::string& address) {
    auto at = address.find('@');
    // Rejects an address with no '@', with '@' first or last, or with a second '@'. For example,
    // "x@y" passes, while "@y", "x@" and "x@y@z" fail.
    if (at == std::string::npos || at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos)
        return false;
    // Beyond the single '@', only unreserved characters and '+' are allowed, so "x+y@z" passes and
    // "x@y?z" fails.
    for (unsigned char c : address)
        if (!(unreserved(c) || c == '@' || c == '+')) return false;
    return true;
}

}  // namespace

// The boundaries are inclusive lower bounds, checked from best down. With the header's values, -60
// is Excellent, -66 is Good, -70 is Fair and -76 is Poor.
std::string quality(int rssi) {
    if (rssi >= qualityBoundaries.excellent) return "Excellent";
    if (rssi >= qualityBoundaries.good) return "Good";
    if (rssi >= qualityBoundaries.fair) return "Fair";
    return "Poor";
}

// Only 2, 5 and 6 get a label; any other number gives nothing, which callers treat like a missing
// band.
std::optional<std::string> bandLabel(std::optional<int> band) {
    if (!band) return std::nullopt;
    switch (*band) {
        case 2: return "2.4 GHz";
        case 5: return "5 GHz";
        case 6: return "6 GHz";
        default: return std::nullopt;
    }
}

// A busy radio takes precedence over Wi-Fi being off, which takes precedence over no link, which
// takes precedence over a nameless link; each of these returns one row. Otherwise a details row
// and an access point row may follow the name.
std::vector<std::string> wifiRows(const std::optional<WiFiDetails>& details, bool isWiFiOn, bool radioBusy) {
    if (radioBusy) return {"Wi-Fi: recording on this computer - reconnects afterwards"};
    if (!isWiFiOn) return {"Wi-Fi: off"};
    if (!details) return {"Wi-Fi: not connected"};
    if (!details->ssid || details->ssid->empty()) return {"Wi-Fi: name not available"};
    std::vector<std::string> rows{"Wi-Fi: " + *details->ssid};
    std::vector<std::string> parts;
    // The parts keep this fixed order. For example, band 5, channel 36, width 80 and rssi -58 give
    // "5 GHz · channel 36 (80 MHz) · -58 dBm · Excellent".
    if (auto band = bandLabel(details->band)) parts.push_back(*band);
    if (details->channel) {
        std::string part = "channel " + std::to_string(*details->channel);
        // The width is shown only inside the channel part and only when it is positive, so with no
        // channel the width is dropped.
        if (details->widthMHz && *details->widthMHz > 0) part += " (" + std::to_string(*details->widthMHz) + " MHz)";
        parts.push_back(part);
    }
    if (details->rssi) {
        parts.push_back(std::to_string(*details->rssi) + " dBm");
        parts.push_back(quality(*details->rssi));
    }
    // With no band, channel or signal known, the second row is left out entirely.
    if (!parts.empty()) {
        std::string line;
        for (const auto& p : parts) line += (line.empty() ? "" : " \u00b7 ") + p;
        rows.push_back(line);
    }
    if (details->bssid && !details->bssid->empty()) {
        std::string line = "Access point " + lower(*details->bssid);
        if (details->vendor) line += " (" + *details->vendor + ")";
        rows.push_back(line);
    }
    return rows;
}

// The table is built on the first call, exactly once even when first calls run concurrently, and
// every caller shares it by reference. std::map orders the entries by title, not in the order
// written here.
const std::map<std::string, std::string>& urls() {
    static const std::map<std::string, std::string> table = [] {
        // Path-style entries join straight onto home with no separator added, so they depend on
        // home ending in "/".
        const std::string home = FERROWAVE_WEB_HOME;
        return std::map<std::string, std::string>{
            {"Open Ferrowave", home},
            {"Plandor", home + "?workspace=plandor"},
            {"Walkora", home + "?workspace=walkora"},
            {"Scopelle", home + "?workspace=scopelle"},
            {"Tessaly", home + "tessaly/"},
            {"Tessaly setup", home + "tessaly/setup.html"},
            {"Setup guide", FERROWAVE_SETUP_GUIDE_URL},
            {"Beta tester guide", FERROWAVE_BETA_GUIDE_URL},
        };
    }();
    return table;
}

std::string feedbackAddress() { return FERROWAVE_FEEDBACK_ADDRESS; }

// An empty name uses the process's zone as it is, with no lock and no environment change.
LocalTime localTime(std::time_t date, const TimeZone& zone) {
    LocalTime out;
    if (zone.name.empty()) {
        localtime_r(&date, &out.tm);
    } else {
        // The C library knows one zone per process: switch it for the call and put it back. Only
        // reports for another zone than the user's own come here.
        static std::mutex zoneLock;
        std::lock_guard lock(zoneLock);
        const char* old = std::getenv("TZ");
        // The old value is copied before setenv, because setenv may replace the storage that
        // getenv's pointer refers to.
        std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", zone.name.c_str(), 1);
        tzset();
        localtime_r(&date, &out.tm);
        // If TZ was unset before the call it is unset again rather than set empty, so the
        // environment ends as it began. The second tzset reloads the process's own zone for later
        // local-time calls.
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // tm_gmtoff, a glibc/BSD field, is the offset east of UTC in seconds at that moment, so
    // daylight saving is included.
    out.offset = out.tm.tm_gmtoff;
    return out;
}

// Produces one labelled line per field, joined with newlines and with no trailing newline. A
// missing field reads "not available" rather than being dropped; the noise line is the exception
// and appears only with a nonzero noise reading.
std::string detailsText(const WiFiDetails& d, std::time_t date, const TimeZone& zone, const std::string& appVersion,
                        const std::string& build, const std::string& systemVersion) {
    LocalTime local = localTime(date, zone);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local.tm);
    long a = std::labs(local.offset);
    char zoneText[32];
    // The sign is written separately, and the hours and minutes come from the absolute value. For
    // example, 19800 gives "UTC+05:30", -12600 gives "UTC-03:30" and 0 gives "UTC+00:00".
    std::snprintf(zoneText, sizeof zoneText, "UTC%s%02ld:%02ld", local.offset < 0 ? "-" : "+", a / 3600, (a / 60) % 60);

    std::vector<std::string> lines;
    lines.push_back("Ferrowave - Wi-Fi details");
    lines.push_back(std::string("Time: ") + when + " (" + zoneText + ")");
    lines.push_back("SSID: " + valueOr(d.ssid));
    // The BSSID is lowercased before valueOr's check, so an empty one still reads "not available".
    std::string bssid = "BSSID: " + valueOr(d.bssid ? std::optional<std::string>(lower(*d.bssid)) : std::nullopt);
    if (d.vendor) bssid += " (" + *d.vendor + ")";
    lines.push_back(bssid);
    lines.push_back("Band / channel / width: " + valueOr(bandLabel(d.band)) + " / " +
                    (d.channel ? std::to_string(*d.channel) : notAvailable) + " / " +
                    (d.widthMHz && *d.widthMHz >= 1 ? std::to_string(*d.widthMHz) + " MHz" : notAvailable));
    lines.push_back("Signal (RSSI): " +
                    (d.rssi ? std::to_string(*d.rssi) + " dBm (" + quality(*d.rssi) + ")" : notAvailable));
    if (d.noise && *d.noise != 0)
        lines.push_back("Noise / SNR: " + std::to_string(*d.noise) + " dBm / " +
                        (d.rssi ? std::to_string(*d.rssi - *d.noise) + " dB" : notAvailable));
    std::string rate = notAvailable;
    // A NaN or infinite rate counts as missing. "%g" drops trailing zeros, so 144.0 prints "144
    // Mbps" and 866.7 prints "866.7 Mbps".
    if (d.txRateMbps && std::isfinite(*d.txRateMbps)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g Mbps", *d.txRateMbps);
        rate = buf;
    }
    lines.push_back("Tx rate: " + rate);
    lines.push_back("PHY: " + valueOr(d.phy));
    lines.push_back("Security: " + valueOr(d.security));
    lines.push_back("App: Ferrowave " + appVersion + " (" + build + "), system: " + systemVersion);

    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
    return text;
}

std::optional<std::string> feedbackURL(const std::string& appVersion, const std::string& build,
                                       const std::string& systemVersion, const std::string& address) {
    // An address that fails plainAddress yields no link at all, not a malformed one.
    if (!plainAddress(address)) return std::nullopt;
    std::string subject = "Ferrowave for Linux feedback (" + appVersion + ", build " + build + ")";
    std::string body = "Ferrowave " + appVersion + " (" + build + ")\nSystem: " + systemVersion + "\n\n";
    // Subject and body are each encoded whole, so version text containing "&" or "=" cannot add
    // query fields. The address goes in unencoded because plainAddress admitted only characters
    // that need no escaping.
    return "mailto:" + address + "?subject=" + percentEncode(subject) + "&body=" + percentEncode(body);
}

}  // namespace ferrowave::MenuStatus
