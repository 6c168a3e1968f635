/*
 * Sends the agent's three calls to the monitoring service through the inherited request and send
 * helpers. Pairing posts a code and a device record. Targets first answers any pending log request
 * and then fetches the list. Upload posts one sample, with this agent's version stamped into its
 * status. Failures come back as nothing, except that upload answers 400 itself for a body it
 * cannot send.
 */
#include "agent/ApiClient.h"

#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogPoll.h"

namespace ferrowave::agent {

APIClient::APIClient(Transport transport) : MonitoringClient(std::move(transport)) {}

std::optional<PairResponse> APIClient::pair(const std::string& base, const std::string& code, const PairDevice& device) {
    auto body = encodeRecord(toJson(PairRequest{code, device}));
    if (!body) return std::nullopt;
    auto answer = send(request(base, "monitor/pair", std::nullopt, "POST", body));
    // Only 201 counts as success; any other status, 200 included, is a failed pairing.
    if (!answer || answer->status != 201) return std::nullopt;
    auto parsed = parseJson(answer->body);
    if (!parsed) return std::nullopt;
    return decodePairResponse(*parsed);
}

std::optional<std::vector<Target>> APIClient::targets(const std::string& base, const std::string& token,
                                                      const std::filesystem::path& logFolder,
                                                      const std::filesystem::path& statusFile) {
    // Runs before the targets request on every call; its outcome is ignored, so it never changes
    // what targets returns.
    sensor::pollSensorLogs(*this, base, token, logFolder, statusFile);
    auto answer = send(request(base, "monitor/http-targets", token, "GET", std::nullopt));
    if (!answer || answer->status != 200) return std::nullopt;
    auto parsed = parseJson(answer->body);
    if (!parsed) return std::nullopt;
    auto decoded = decodeTargetsResponse(*parsed);
    if (!decoded) return std::nullopt;
    // Only the list is moved out of the decoded response; nothing else of it is returned.
    return std::move(decoded->targets);
}

std::optional<std::string> APIClient::ingestBody(const Sample& sample, const SensorStatus& status) {
    SensorStatus current = status;
    // Overwrites whatever version the caller put in the status, so the body always carries this
    // agent's AgentVersion value.
    current.agent_version = std::string(sensor::AgentVersion::agentVersion);
    return encodeRecord(toJson(IngestBody{{sample}, current}));
}

std::optional<int> APIClient::upload(const std::string& base, const std::string& token, const Sample& sample,
                                     const SensorStatus& status) {
    // The limit is measured on the bytes that go out, "/" escaped as "\/": the longer form, so a
    // body that fits here fits however the service counts it.
    auto body = ingestBody(sample, status);
    // Gives the caller the same status a rejecting service would, without any traffic; for
    // example, a 65537-byte body never leaves the machine.
    if (!body || body->size() > kMaxIngestBodyBytes) return 400;
    auto answer = send(request(base, "monitor/ingest", token, "POST", std::move(body)));
    // No HTTP answer at all is nothing, kept apart from every status code.
    if (!answer) return std::nullopt;
    return answer->status;
}

}  // namespace ferrowave::agent
