#pragma once
// A fresh scan for a program without CAP_NET_ADMIN. The kernel refuses such a program's scan
// trigger, and its cached list drops every entry older than 30 s; NetworkManager, which owns the
// radio on a desktop, scans on request for the user of a local session (its polkit policy
// allows that). It is asked over D-Bus, and the scan counts as done once the device's "LastScan"
// time has moved (twice for a device that has never finished a scan: its first scan moves it at
// its start as well).
#include <chrono>
#include <memory>
#include <string>

namespace ferrowave::nl80211 {

enum class FreshScanOutcome {
    Done,         // a scan ended after the request
    Unavailable,  // no bus, no NetworkManager, or it does not manage the interface
    Refused,      // NetworkManager answered the request with an error
    TimedOut,     // no answer, or no scan ended, within the time given
};

class FreshScanRequester {
public:
    virtual ~FreshScanRequester() = default;
    // Asks for a scan of the interface and waits at most `wait` for it to end.
    virtual FreshScanOutcome requestScan(const std::string& interfaceName, std::chrono::milliseconds wait) = 0;
};

// NetworkManager on the bus at `busAddress` (a D-Bus address such as "unix:path=..."); the
// system bus when it is empty.
std::shared_ptr<FreshScanRequester> makeNetworkManagerScan(std::string busAddress = {});

}  // namespace ferrowave::nl80211
