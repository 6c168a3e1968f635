#pragma once
// The application's one owner of the location permission that guards network names and BSSIDs:
// it reports the authorisation status and asks for when-in-use authorisation while none has
// been decided. Linux hides no scan result behind such a permission, so the live manager always
// reports authorised; the manager is an interface so that every other state can be driven.
#include <memory>
#include <mutex>

namespace ferrowave {

// The platform's authorisation states, with their raw values.
enum class LocationAuthorization : int {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    AuthorizedAlways = 3,
    AuthorizedWhenInUse = 4,
};

// The platform's location manager as far as the permission goes.
class LocationManager {
public:
    virtual ~LocationManager() = default;
    // Read afresh at every call; any thread.
    virtual LocationAuthorization authorizationStatus() const = 0;
    // Asks the user; returns at once, the answer shows in later reads of the status. Main thread.
    virtual void requestWhenInUseAuthorization() = 0;
};

// Linux: scan results carry names and BSSIDs without any permission.
std::shared_ptr<LocationManager> makeLiveLocationManager();

class LocationAccess {
public:
    // The process-wide instance, created on first use with the live manager.
    static LocationAccess& shared();

    explicit LocationAccess(std::shared_ptr<LocationManager> manager);
    LocationAccess(const LocationAccess&) = delete;
    LocationAccess& operator=(const LocationAccess&) = delete;

    // The manager's status, never cached. Any thread.
    LocationAuthorization status() const;
    // Asks for when-in-use authorisation when none has been decided; otherwise does nothing.
    // Callers run it on the main thread.
    void request();

    // Puts another manager behind this instance (the program's choice at start-up, or a test
    // driving the states that Linux never reports).
    void setManager(std::shared_ptr<LocationManager> manager);

private:
    std::shared_ptr<LocationManager> manager() const;

    mutable std::mutex mutex_;
    std::shared_ptr<LocationManager> manager_;
};

}  // namespace ferrowave
