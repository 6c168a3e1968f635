#include "shared/sensor-support/MonitoringClient.h"

#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/HttpExchange.h"

namespace ferrowave::sensor {

std::string joinPath(const std::string& base, const std::string& path) {
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    return out + "/" + path.substr(start);
}

MonitoringClient::MonitoringClient(Transport transport) : transport_(std::move(transport)) {}

MonitoringRequest MonitoringClient::request(const std::string& base, const std::string& path,
                                            const std::optional<std::string>& token, const std::string& method,
                                            const std::optional<std::string>& body) const {
    MonitoringRequest r;
    r.url = joinPath(base, path);
    r.method = method;
    r.body = body;
    r.timeout = std::chrono::seconds(20);
    r.setHeader("Accept", "application/json");
    r.setHeader("Content-Type", "application/json");
    r.setHeader("User-Agent", std::string(AgentVersion::userAgent));
    if (token) r.setHeader("Authorization", "Bearer " + *token);
    return r;
}

std::optional<MonitoringAnswer> MonitoringClient::send(const MonitoringRequest& request) {
    if (!transport_) return std::nullopt;
    try {
        return transport_(request);
    } catch (...) {
        return std::nullopt;  // a transport that fails in any way gave no answer
    }
}

MonitoringClient::Transport curlTransport(std::optional<std::string> caFile) {
    return [caFile = std::move(caFile)](const MonitoringRequest& r) -> std::optional<MonitoringAnswer> {
        HttpRequest h;
        h.method = r.method;
        h.url = r.url;
        h.headers = r.headers;
        h.body = r.body;
        h.timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout).count();
        h.maxBody = kMaxAnswerBytes;
        // The status is the answer; a longer body reads as no body (nothing decodes from it).
        h.keepAnswerPastLimit = true;
        // A redirect elsewhere is no place to send a sample or a token to: the service's own
        // answer is the redirect, which every call takes for an unexpected status.
        h.sameOriginRedirectsOnly = true;
        h.caFile = caFile;
        h.reuseConnection = true;
        auto answer = performHttp(h);
        if (!answer) return std::nullopt;
        return MonitoringAnswer{static_cast<int>(answer->status), std::move(answer->body)};
    };
}

}  // namespace ferrowave::sensor
