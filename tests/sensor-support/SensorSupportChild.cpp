// A small program that the sensor-support tests start as real child processes, so that the
// configuration lock and the log-poll lock are exercised across processes.
//
//   config-writer <config> <owner> <key> <iterations> <ballast>
//   config-refuse <config> <owner> <key>
//   config-churn <config> <ballast>
//   poll-lock <folder> <hold-ms>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/SensorLogPoll.h"

using ferrowave::Json;
using ferrowave::sensor::ConfigFile;
using ferrowave::sensor::SensorLogPollLock;

namespace {

// Any name other than "sensor" or "app", a misspelt one included, maps to the pairing owner.
ConfigFile::Owner ownerNamed(const std::string& name) {
    if (name == "sensor") return ConfigFile::Owner::sensor;
    if (name == "app") return ConfigFile::Owner::app;
    return ConfigFile::Owner::pairing;
}

// Integers for the time-stamp keys, "<n>:" and ballast for the text keys.
Json valueFor(const std::string& key, long n, std::size_t ballast) {
    // For the text keys the value starts with the iteration count so that numberIn can read it
    // back: key "token", n 3 and ballast 4 give "3:xxxx".
    if (key == "apiBase" || key == "token") return std::to_string(n) + ":" + std::string(ballast, 'x');
    return n;
}

// A string is read by atol only up to its first non-digit, so "3:xxxx" gives 3; a value that is
// neither an integer nor a string reads as -1, which is below the map's default of 0 and so counts
// as going back.
long numberIn(const Json& v) {
    if (v.is_number_integer()) return v.get<long>();
    if (v.is_string()) return std::atol(v.get<std::string>().c_str());
    return -1;
}

// Returns 0 after printing "done <iterations>", or 1 after printing the first FAIL line, whether
// it came from a check or from an exception.
int configWriter(const std::string& path, const std::string& owner, const std::string& key, long iterations,
                 std::size_t ballast) {
    ConfigFile file(path);
    std::map<std::string, long> highest;  // every key's value only ever grows
    for (long i = 1; i <= iterations; ++i) {
        try {
            file.update({{key, valueFor(key, i, ballast)}}, ownerNamed(owner));
            Json now = file.read();
            // Between this write and this read, no other update may have replaced this key with a
            // different value.
            if (!now.contains(key) || now[key] != valueFor(key, i, ballast)) {
                std::printf("FAIL lost own update %s=%ld, file has %s\n", key.c_str(), i,
                            now.contains(key) ? std::to_string(numberIn(now[key])).c_str() : "nothing");
                return 1;
            }
            // Keys written by other processes are checked too: each must be at or above the
            // highest value this process has seen for it so far.
            for (auto it = now.begin(); it != now.end(); ++it) {
                long n = numberIn(it.value());
                if (n < highest[it.key()]) {
                    std::printf("FAIL %s went back from %ld to %ld\n", it.key().c_str(), highest[it.key()], n);
                    return 1;
                }
                highest[it.key()] = n;
            }
        } catch (const std::exception& e) {
            std::printf("FAIL %s\n", e.what());
            return 1;
        }
    }
    std::printf("done %ld\n", iterations);
    return 0;
}

int configRefuse(const std::string& path, const std::string& owner, const std::string& key) {
    try {
        ConfigFile(path).update({{key, 1}}, ownerNamed(owner));
    } catch (const ConfigFile::Failure& f) {
        // Only a refusal for an unowned key passes; any other failure, or the write being
        // accepted, exits with 1.
        if (f.kind() == ConfigFile::Failure::Kind::unownedKey) {
            std::printf("refused\n");
            return 0;
        }
        std::printf("FAIL %s\n", f.what());
        return 1;
    } catch (const std::exception& e) {
        std::printf("FAIL %s\n", e.what());
        return 1;
    }
    std::printf("FAIL accepted\n");
    return 1;
}

int configChurn(const std::string& path, std::size_t ballast) {
    ConfigFile file(path);
    // Never returns on its own: it keeps rewriting the token with growing values until the process
    // is stopped or update throws, and nothing here catches that.
    for (long i = 1;; ++i) file.update({{"token", valueFor("token", i, ballast)}}, ConfigFile::Owner::pairing);
}

int pollLock(const std::string& folder, long holdMs) {
    auto claim = SensorLogPollLock::claim(folder);
    std::printf(claim ? "claimed\n" : "busy\n");
    // Flushed so the parent can read "claimed" or "busy" while this process still holds the claim
    // during the sleep.
    std::fflush(stdout);
    // Exit 3 tells a busy lock apart from success (0) and from a usage error (2).
    if (!claim) return 3;
    // claim stays alive through the whole sleep and goes out of scope only when the function
    // returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // Each mode needs its exact argument count; any mismatch falls through to the usage message
    // and exit 2.
    if (mode == "config-writer" && argc == 7)
        return configWriter(argv[2], argv[3], argv[4], std::atol(argv[5]), std::strtoul(argv[6], nullptr, 10));
    if (mode == "config-refuse" && argc == 5) return configRefuse(argv[2], argv[3], argv[4]);
    if (mode == "config-churn" && argc == 4) return configChurn(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (mode == "poll-lock" && argc == 4) return pollLock(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
}
