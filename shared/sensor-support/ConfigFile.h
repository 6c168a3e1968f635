#pragma once
// The settings file that the application and the sensor agent share ("config.json"). Writers
// run one locked read-modify-write each (flock on "config.lock" beside the file) and replace
// the file atomically, so readers, which take no lock, always see a whole file.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "common/Json.h"

namespace ferrowave::sensor {

class ConfigFile {
public:
    enum class Owner { sensor, app, pairing };

    class Failure : public std::runtime_error {
    public:
        enum class Kind { system, invalidObject, unownedKey };
        static Failure system(std::string operation, std::int32_t errorNumber);
        static Failure invalidObject();
        static Failure unownedKey();

        Kind kind() const { return kind_; }
        const std::string& operation() const { return operation_; }  // system only
        std::int32_t errorNumber() const { return errorNumber_; }    // system only

    private:
        Failure(Kind kind, std::string operation, std::int32_t errorNumber, const std::string& text)
            : std::runtime_error(text), kind_(kind), operation_(std::move(operation)), errorNumber_(errorNumber) {}
        Kind kind_;
        std::string operation_;
        std::int32_t errorNumber_ = 0;
    };

    // Key names that an owner may write.
    static const std::set<std::string>& keys(Owner owner);

    // The shared file: "config.json" in the sensor configuration folder.
    static std::filesystem::path defaultPath();

    // The calls that put a new file in place; tests replace them to make each step fail.
    struct FileCalls {
        ssize_t (*write)(int fd, const void* data, std::size_t size);
        int (*fsync)(int fd);
        int (*rename)(const char* from, const char* to);
    };
    static const FileCalls& liveCalls();

    explicit ConfigFile(std::filesystem::path url) : url_(std::move(url)) {}
    ConfigFile(std::filesystem::path url, const FileCalls& calls) : url_(std::move(url)), calls_(&calls) {}
    const std::filesystem::path& url() const { return url_; }

    // The whole object; an absent file reads as {}. Throws Failure::invalidObject for a top
    // level that is not an object, std::system_error when the file cannot be read and
    // std::runtime_error for text that is not JSON.
    Json read() const;

    // Sets each key in one locked read-modify-write; every key must belong to `owner`, or
    // Failure::unownedKey is thrown before anything is touched.
    void update(const std::map<std::string, Json>& values, Owner owner);

    // Sets "apiBase" and "token", and switches "allowRemoteScans" and "sendReadings" on where
    // they are absent.
    void pair(const std::string& apiBase, const std::string& token);

private:
    void mutate(const std::function<void(Json&)>& change);
    std::filesystem::path url_;
    const FileCalls* calls_ = &liveCalls();
};

}  // namespace ferrowave::sensor
