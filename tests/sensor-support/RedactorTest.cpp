#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "shared/sensor-support/SensorLogRedactor.h"
#include "tests/sensor-support/GeneratedLogs.h"
#include "tests/sensor-support/oracle/OracleRedactor.h"

namespace ferrowave::sensor {
namespace {

using SensorLogRedactor::redact;

struct Case {
    const char* what;
    std::string input;
    std::string expected;
};

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string k40 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";  // 40 base64 characters

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        // The removal rules.
        {"authorization header keeps only its name", "Authorization: Bearer abcdefghij0123456789\nnext",
         "Authorization: [removed]\nnext"},
        {"cookie header ends the same way", "Cookie: session=abc; theme=dark", "Cookie: [removed]"},
        {"set-cookie with equals sign", "set-cookie=abc", "set-cookie: [removed]"},
        {"bearer credential alone", "sent Bearer abcdefgh.ij to host", "sent Bearer [removed] to host"},
        {"basic credential of seven characters stays", "Basic abcdefg", "Basic abcdefg"},
        {"json password string keeps key and spacing", R"({"password" : "hunter2", "user": "a"})",
         R"({"password" : "[removed]", "user": "a"})"},
        {"json password number becomes quoted", R"({"password": 12345})", R"({"password": "[removed]"})"},
        {"json escaped quote inside the value", R"({"token":"a\"b","x":1})", R"({"token":"[removed]","x":1})"},
        {"upper-case key", "PASSWORD=secret", "PASSWORD=[removed]"},
        {"key must end at a word boundary", "passwordless=yes", "passwordless=yes"},
        {"api key variants", "api-key: k1 apikey=k2 api_key='k 3'", "api-key: [removed] apikey=[removed] api_key=[removed]"},
        {"query parameters", "GET https://h.invalid/p?token=abc&x=1&sig=zz&code=c9 HTTP/1.1",
         "GET https://h.invalid/p?token=[removed]&x=1&sig=[removed]&code=[removed] HTTP/1.1"},
        {"query value stops at a quote", "url='https://h.invalid/?signature=abc'x", "url='https://h.invalid/?signature=[removed]'x"},
        {"json web token", "jwt " + kJwt + " end", "jwt [removed] end"},
        {"id with a uuid stays", "id 123e4567-e89b-12d3-a456-426614174000 ok", "id 123e4567-e89b-12d3-a456-426614174000 ok"},
        {"id with an opaque value", "id " + k40 + " ok", "id [removed] ok"},
        {"id with an opaque value at the end", "id " + k40, "id [removed]"},
        {"id with an opaque value before a comma stays", "id " + k40 + ",", "id " + k40 + ","},
        {"nothing to remove", "1710000000000 run outcome=uploaded rssi=-61", "1710000000000 run outcome=uploaded rssi=-61"},
        {"case folding reaches the long s", "PA\xC5\xBF\xC5\xBFWORD=secret", "PA\xC5\xBF\xC5\xBFWORD=[removed]"},
        // Network names stay as written.
        {"json ssid that looks like a secret", R"({"ssid": "token=abc", "password": "p"})",
         R"({"ssid": "token=abc", "password": "[removed]"})"},
        {"network_name with a quoted name", R"(network_name="pwd=x y")", R"(network_name="pwd=x y")"},
        {"bare ssid", "ssid=Cafe&Co token=t1", "ssid=Cafe&Co token=[removed]"},
        {"connected to, middle dot", "Connected to Home Net · 5 GHz", "Connected to Home Net · 5 GHz"},
        {"a connected-to name that is a credential", "Connected to token=abc · 5 GHz", "Connected to token=[removed] · 5 GHz"},
        {"connected to, then a secret key", "Connected to Home Net password=abc", "Connected to Home Net password=[removed]"},
        {"switching to a quoted name", "switching to \"Bearer abcdefghij\"", "switching to \"Bearer abcdefghij\""},
        {"a name inside a protected span", "Connected to ssid=Home · ch 36", "Connected to ssid=Home · ch 36"},
        {"placeholder-like text without names", std::string("a \x1Ewifi-name-0\x1F b"), std::string("a \x1Ewifi-name-0\x1F b")},
        // Credentials behind a "Connected to" name are removed; the name stays.
        {"authorization after the name", "Connected to HomeNet Authorization: Bearer abcdefghijklmnop · ch 36",
         "Connected to HomeNet Authorization: [removed]"},
        {"bearer after the name", "Connected to Cafe Bearer abcdefghijkl · ch 36", "Connected to Cafe Bearer [removed] · ch 36"},
        {"secret query parameter after the name", "Connected to Lab https://x.invalid/cb?code=abc123 · 5 GHz",
         "Connected to Lab https://x.invalid/cb?code=[removed] · 5 GHz"},
        {"json web token after the name", "Connected to Lab " + kJwt + " · 5 GHz", "Connected to Lab [removed] · 5 GHz"},
        {"cookie at the end of the text", "Connected to Home Cookie: a=b", "Connected to Home Cookie: [removed]"},
        {"cookie before a final line feed", "Connected to Home Cookie: a=b\n", "Connected to Home Cookie: [removed]\n"},
        {"credential right after the prefix", "Connected to Bearer abcdefghijkl · x", "Connected to Bearer [removed] · x"},
        {"quoted name spanning lines shields nothing", "ssid=\"Home\nAuthorization: Bearer abcdefghijk\n\"",
         "ssid=\"Home\nAuthorization: [removed]\n\""},
        {"json name spanning lines shields nothing", "\"ssid\": \"a\ntoken=abc\n\"", "\"ssid\": \"a\ntoken=[removed]\n\""},
        // A bare name ends where a credential begins; the name itself stays.
        {"empty ssid, then a psk", "hidden network ssid= psk=hunter22", "hidden network ssid= psk=[removed]"},
        {"ssid joined to a password", "ssid=Home|password=hunter22", "ssid=Home|password=[removed]"},
        {"network name holding a psk", "network_name=Cafe(psk=hunter22)", "network_name=Cafe(psk=[removed]"},
        {"ssid with colon, then bearer", "ssid:Lab;Bearer abcdefghijkl", "ssid:Lab;Bearer [removed]"},
        {"quoted ssid stays whole", "ssid=\"Home password=x\" psk=y", "ssid=\"Home password=x\" psk=[removed]"},
        {"bare ssid without credential", "ssid=Caf\xC3\xA9-5G rssi=-40", "ssid=Caf\xC3\xA9-5G rssi=-40"},
        // Keys that name secrets in the forms logs carry.
        {"keys ending in _token or _secret", "session_token=s1 X_Auth_Token: s2 app_secret='s 3'",
         "session_token=[removed] X_Auth_Token: [removed] app_secret=[removed]"},
        {"secret, client secret, private and api keys", "secret: s1 client_secret=s2 private_key=s3 private-key=s4 api_key=s5",
         "secret: [removed] client_secret=[removed] private_key=[removed] private-key=[removed] api_key=[removed]"},
        {"json members with those keys", R"({"client_secret": "s1", "refresh_token":"s2", "private_key": 7, "Secret":"s4"})",
         R"({"client_secret": "[removed]", "refresh_token":"[removed]", "private_key": "[removed]", "Secret":"[removed]"})"},
        {"json members escaped inside a json string",
         R"(body="{\"password\":\"hun\\\"ter\",\"user\":\"a\",\"api_key\":42,\"client_secret\" : \"c\\\\\"}")",
         R"(body="{\"password\":\"[removed]\",\"user\":\"a\",\"api_key\":\"[removed]\",\"client_secret\" : \"[removed]\"}")"},
        {"password in a url's user part", "GET https://user:pa55w0rd@h.invalid/x and redis://:s3cret@127.0.0.1:6379/0",
         "GET https://user:[removed]@h.invalid/x and redis://:[removed]@127.0.0.1:6379/0"},
        {"connected to, then a suffixed key", "Connected to Home Net client_secret=abc", "Connected to Home Net client_secret=[removed]"},
        {"ordinary words stay", "token_count=5 secretary=x tokens: 3 secrets are kept https://h.invalid:8443/p?x=1@y user@host:22",
         "token_count=5 secretary=x tokens: 3 secrets are kept https://h.invalid:8443/p?x=1@y user@host:22"},
        {"a key spelt with a long s", "my_\xC5\xBF" "ecret=v", "my_\xC5\xBF" "ecret=[removed]"},
    };
    return table;
}

