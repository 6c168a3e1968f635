// The Secret Service token store against a real gnome-keyring-daemon on a D-Bus session of the
// test's own (dbus-run-session), with a keyring in a temporary home: the test runs itself again
// inside that session.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/pi/PiTokenStore.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildVariable = "FERROWAVE_PI_KEYRING_CHILD";

bool insideOwnSession() {
    const char* v = std::getenv(kChildVariable);
    return v != nullptr && std::string(v) == "1";
}

// Every file under `root` that holds `needle` in its bytes.
std::vector<std::filesystem::path> filesHolding(const std::filesystem::path& root, const std::string& needle) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        try {
            if (test::readFile(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
        } catch (const std::exception&) {
        }
    }
    return found;
}

TEST(SecretServiceTokenStore, LiveKeyring) {
    if (!insideOwnSession()) {
        for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
            if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        test::TempDir home;
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
        const auto info = ::testing::UnitTest::GetInstance()->current_test_info();
        test::ChildProcess child(
            {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
             "printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
             "exec \"$0\" \"$@\"",
             std::filesystem::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
            {{kChildVariable, "1"},
             {"HOME", home.path().string()},
             {"XDG_DATA_HOME", (home.path() / "data").string()},
             {"XDG_CONFIG_HOME", (home.path() / "config").string()},
             {"XDG_RUNTIME_DIR", (home.path() / "run").string()}});
        EXPECT_EQ(child.wait(120s), 0) << child.output() << child.errors();
        return;
    }

    SecretServicePiTokenStore store;
    EXPECT_EQ(store.load(), std::nullopt);
    store.remove();  // nothing there: no error

    const std::string first = "first_token_0123456789abcdefghijklmnop";
    const std::string second = "second_t\u00f6k\u20acn_\u2713_0123456789";
    store.save(first);
    EXPECT_EQ(store.load(), first);
    store.save(second);
    EXPECT_EQ(store.load(), second);
    EXPECT_EQ(SecretServicePiTokenStore().load(), second);  // another instance reads the same item

    // The keyring holds it encrypted: no file in the home has the token in the clear.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(std::filesystem::is_empty(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "keyrings"));
    EXPECT_TRUE(filesHolding(home, second).empty());

    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(first);

    // Locked: reads as no token at once, and saving fails, without any prompt.
    ProcessOptions o;
    o.timeoutMs = 10000;
    const auto lock = runProcess("/usr/bin/gdbus",
                                 {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                  "['/org/freedesktop/secrets/aliases/default']"},
                                 o);
    ASSERT_TRUE(lock.ok()) << lock.output;
    const auto started = Clock::now();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_THROW(store.save(second), PiTokenStoreError);
    store.remove();
    EXPECT_LT(Clock::now() - started, 10s);
}

// Without any Secret Service on the session bus the store has no token and cannot save.
TEST(SecretServiceTokenStore, NoService) {
    if (insideOwnSession()) GTEST_SKIP();
    test::TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    SecretServicePiTokenStore store;
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_THROW(store.save("token"), PiTokenStoreError);
    store.remove();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace ferrowave
