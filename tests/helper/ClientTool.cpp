// A client of the capture helper in a process of its own, for the tests that drive the real
// helper program. It runs the steps given on its command line in order and prints one line per
// step as soon as it has the answer:
//   capture_client_tool --socket PATH --helper-executable PATH [--helper-uid N] [--wait-for FILE] STEP...
// With --wait-for it prints "waiting" once it runs and connects only when FILE exists.
// Steps: version | start:FILE:BAND:CHANNEL:WIDTH:DURATION[:MAXBYTES] | status | stop | restore |
//        ack | wait:STATE:MS | frames:N:MS | sleep:MS
// Exit status: 0 all steps done, 2 the helper was refused or not reached, 3 an answer was lost,
// 4 a wait ran out, 5 bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/client/CaptureClient.h"

namespace {

using namespace ferrowave;
using namespace ferrowave::capture;

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ':')) out.push_back(part);
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::filesystem::path waitFor;
    PeerRequirement helper;
    helper.uid = 0;
    int i = 1;
    for (; i + 1 < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
        std::string opt = argv[i];
        if (opt == "--socket") socketPath = argv[i + 1];
        else if (opt == "--helper-executable") helper.executable = argv[i + 1];
        else if (opt == "--helper-uid") helper.uid = static_cast<uid_t>(std::stoul(argv[i + 1]));
        else if (opt == "--wait-for") waitFor = argv[i + 1];
        else return 5;
    }
    if (!waitFor.empty()) {
        say("waiting");
        for (int n = 0; n < 12000 && !std::filesystem::exists(waitFor); ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string why;
    auto client = CaptureClient::connect(socketPath, helper, &why);
    if (!client) {
        say("refused " + why);
        return 2;
    }
    for (; i < argc; ++i) {
        auto step = split(argv[i]);
        const std::string& name = step.at(0);
        if (name == "version") {
            auto v = client->helperVersion();
            if (!v) return say("lost"), 3;
            say("version " + std::to_string(*v));
        } else if (name == "start" && step.size() >= 6) {
            int fd = ::open(step[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            StartArguments a{step[2], std::stoll(step[3]), std::stoll(step[4]), std::stoll(step[5]),
                             step.size() > 6 ? std::stoll(step[6]) : 209715200, "Home", "00:11:22:33:44:55"};
            auto answer = client->startCapture(a, fd);
            ::close(fd);  // the helper holds its own duplicate
            if (!answer) return say("lost"), 3;
            say("start " + (*answer ? Json(**answer) : Json(nullptr)).dump());
        } else if (name == "status") {
            auto s = client->status();
            if (!s) return say("lost"), 3;
            say("status " + s->dump());
        } else if (name == "stop") {
            if (!client->stopCapture()) return say("lost"), 3;
            say("stop");
        } else if (name == "restore") {
            client->setReplyTimeout(std::chrono::seconds(20));
            auto r = client->restoreWiFi();
            if (!r) return say("lost"), 3;
            say(std::string("restore ") + (*r ? "true" : "false"));
        } else if (name == "ack") {
            if (!client->acknowledgeRecovery()) return say("lost"), 3;
            say("ack");
        } else if ((name == "wait" || name == "frames") && step.size() == 3) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(step[2]));
            for (;;) {
                auto s = client->status();
                if (!s) return say("lost"), 3;
                bool reached = name == "wait" ? (*s)["state"] == step[1]
                                              : (*s)["frames"].get<std::int64_t>() >= std::stoll(step[1]);
                if (reached) {
                    say("status " + s->dump());
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) return say("timeout " + s->dump()), 4;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else if (name == "sleep" && step.size() == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(step[1])));
        } else {
            return 5;
        }
    }
    return 0;
}
