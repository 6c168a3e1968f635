#include "tests/sensor-support/GeneratedLogs.h"

#include <random>
#include <vector>

namespace ferrowave::test {

std::string generatedLog(std::uint32_t seed, std::size_t bytes) {
    const std::vector<std::string> lines{
        "1710000000000 run outcome=uploaded rssi=-61 channel=36 noise=-92 took 812 ms",
        "1710000000001 Connected to Home Net \xC2\xB7 36 Authorization: Bearer abcdefghijklmnop ssid=Office",
        "Connected to Cafe Bearer abcdefghijkl \xC2\xB7 ch 1",
        "Connected to",
        "  Lab Net password=hunter22",
        "Connected to Home Net",
        "\xC2\xB7 5 GHz",
        "password=",
        "  secondline",
        "token: \"a value that runs",
        "over two lines\" after",
        "{\"ssid\": \"token=abc\", \"password\": \"p\", \"refresh_token\": \"r\"}",
        "body=\"{\\\"password\\\":\\\"hun\\\\\\\"ter\\\",\\\"api_key\\\":42}\"",
        "ssid=Home|password=hunter22 network_name=Cafe(psk=x) ssid= psk=y",
        "switching to 'Guest token=zz' now",
        "GET https://user:pa55@h.invalid/cb?code=abc&x=1&sig=zz HTTP/1.1",
        "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
        "id QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk",
        "id",
        "   QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk",
        "Cookie: session=abc; theme=dark",
        "Authorization",
        ": Basic abcdefghij",
        "PA\xC5\xBF\xC5\xBFWORD=secret my_\xC5\xBF" "ecret=v caf\xC3\xA9 \xE2\x80\xA8 line",
        "Connected to Connected to Connected to Connected to Connected to Connected to",
        "client_secret = 's e c' private-key:k api_key=1 X_Auth_Token: t",
        "",
        "   ",
        "apostrophes aren't quotes, it's fine",
        "\"unclosed quote on this line",
        "ssid=\"Home",
        "Authorization: Bearer abcdefghijk\"",
    };
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    std::uniform_int_distribution<int> ending(0, 19);
    std::string text;
    while (text.size() < bytes) {
        text += lines[pick(rng)];
        const int e = ending(rng);
        text += e == 0 ? "\r\n" : e == 1 ? " " : "\n";
    }
    return text;
}

}  // namespace ferrowave::test
