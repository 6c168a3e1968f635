/*
 * Checks the version strings sent to the service, how the installed app's version is composed, and
 * how the system's version is read from os-release files.
 */
#include <gtest/gtest.h>

#include "shared/sensor-support/AgentVersion.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::sensor {
namespace {

TEST(SensorAgentVersion, NamesTowardsTheService) {
    EXPECT_EQ(AgentVersion::agentVersion, "mac-0.5.0");
    EXPECT_EQ(AgentVersion::userAgent, "VRN-Tessaly-Mac/0.5.0");
}

TEST(SensorAgentVersion, InstalledApplicationVersion) {
    EXPECT_EQ(composeAppVersion("1.0", "12"), "1.0 (12)");
    // An empty build number drops the parentheses, while an empty version gives no result at all.
    EXPECT_EQ(composeAppVersion("2.3.1", ""), "2.3.1");
    EXPECT_EQ(composeAppVersion("", "12"), std::nullopt);
    auto installed = installedAppVersion();
    ASSERT_TRUE(installed);
    // rfind from position 0 is a prefix test, so the installed version must begin with the one the
    // build expects.
    EXPECT_EQ(installed->rfind(FERROWAVE_EXPECTED_APP_VERSION, 0), 0u) << *installed;
}

TEST(SensorAgentVersion, SystemVersionFromOsRelease) {
    const std::string contents =
        "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION='12 (bookworm)'\n"
        "PRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12\"\nID=debian\nID=debian2\n";
    // The sample holds a comment line, double and single quotes, escaped quotes inside a value and
    // a key given twice.
    EXPECT_EQ(osReleaseValue(contents, "PRETTY_NAME"), "Debian \"GNU\"/Linux 12");
    EXPECT_EQ(osReleaseValue(contents, "VERSION"), "12 (bookworm)");
    // The later of two ID lines wins, and keys must match in full, so "NAM" does not find NAME.
    EXPECT_EQ(osReleaseValue(contents, "ID"), "debian2");
    EXPECT_EQ(osReleaseValue(contents, "NAM"), std::nullopt);

    test::TempDir tmp;
    const auto missing = tmp.path() / "missing";
    const auto pretty = tmp.path() / "pretty", plain = tmp.path() / "plain";
    test::writeFile(pretty, "PRETTY_NAME=\"Example OS 3\"\n");
    test::writeFile(plain, "NAME=Other\nVERSION=\"7 (x)\"\n");
    EXPECT_EQ(systemVersionText({missing, pretty}), "Example OS 3");
    // A missing file is skipped, and the first readable file decides: plain has no PRETTY_NAME,
    // yet its NAME and VERSION are used over pretty.
    EXPECT_EQ(systemVersionText({plain, pretty}), "Other 7 (x)");
    EXPECT_FALSE(systemVersionText({missing}).empty());  // the kernel's name and release
}

}  // namespace
}  // namespace ferrowave::sensor
