#pragma once
// The agent's engine: its Wi-Fi source, probes, monitoring client and files, and the commands a
// run, a pairing and the status report make of them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ApiClient.h"
#include "agent/LocalStore.h"
#include "agent/Probes.h"
#include "agent/WiFiReading.h"

namespace ferrowave::agent {

// A failure meant for the person at the terminal: reported as exactly its text.
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

inline constexpr std::int64_t kSpeedIntervalMs = 7'200'000;

inline constexpr const char* kMsgUploaded = "Sample uploaded.";
inline constexpr const char* kMsgQueued = "Readings queued.";
inline constexpr const char* kMsgNotPaired = "Pair the sensor first.";
inline constexpr const char* kMsgRejected = "Reading rejected by the server.";
inline constexpr const char* kMsgStorage = "Reading failed. Check the local configuration and storage.";
inline constexpr const char* kMsgBusy = "Another reading is in progress.";

class SensorEngine {
public:
    SensorEngine(std::unique_ptr<WiFiReadingProvider> wifi, std::unique_ptr<Probing> probe,
                 std::unique_ptr<APIClient> api, LocalStore store, std::vector<std::string> internetTargets,
                 std::ostream& out);

    // Pairs with the service named by "apiBase" and stores its token and ingest origin; prints
    // "Paired sensor <name>.". Throws UserError, or the configuration file's own error.
    void pair(const std::string& code);
    // One reading cycle under the run lock. Nothing when another run holds the lock; otherwise
    // the status that was written. Throws when the lock cannot be taken or the final status or
    // log write fails.
    std::optional<ReadingStatus> run(std::int64_t now, const std::optional<std::filesystem::path>& logURL = std::nullopt);
    // The status report; reads without changing anything, never fails.
    void status();

    // Where the log-bundle poll finds the logs (the application's log folder).
    void setLogFolder(std::filesystem::path folder) { logFolder_ = std::move(folder); }

private:
    Pending makeMeasurement(const std::vector<Target>& targets, bool runSpeed, std::int64_t now);
    // Stamps the run's end on the status, then writes it, its log line and its message.
    void finishRun(ReadingStatus& status, const std::optional<std::filesystem::path>& logURL);

    std::unique_ptr<WiFiReadingProvider> wifi_;
    std::unique_ptr<Probing> probe_;
    std::unique_ptr<APIClient> api_;
    LocalStore store_;
    std::vector<std::string> internetTargets_;
    std::ostream& out_;
    std::filesystem::path logFolder_;
    std::chrono::steady_clock::time_point runBegan_;
};

// A text from outside (a name the service gave, a network's name) as it may be printed on a
// terminal: control characters (C0, DEL and C1), bytes that are not UTF-8 and "\" written as
// escapes ("\x1b", "\\"), everything else as it is.
std::string terminalText(std::string_view text);

// The gateway of `route` when it leaves by the reading's interface (two absent names match).
std::optional<std::string> wifiGateway(const std::optional<GatewayRoute>& route, const WiFiReading& reading);

// The three checks of `selftest`: an https origin passes the base check, the same origin over
// http does not, and a one-reply ping summary counts its reply.
bool selfTestPasses();

// The description an error gets on standard error: a UserError's text, a configuration failure's
// case with its values, any other error's own description.
std::string describeError(const std::exception& error);

// The command line: the exit status, output on `out`, failures on `err`. `makeEngine` is called
// only by the commands that need the engine.
int runCommandLine(const std::vector<std::string>& arguments, const std::function<std::unique_ptr<SensorEngine>()>& makeEngine,
                   std::ostream& out, std::ostream& err);

}  // namespace ferrowave::agent