TEST(SensorLogRedactor, TableOfCases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(redact(c.input), c.expected);
    }
}

// No credential that the rules remove on their own survives behind any form of network name,
// and the name itself stays.
TEST(SensorLogRedactor, NoCredentialSurvivesBehindANetworkName) {
    const std::string secret = "S3cretValue9876543210";
    const std::vector<std::string> credentials{
        "Authorization: Bearer " + secret, "Authorization=" + secret, "Cookie: sid=" + secret,
        "X-Monitor-Token: " + secret,      "Bearer " + secret,        "https://h.invalid/cb?token=" + secret,
        "?id_token=" + secret,             "password=" + secret,      "psk: " + secret,
        "eyJ" + secret + "." + secret + "." + secret, "id " + secret + secret,
    };
    const std::vector<std::pair<std::string, std::string>> shapes{
        // (before, after) the credential; the name is "Home Net".
        {"Connected to Home Net ", " · 5 GHz"},
        {"Connected to Home Net ", ""},
        {"Connected to Home Net ", "\n"},
        {"Connected to Home Net ", " and more · x"},
        {"Connected to\n  Home Net ", " · ch 36"},
        {"ssid=\"Home Net\" ", ""},
        {"{\"ssid\":\"Home Net\", \"x\": \"", "\"}"},
        {"switching to 'Home Net' ", ""},
    };
    for (const auto& cred : credentials) {
        ASSERT_EQ(redact(cred).find(secret), std::string::npos) << cred;
        for (const auto& [before, after] : shapes) {
            // Where the rules themselves keep the value (an opaque id before a quote), there is
            // nothing for the names to shield.
            if (redact("x " + cred + after).find(secret) != std::string::npos) continue;
            const std::string input = before + cred + after;
            const std::string out = redact(input);
            EXPECT_EQ(out.find(secret), std::string::npos) << input << "\n-> " << out;
            EXPECT_NE(out.find("Home Net"), std::string::npos) << input << "\n-> " << out;
        }
    }
}

