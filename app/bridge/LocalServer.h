#pragma once
// The loopback bridge on 127.0.0.1:7099 through which the web application reaches this machine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/LocalHttp.h"
#include "app/bridge/LoopbackServer.h"
#include "app/pi/PiBridge.h"
#include "common/Json.h"

namespace ferrowave {

class MeasureEngine;
class Measuring;
struct CaptureRequest;

inline constexpr std::uint16_t kBridgePort = 7099;
inline constexpr const char* kRecordingNote =
    "Ferrowave is recording on this computer. Scan again when the recording finishes.";

// What the bridge reaches beyond itself. The defaults are the application's shared services;
// tests put their own in.
struct BridgeServices {
    std::function<bool()> isRadioBusy;
    std::function<Json()> captureStatus;
    std::function<std::pair<int, Json>(const CaptureRequest&, const std::string& origin)> requestWebCapture;
    std::function<Json()> stopCapture;
    std::function<std::optional<std::filesystem::path>(const std::string& id)> fileForID;
    // The WLAN Pi bridge's routes; a large answer of the Pi goes to the sink as it arrives.
    std::function<std::optional<PiBridgeResponse>(const LocalRequest&, PiAnswerSink*)> piHandle;
    // Serves /measure and /measure/status; false for every other path.
    std::function<bool(const LocalRequest&, int fd, std::uint16_t port, bool radioBusy)> measureRoute;
    std::function<Json()> scanner;
    // The scanner's payload as its compact JSON text, written directly; when empty, /scan
    // serialises scanner()'s value instead.
    std::function<std::string()> scanText;

    static BridgeServices live();
};

// The /scan entry: the three-key note payload while a recording holds the radio, without scanning.
Json recordingAwareScanPayload(bool radioBusy, const std::function<Json()>& scanner);

class LocalServer {
public:
    explicit LocalServer(std::uint16_t port = kBridgePort);
    LocalServer(std::uint16_t port, BridgeServices services);
    ~LocalServer();

    // Binds and listens on 127.0.0.1:port; false when the port cannot be had.
    bool start();
    std::uint16_t port() const { return port_; }
    // Serves one accepted connection; the caller closes it.
    void handle(int fd);
    // Serves one complete request.
    void serve(LoopbackServer::Exchange& exchange);

private:
    void handleCapture(LoopbackServer::Exchange& exchange);
    bool hostAccepted(const LocalRequest& request) const;
    void answerScan(LoopbackServer::Exchange& exchange, const std::optional<std::string>& origin);

    std::uint16_t port_;
    BridgeServices services_;
    std::unique_ptr<LoopbackServer> server_;
    // While a scan runs, the /scan requests that arrive wait for its answer, holding no thread.
    std::mutex scanMutex_;
    bool scanRunning_ = false;
    std::vector<std::pair<std::unique_ptr<LoopbackServer::Reply>, std::optional<std::string>>> scanWaiters_;
};

}  // namespace ferrowave
