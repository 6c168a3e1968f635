#pragma once
// What the log-bundle poll needs of a program's monitoring-API client: its request builder and
// its transport. The application's and the agent's clients implement it; tests use a double.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowave::sensor {

struct MonitoringRequest {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // names as set, in order
    std::optional<std::string> body;
    std::chrono::seconds timeout{20};

    // Replaces every field of that name (case-insensitively), or adds it.
    void setHeader(std::string_view name, std::string value) {
        bool replaced = false;
        for (auto it = headers.begin(); it != headers.end();) {
            if (sameName(it->first, name)) {
                if (replaced) {
                    it = headers.erase(it);
                    continue;
                }
                it->second = value;
                replaced = true;
            }
            ++it;
        }
        if (!replaced) headers.emplace_back(std::string(name), std::move(value));
    }
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (sameName(k, name)) return v;
        return std::nullopt;
    }

private:
    static bool sameName(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }
};

struct MonitoringAnswer {
    int status = 0;
    std::string body;
};

class MonitoringApi {
public:
    virtual ~MonitoringApi() = default;
    // A request to `base` with `path` appended as a path component: 20-second time-out,
    // "Accept" and "Content-Type" "application/json", the agent's user agent and, with a
    // token, "Authorization" "Bearer " + token.
    virtual MonitoringRequest request(const std::string& base, const std::string& path,
                                      const std::optional<std::string>& token, const std::string& method,
                                      const std::optional<std::string>& body) const = 0;
    // Sends it; nothing when no HTTP answer came.
    virtual std::optional<MonitoringAnswer> send(const MonitoringRequest& request) = 0;
};

}  // namespace ferrowave::sensor
