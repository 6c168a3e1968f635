#pragma once
// Reading a whole file that the program does not control (a settings file, a radio environment,
// a resource): only a regular file is read, never beyond a size limit, and a FIFO, device or
// folder standing in its place is refused at once instead of blocking the caller. Hold no lock
// across a call: the file may sit on a slow disk.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ferrowave {

enum class FileReadFault {
    none,
    missing,     // no such file (or a path through something that is not a folder)
    notRegular,  // a FIFO, socket, device or folder
    tooLarge,    // more bytes than the caller's limit; nothing beyond the limit was read
    unreadable,  // any other failure to open or read (permissions, I/O error)
};

// Who a file was when it was looked at. A write, a truncation, a rename over it and a change of
// owner or mode all change at least the status-change time, which no caller can set back.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;  // st_mtim since 1970
    std::int64_t changedNs = 0;   // st_ctim since 1970
    bool operator==(const FileIdentity&) const = default;
};

struct FileRead {
    std::optional<std::string> contents;  // the whole file, when it could be read
    FileReadFault fault = FileReadFault::none;
    // Why it could not be read, written to follow the file's name: "is not a regular file".
    std::string message;
    // The opened file's status, taken before its bytes were read; nothing when it could not be
    // found.
    std::optional<FileIdentity> identity;
};

// Reads `file` (following symbolic links) when it is a regular file of at most `maxBytes`.
FileRead readRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

// The identity of what `file` names now (following symbolic links); nothing when it cannot be
// found.
std::optional<FileIdentity> identityOf(const std::filesystem::path& file);

}  // namespace ferrowave