// The redaction gives what the earlier implementation gives, and what a scan of every position
// gives, on texts made of the fragments that matter to the patterns.
TEST(SensorLogRedactor, AgreesWithTheEarlierImplementationAndAFullScan) {
    const std::vector<std::string> fragments{
        "Connected to ", "switching to ", "ssid", "network_name", "\"", "'", "=", ":", " ", "  ", "\n", "\r\n",
        " \xC2\xB7 ", "token", "TOKEN", "to\xE2\x84\xAA" "en", "pa\xC5\xBFsword", "pass", "\xC3\x9F" "id", "id ",
        "Bearer ", "Basic ", "Authorization", "Cookie", "X-Monitor-Token", "?", "&", "sig", "code", "eyJ",
        "abcdefgh", "ABCDEFGHIJKLMNOP", "0123456789abcdef0123456789abcdef", ".", ",", "}", "{", "\\",
        "\xEF\xAC\x85", "\xC4\xB0" "d", "\xE2\x80\xA8", "Home", "caf\xC3\xA9", "-", "_", "/", "\x1Ewifi-name-0\x1F",
        "_token", "_SECRET", "secret", "client", "private_key", "\xC5\xBF" "ecret", "\\\"", "\\\\", "://", "@", "|", "(",
        "\t", "\xC2\xA0", "\x0B", "\xC2\x85", "\xC2\xB7"};
    std::mt19937 rng(20240309);
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1), len(1, 40);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (std::size_t n = len(rng); n > 0; --n) text += fragments[pick(rng)];
        const std::string got = redact(text);
        ASSERT_EQ(got, oracle::redactFullScan(text)) << text;
        ASSERT_EQ(got, oracle::redact(text)) << text;
        ASSERT_EQ(SensorLogRedactor::detail::redact(text, 1), got) << text;
    }
    for (const auto& c : cases()) EXPECT_EQ(redact(c.input), oracle::redactFullScan(c.input)) << c.what;
}

// The "Connected to" forms among every kind of white space, middle dots, keys and line ends:
// where the name ends is where the regular-expression engine ends it.
TEST(SensorLogRedactor, ConnectedToNamesEndWhereTheEngineEndsThem) {
    const std::vector<std::string> fragments{"Connected to", "connected TO", " ", "  ", "\t", "\n", "\r\n", "\r",
                                          "\xC2\xA0", "\x0B", "\x0C", "\xC2\x85", "\xE2\x80\xA8", "\xC2\xB7",
                                          "x", "Home", "password", "app_token", "=", ":", "abc"};
    std::mt19937 rng(61);
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1), len(1, 14);
    for (int i = 0; i < 4000; ++i) {
        std::string text = "Connected to";
        for (std::size_t n = len(rng); n > 0; --n) text += fragments[pick(rng)];
        ASSERT_EQ(redact(text), oracle::redactFullScan(text)) << text;
    }
}

