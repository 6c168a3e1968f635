#include "agent/ApiClient.h"

#include "agent/HttpExchange.h"
#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogPoll.h"

namespace ferrowave::agent {

std::string joinPath(const std::string& base, const std::string& path) {
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    return out + "/" + path.substr(start);
}

APIClient::APIClient(Transport transport) : transport_(std::move(transport)) {}

sensor::MonitoringRequest APIClient::request(const std::string& base, const std::string& path,
                                             const std::optional<std::string>& token, const std::string& method,
                                             const std::optional<std::string>& body) const {
    sensor::MonitoringRequest r;
    r.url = joinPath(base, path);
    r.method = method;
    r.body = body;
    r.timeout = std::chrono::seconds(20);
    r.setHeader("Accept", "application/json");
    r.setHeader("Content-Type", "application/json");
    r.setHeader("User-Agent", std::string(sensor::AgentVersion::userAgent));
    if (token) r.setHeader("Authorization", "Bearer " + *token);
    return r;
}

std::optional<sensor::MonitoringAnswer> APIClient::send(const sensor::MonitoringRequest& request) {
    if (!transport_) return std::nullopt;
    try {
        return transport_(request);
    } catch (...) {
        return std::nullopt;  // a transport that fails in any way gave no answer
    }
}

std::optional<PairResponse> APIClient::pair(const std::string& base, const std::string& code, const PairDevice& device) {
    auto body = encodeRecord(toJson(PairRequest{code, device}));
    if (!body) return std::nullopt;
    auto answer = send(request(base, "monitor/pair", std::nullopt, "POST", body));
    if (!answer || answer->status != 201) return std::nullopt;
    auto parsed = parseJson(answer->body);
    if (!parsed) return std::nullopt;
    return decodePairResponse(*parsed);
}

std::optional<std::vector<Target>> APIClient::targets(const std::string& base, const std::string& token,
                                                      const std::filesystem::path& logFolder,
                                                      const std::filesystem::path& statusFile) {
    sensor::pollSensorLogs(*this, base, token, logFolder, statusFile);
    auto answer = send(request(base, "monitor/http-targets", token, "GET", std::nullopt));
    if (!answer || answer->status != 200) return std::nullopt;
    auto parsed = parseJson(answer->body);
    if (!parsed) return std::nullopt;
    auto decoded = decodeTargetsResponse(*parsed);
    if (!decoded) return std::nullopt;
    return std::move(decoded->targets);
}

std::optional<std::string> APIClient::ingestBody(const Sample& sample, const SensorStatus& status) {
    SensorStatus current = status;
    current.agent_version = std::string(sensor::AgentVersion::agentVersion);
    return encodeRecord(toJson(IngestBody{{sample}, current}));
}

std::optional<int> APIClient::upload(const std::string& base, const std::string& token, const Sample& sample,
                                     const SensorStatus& status) {
    // The limit is measured on the bytes that go out, "/" escaped as "\/": the longer form, so a
    // body that fits here fits however the service counts it.
    auto body = ingestBody(sample, status);
    if (!body || body->size() > kMaxIngestBodyBytes) return 400;
    auto answer = send(request(base, "monitor/ingest", token, "POST", std::move(body)));
    if (!answer) return std::nullopt;
    return answer->status;
}

APIClient::Transport curlTransport(std::optional<std::string> caFile) {
    return [caFile = std::move(caFile)](const sensor::MonitoringRequest& r) -> std::optional<sensor::MonitoringAnswer> {
        HttpRequest h;
        h.method = r.method;
        h.url = r.url;
        h.headers = r.headers;
        h.body = r.body;
        h.timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout).count();
        h.maxBody = kMaxAnswerBytes;
        h.caFile = caFile;
        h.reuseConnection = true;
        auto answer = performHttp(h);
        if (!answer) return std::nullopt;
        return sensor::MonitoringAnswer{static_cast<int>(answer->status), std::move(answer->body)};
    };
}

}  // namespace ferrowave::agent
