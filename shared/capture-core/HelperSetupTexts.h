#pragma once
// The two setup texts that say recording cannot be set up from the running program. The
// recording window shows them and the status menu recognises them by comparing the setup text
// with these very strings, so both sides take them from here.
namespace ferrowave::HelperSetupTexts {

// The running program is not the installed one, which is the only program the helper serves.
inline constexpr const char* notInstalled = "Run the installed Ferrowave first.";
// The installed helper program is missing.
inline constexpr const char* damaged = "The Ferrowave installation is damaged.";

}  // namespace ferrowave::HelperSetupTexts
