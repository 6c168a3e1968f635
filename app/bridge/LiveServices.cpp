// The bridge joined to the application's shared services. Kept apart from the route code so
// that route tests link without the live engines.
#include "app/bridge/LocalServer.h"
#include "app/scanner/ScanPayload.h"
#include "app/capture/CaptureController.h"
#include "app/measure/Measure.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave {

// Builds the table of live services. The measure engine is made once here, and the measureRoute
// lambda keeps its own copy of that handle, so every measure request uses the same engine. The
// other entries fetch the shared capture controller or Pi bridge each time they are called.
BridgeServices BridgeServices::live() {
    auto engine = makeLiveMeasureEngine();
    BridgeServices s;
    s.isRadioBusy = [] { return CaptureController::shared().isRadioBusy(); };
    s.captureStatus = [] { return CaptureController::shared().captureStatus(); };
    s.requestWebCapture = [](const CaptureRequest& r, const std::string& origin) {
        return CaptureController::shared().requestWebCapture(r, origin);
    };
    s.stopCapture = [] { return CaptureController::shared().stopCapture(); };
    s.fileForID = [](const std::string& id) { return CaptureController::shared().fileForID(id); };
    // The request's fields are passed one by one, and the sink receives any streamed answer. A
    // non-empty result means the Pi bridge answered the request.
    s.piHandle = [](const LocalRequest& r, PiAnswerSink* client) {
        return PiBridge::shared().handle(r.method, r.path, r.target, r.headers, r.body, client);
    };
    s.measureRoute = [engine](const LocalRequest& r, int fd, std::uint16_t port, bool busy) {
        return handleMeasureRoute(r, fd, port, *engine, busy);
    };
    // scanner gives the payload as Json, while scanText gives it already serialised.
    s.scanner = [] { return scanPayload(); };
    s.scanText = [] { return scanAnswer(); };
    return s;
}

// The one-argument constructor delegates to the two-argument one with the live services.
LocalServer::LocalServer(std::uint16_t port) : LocalServer(port, BridgeServices::live()) {}

}  // namespace ferrowave
