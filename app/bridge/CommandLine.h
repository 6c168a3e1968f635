#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave {

struct CommandLine {
    std::optional<std::filesystem::path> wifiEnvironment;  // --wifi-environment FILE
    std::uint16_t port = 7099;                              // --port N
    std::uint16_t relayPort = 7098;                         // --relay-port N
    bool help = false;
    bool version = false;
};

struct CommandLineResult {
    std::optional<CommandLine> options;
    std::string error;  // set when options is empty
};

CommandLineResult parseCommandLine(const std::vector<std::string>& args);
std::string usageText();

}  // namespace ferrowave
