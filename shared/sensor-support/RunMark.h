#pragma once
// Whether an agent run is under way, as another process can tell without ever taking the run
// lock. The run lock itself is an flock, which no other process can look at without trying to
// take it - and a try, however short, can make a run that starts at that moment give up as "in
// progress". So a run also holds an open-file-description write lock over the whole of "run.lock",
// which F_OFD_GETLK reports to anyone without placing a lock of its own. On Linux flock and
// record locks do not meet, so the mark changes nothing about how runs keep apart.
#include <filesystem>

namespace ferrowave::sensor {

inline constexpr const char* kRunLockFileName = "run.lock";

// The agent, on its locked "run.lock" descriptor (open for writing): false when the mark could
// not be placed, in which case the run goes on unmarked.
bool markRunUnderway(int lockDescriptor);

// Anyone: true while a process holds the mark on "run.lock" in `agentFolder`. Never creates,
// locks or changes the file; a missing or foreign file (not a regular file) means no run.
bool runUnderway(const std::filesystem::path& agentFolder);

}  // namespace ferrowave::sensor
