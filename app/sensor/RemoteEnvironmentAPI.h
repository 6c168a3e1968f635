#pragma once
// The application's client of the monitoring service: pending remote-scan requests, environment
// uploads and pairing, every request built like the agent's and sent through a replaceable
// transport. It never throws; failures are empty results.
#include <functional>
#include <optional>
#include <string>

#include "common/Json.h"
#include "shared/sensor-support/MonitoringClient.h"

namespace ferrowave {

// Where the client's few log lines go (standard error unless replaced).
void sensorLog(const std::string& line);
void setSensorLogSink(std::function<void(const std::string&)> sink);

class RemoteEnvironmentAPI : public sensor::MonitoringApi {
public:
    using Transport = sensor::MonitoringClient::Transport;
    explicit RemoteEnvironmentAPI(Transport transport) : client_(std::move(transport)) {}

    sensor::MonitoringRequest request(const std::string& base, const std::string& path,
                                      const std::optional<std::string>& token, const std::string& method,
                                      const std::optional<std::string>& body) const override {
        return client_.request(base, path, token, method, body);
    }
    std::optional<sensor::MonitoringAnswer> send(const sensor::MonitoringRequest& request) override {
        return client_.send(request);
    }

    // The id of a pending remote-scan request.
    std::optional<std::string> pending(const std::string& base, const std::string& token);
    // The answered status; nothing when nothing was sent (too large) or no answer came.
    std::optional<int> upload(const std::string& base, const std::string& token, const Json& payload);

    struct Paired {
        std::string token;
        std::string apiBase;  // scheme, host and port of the ingest URL, empty path
    };
    std::optional<Paired> pair(const std::string& base, const std::string& code, const std::string& interface,
                               const std::optional<std::string>& networkName);

private:
    sensor::MonitoringClient client_;
};

// The PEM file trusted for the monitoring service in place of the system's authorities
// ("FERROWAVE_MONITORING_CA_FILE"); verification stays on either way.
std::optional<std::string> monitoringCAFile();
// libcurl with TLS verification always on.
RemoteEnvironmentAPI::Transport liveRemoteHTTP();

// The origin used for pairing when config.json names none: the build setting
// FERROWAVE_MONITORING_ORIGIN, or the variable of that name when a test gives one.
std::string defaultMonitoringOrigin();

}  // namespace ferrowave
