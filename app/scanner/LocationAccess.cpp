/*
 * Keeps one replaceable location manager behind a mutex and forwards status reads and permission
 * requests to it; the live manager always reports AuthorizedAlways and its request does nothing.
 */
#include "app/scanner/LocationAccess.h"

#include <utility>

namespace ferrowave {

namespace {

class LiveLocationManager final : public LocationManager {
public:
    LocationAuthorization authorizationStatus() const override { return LocationAuthorization::AuthorizedAlways; }
    void requestWhenInUseAuthorization() override {}
};

}  // namespace

std::shared_ptr<LocationManager> makeLiveLocationManager() { return std::make_shared<LiveLocationManager>(); }

LocationAccess& LocationAccess::shared() {
    // A function-local static: one instance even when first touched by several threads at once.
    static LocationAccess instance(makeLiveLocationManager());
    return instance;
}

// A null manager is replaced by the live one, so manager_ is never null and every call through it
// has a target.
LocationAccess::LocationAccess(std::shared_ptr<LocationManager> manager) : manager_(std::move(manager)) {
    if (!manager_) manager_ = makeLiveLocationManager();
}

// Returns a copy under the lock, so the call through it runs unlocked while a concurrent
// setManager cannot release the manager in use.
std::shared_ptr<LocationManager> LocationAccess::manager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

void LocationAccess::setManager(std::shared_ptr<LocationManager> manager) {
    std::lock_guard lock(mutex_);
    manager_ = manager ? std::move(manager) : makeLiveLocationManager();
}

LocationAuthorization LocationAccess::status() const { return manager()->authorizationStatus(); }

void LocationAccess::request() {
    auto m = manager();
    if (m->authorizationStatus() == LocationAuthorization::NotDetermined) m->requestWhenInUseAuthorization();
}

}  // namespace ferrowave
