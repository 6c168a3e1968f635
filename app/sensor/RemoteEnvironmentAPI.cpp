/*
 * Implements the monitoring client's three calls and the log sink they write to. Each call builds
 * a request and sends it through the MonitoringClient held by RemoteEnvironmentAPI. Any missing
 * answer, unexpected status or malformed body becomes an empty result. pending and upload carry
 * the paired token, while pair sends the code and a device description and turns the answer into
 * the token and API base used afterwards. Environment variables can replace the trusted CA file
 * and the pairing origin at run time.
 */
#include "app/sensor/RemoteEnvironmentAPI.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/sensor/RemoteEnvironment.h"
#include "app/sensor/RemoteScopelleConfig.h"
#include "common/HeaderValue.h"
#include "shared/sensor-support/SensorLogRedactor.h"

// The build setting; a placeholder that never resolves unless a real origin is configured.
#ifndef FERROWAVE_MONITORING_ORIGIN
#define FERROWAVE_MONITORING_ORIGIN "https://monitor.ferrowave.invalid"
#endif

namespace ferrowave {

namespace {
std::mutex sinkMutex;
// The sink lives in a function-local static, and every read or replacement of it happens under
// sinkMutex.
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}
}  // namespace

// Copies the sink under the lock and calls it outside, so a sink that logs again or replaces
// itself does not deadlock. With no sink set, the line goes to standard error with a "Ferrowave: "
// prefix.
void sensorLog(const std::string& line) {
    std::function<void(const std::string&)> current;
    {
        std::lock_guard lock(sinkMutex);
        current = sink();
    }
    if (current)
        current(line);
    else
        std::fprintf(stderr, "Ferrowave: %s\n", line.c_str());
}

// Passing an empty function sends later lines back to standard error.
void setSensorLogSink(std::function<void(const std::string&)> s) {
    std::lock_guard lock(sinkMutex);
    sink() = std::move(s);
}

std::optional<std::string> RemoteEnvironmentAPI::pending(const std::string& base, const std::string& token) {
    auto answer = send(request(base, "monitor/environment/pending", token, "GET", std::nullopt));
    if (!answer) {
        sensorLog("Remote Scopelle: pending poll unavailable");
        return std::nullopt;
    }
    if (answer->status != 200) {
        sensorLog("Remote Scopelle: pending poll returned " + std::to_string(answer->status));
        return std::nullopt;
    }
    auto parsed = parseJson(answer->body);
    if (!parsed || !parsed->is_object()) {
        // This line is logged when the status is 200 but the body is not a JSON object.
        sensorLog("Remote Scopelle: pending poll returned 200");
        return std::nullopt;
    }
    auto req = parsed->find("request");
    // A well-formed answer without a request object or string id is the normal "nothing pending"
    // case, so it returns without logging.
    if (req == parsed->end() || !req->is_object()) return std::nullopt;
    auto id = req->find("id");
    if (id == req->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::optional<int> RemoteEnvironmentAPI::upload(const std::string& base, const std::string& token,
                                                const Json& payload) {
    auto text = RemoteEnvironment::serialize(payload);
    // The document is refused before sending when it cannot be serialized or is over maxBytes, and
    // the caller sees the same empty result as for a lost connection.
    if (!text || text->size() > RemoteEnvironment::maxBytes) return std::nullopt;
    auto answer = send(request(base, "monitor/environment", token, "POST", std::move(text)));
    if (!answer) return std::nullopt;
    // Any status is returned as it came, and the caller decides which statuses count as success.
    return answer->status;
}

std::optional<RemoteEnvironmentAPI::Paired> RemoteEnvironmentAPI::pair(const std::string& base, const std::string& code,
                                                                       const std::string& interface,
                                                                       const std::optional<std::string>& networkName) {
    Json device = {{"agent_version", RemoteEnvironment::agentVersion()}, {"interface", interface}};
    // Network names are raw bytes to the radio; one that is not UTF-8 text cannot travel in
    // JSON and is sent as absent, as the scan sends it.
    if (networkName && !networkName->empty() && RemoteEnvironment::serialize(Json(*networkName)) &&
        sensor::graphemePrefix(*networkName, 64) == *networkName)
        device["network_name"] = *networkName;
    auto body = RemoteEnvironment::serialize(Json{{"code", code}, {"device", device}});
    if (!body) return std::nullopt;
    // The pairing call carries no token, and only 201 counts as success.
    auto answer = send(request(base, "monitor/pair", std::nullopt, "POST", std::move(body)));
    if (!answer || answer->status != 201) return std::nullopt;
    auto parsed = parseJson(answer->body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto tok = parsed->find("token");
    // The token is sent back in the Authorization field of every later call.
    if (tok == parsed->end() || !tok->is_string() || !usableToken(tok->get<std::string>())) return std::nullopt;
    auto ingest = parsed->find("ingest_url");
    if (ingest == parsed->end() || !ingest->is_string()) return std::nullopt;
    auto f = urlFacts(ingest->get<std::string>());
    // ingest_url must be https, have the path /monitor/ingest, and carry no credentials, query or
    // fragment. Only its origin is kept.
    if (!f || f->path != "/monitor/ingest" || f->scheme != "https" || f->host.empty() || f->user || f->password ||
        f->query || f->fragment)
        return std::nullopt;
    std::string apiBase = f->scheme + "://" + f->host + (f->port.empty() ? "" : ":" + f->port);
    // The rebuilt origin is parsed again, so it must itself be a valid URL.
    if (!urlFacts(apiBase)) return std::nullopt;
    return Paired{tok->get<std::string>(), apiBase};
}

std::optional<std::string> monitoringCAFile() {
    const char* v = std::getenv("FERROWAVE_MONITORING_CA_FILE");
    // An empty variable counts as unset.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

RemoteEnvironmentAPI::Transport liveRemoteHTTP() { return sensor::curlTransport(monitoringCAFile()); }

std::string defaultMonitoringOrigin() {
    const char* v = std::getenv("FERROWAVE_MONITORING_ORIGIN");
    // A non-empty environment variable takes precedence over the build setting.
    if (v != nullptr && *v != '\0') return v;
    return FERROWAVE_MONITORING_ORIGIN;
}

}  // namespace ferrowave