// A hostile log: long runs of white space after "Connected to" (the engine alone backtracks
// through them in cubic time; a few hundred blanks took minutes).
TEST(SensorLogRedactor, LongBlankRunsAfterConnectedToEndInTime) {
    const std::string blanks(200000, ' ');
    EXPECT_EQ(redact("Connected to" + blanks + "Home \xC2\xB7 x\n"), "Connected to" + blanks + "Home \xC2\xB7 x\n");
    EXPECT_EQ(redact("Connected to" + blanks + "Home" + blanks + "password=abc\nnext\n"),
              "Connected to" + blanks + "Home" + blanks + "password=[removed]\nnext\n");
    EXPECT_EQ(redact("Connected to Home" + blanks + "x\nnext\n"), "Connected to Home" + blanks + "x\nnext\n");
}

// Generated logs: lines of every form the patterns meet, some of them reaching into the next
// lines (names and values after line breaks, quoted values over several lines). The redaction
// gives byte for byte what the earlier implementation gives, with chunks of every size.
TEST(SensorLogRedactor, GeneratedLogsAgreeWithTheEarlierImplementation) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const std::string log = test::generatedLog(seed, 150000);
        const std::string expected = oracle::redact(log);
        EXPECT_EQ(redact(log), expected) << "seed " << seed;
        for (std::size_t chunk : {1, 7, 100, 1000, 20000})
            EXPECT_EQ(SensorLogRedactor::detail::redact(log, chunk), expected) << "seed " << seed << " chunk " << chunk;
    }
}

// A text read a block at a time gives, piece by piece, what redact() gives on the whole text,
// and the pieces leave while the text is still being read: what is held is a chunk of lines,
// not the text. Reads of odd sizes put block ends everywhere.
TEST(SensorLogRedactor, StreamedTextAgreesWithTheWholeTextAndLeavesAsItIsRead) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        std::string log;
        while (log.size() < 3 * 1024 * 1024) log += test::generatedLog(seed, 150000);
        const std::string expected = oracle::redact(log);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{64 * 1024}}) {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<std::size_t> readSize(1, 70000);
            std::size_t given = 0, givenAtFirstWrite = 0;
            std::string got;
            const bool ok = SensorLogRedactor::redact(
                [&](char* into, std::size_t size) -> long {
                    const std::size_t n = std::min({size, readSize(rng), log.size() - given});
                    log.copy(into, n, given);
                    given += n;
                    return static_cast<long>(n);
                },
                [&](std::string_view piece) {
                    if (got.empty()) givenAtFirstWrite = given;
                    got += piece;
                },
                chunk);
            EXPECT_TRUE(ok);
            EXPECT_EQ(got, expected) << "seed " << seed << " chunk " << chunk;
            EXPECT_LT(givenAtFirstWrite, std::size_t{1024 * 1024}) << "seed " << seed << " chunk " << chunk;
        }
    }
}

// The same from an open file; a file that holds the placeholder's mark is taken whole, as
// redact() takes such a text, and a read error is reported.
TEST(SensorLogRedactor, FilesAreRedactedAsTheirWholeText) {
    const std::string plain = test::generatedLog(4, 400000);
    const std::string marked = plain + "ssid=Home \x1Ewifi-name-0\x1F password=x\n" + plain;
    char path[] = "/tmp/ferrowave-redact-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    for (const std::string* text : {&plain, &marked}) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, text->data(), text->size(), 0), static_cast<ssize_t>(text->size()));
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        std::string got;
        EXPECT_TRUE(SensorLogRedactor::redactFile(fd, [&](std::string_view piece) { got += piece; }));
        EXPECT_EQ(got, redact(*text));
    }
    ::close(fd);
    ::unlink(path);
    const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_FALSE(SensorLogRedactor::redactFile(dir, [](std::string_view) {}));
    ::close(dir);
}

TEST(SensorGraphemePrefix, CountsUserPerceivedCharacters) {
    const std::string accented = "e\xCC\x81";  // e + combining acute: one character
    std::string text;
    for (int i = 0; i < 5; ++i) text += accented;
    EXPECT_EQ(graphemePrefix(text, 3), accented + accented + accented);
    EXPECT_EQ(graphemePrefix(text, 9), text);
    EXPECT_EQ(graphemePrefix("abc", 0), "");
    EXPECT_EQ(graphemePrefix("\r\nx", 1), "\r\n");
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E
    EXPECT_EQ(graphemePrefix(flag + "z", 1), flag);
}

}  // namespace
}  // namespace ferrowave::sensor
