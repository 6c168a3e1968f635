#pragma once
// The monitoring-API client that the agent and the application share: every request built one way
// (20-second time-out, JSON fields, the agent's user agent, the bearer token once paired) and sent
// through a replaceable transport. It never throws and never logs: every failure is an empty result.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "shared/sensor-support/MonitoringApi.h"

namespace ferrowave::sensor {

class MonitoringClient : public MonitoringApi {
public:
    using Transport = std::function<std::optional<MonitoringAnswer>(const MonitoringRequest&)>;
    explicit MonitoringClient(Transport transport);

    MonitoringRequest request(const std::string& base, const std::string& path,
                              const std::optional<std::string>& token, const std::string& method,
                              const std::optional<std::string>& body) const override;
    std::optional<MonitoringAnswer> send(const MonitoringRequest& request) override;

private:
    Transport transport_;
};

// The largest answer body taken from the service; its answers are small JSON documents. A longer
// one is read to its end and dropped: the answer stands with an empty body.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// The live transport: libcurl through the shared HTTP exchange, TLS verification always on.
// `caFile` replaces the system's certificate authorities (a private service, a test authority);
// it never turns checking off. A redirect is followed only within the request's origin; one to
// another origin is the answer.
MonitoringClient::Transport curlTransport(std::optional<std::string> caFile);

// `base` followed by exactly one "/" and `path`.
std::string joinPath(const std::string& base, const std::string& path);

}  // namespace ferrowave::sensor
