// FerrowaveCaptureHelper: the privileged capture daemon. systemd starts it on demand through its
// socket unit; started by hand it listens on --socket. The other options exist for tests and
// demos on machines without Wi-Fi hardware; installed, the helper runs without any and drives
// the machine's radio over nl80211.
#include <grp.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "helper/CaptureEngine.h"
#include "helper/HelperServer.h"
#include "platform/wifi/SimulatedRadio.h"
#include "platform/wifi/nl80211/Nl80211Radio.h"

namespace {

using namespace ferrowave;
using namespace ferrowave::helper;

const char kUsage[] =
    "usage: FerrowaveCaptureHelper [--socket PATH] [--client-executable PATH]\n"
    "         [--idle-exit-ms N] [--termination-wait-ms N] [--message-timeout-ms N] [--note-window-ms N]\n"
    "         [--simulated-radio NAME[,power=off][,rejoin][,monitor=fail]] [--radio-log FILE]\n"
    "         [--replay FILE] [--replay-frames-per-pass N] [--sys-class-net DIR] [--ip-program PATH]\n"
    "         [--nmcli PATH] [--link-type NAME]\n";

std::optional<long long> number(const char* text) {
    long long v = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end || v < 0) return std::nullopt;
    return v;
}

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    HelperSettings settings;
    settings.socketPath = FERROWAVE_HELPER_SOCKET;
    settings.client.executable = FERROWAVE_APP_EXECUTABLE;
    std::optional<std::string> radioDescription, radioLog, replay, sysClassNet, ipProgram, nmcli;
    long long framesPerPass = 0;
    // What a live capture records; a wired interface standing in for the radio (a test's veth)
    // offers its own link type, named as libpcap names them ("EN10MB").
    int linkType = DLT_IEEE802_11_RADIO;

    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        std::optional<long long> n;
        if (opt == "--socket") settings.socketPath = value;
        else if (opt == "--client-executable") settings.client.executable = value;
        else if (opt == "--simulated-radio") radioDescription = value;
        else if (opt == "--radio-log") radioLog = value;
        else if (opt == "--replay") replay = value;
        else if (opt == "--sys-class-net") sysClassNet = value;
        else if (opt == "--ip-program") ipProgram = value;
        else if (opt == "--nmcli") nmcli = value;
        else if (opt == "--link-type") {
            linkType = pcap_datalink_name_to_val(value);
            if (linkType < 0) return usage();
        }
        else if ((n = number(value)) && opt == "--idle-exit-ms") settings.idleExit = std::chrono::milliseconds(*n);
        else if (n && opt == "--termination-wait-ms") settings.terminationWait = std::chrono::milliseconds(*n);
        else if (n && opt == "--replay-frames-per-pass") framesPerPass = *n;
        else if (n && opt == "--message-timeout-ms") settings.messageTimeout = std::chrono::milliseconds(*n);
        else if (n && opt == "--note-window-ms") settings.noteWindow = std::chrono::milliseconds(*n);
        else return usage();
    }

    // Before any thread exists, so that every thread inherits the mask.
    blockTerminationSignal();

    EngineServices services;
    if (radioDescription) {
        auto behaviour = wifi::SimulatedRadio::parseDescription(*radioDescription);
        if (!behaviour) return usage();
        services.radio = std::make_shared<wifi::SimulatedRadio>(*behaviour, radioLog.value_or(""));
    } else {
        // The machine's own radio; without an nl80211 driver it has no Wi-Fi interface.
        services.radio = nl80211::makeNl80211Radio();
    }
    services.captureSource = replay ? makeReplayCaptureSource(*replay, static_cast<int>(framesPerPass))
                                    : makeLiveCaptureSource(linkType);
    services.clock = makeSystemClock();
    services.link = makeIpLinkControl(ipProgram.value_or(""), sysClassNet.value_or("/sys/class/net"));
    services.handoff = makeNmcliHandoff(nmcli.value_or(""));
    services.inhibitor = makeLogindInhibitor();
    services.markerPath = defaultMarkerPath();

    // Root and this group's members may record. Without the group (the package creates it),
    // root alone is served.
    settings.groupName = FERROWAVE_HELPER_GROUP;
    if (const group* g = ::getgrnam(FERROWAVE_HELPER_GROUP)) settings.group = g->gr_gid;
    else std::fprintf(stderr, "FerrowaveCaptureHelper: no group %s: only root can record\n", FERROWAVE_HELPER_GROUP);

    settings.inheritedListener = inheritedListenerFromSystemd();
    CaptureEngine engine(std::move(services));
    // Power back on after a capture that never saw its end, before any client is served.
    engine.restoreAfterCrashIfNeeded();
    int status = serve(engine, settings);
    ::_exit(status);
}
