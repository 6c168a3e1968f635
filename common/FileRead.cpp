#include "common/FileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Descriptor.h"

namespace ferrowave {

namespace {

FileIdentity identityFrom(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::string limitText(std::size_t bytes) {
    constexpr std::size_t MiB = 1024 * 1024;
    if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

FileRead failed(FileReadFault fault, std::string message, std::optional<FileIdentity> identity = std::nullopt) {
    FileRead r;
    r.fault = fault;
    r.message = std::move(message);
    r.identity = identity;
    return r;
}

FileRead failedWithErrno(int err, std::optional<FileIdentity> identity = std::nullopt) {
    const bool missing = err == ENOENT || err == ENOTDIR;
    return failed(missing ? FileReadFault::missing : FileReadFault::unreadable,
                  std::string("cannot be read: ") + std::strerror(err), identity);
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return identityFrom(st);
}

FileRead readRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
    // A look before opening spares a device the side effects of an open; the look after opening
    // is the one that counts, since the name may have been replaced in between.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return failedWithErrno(errno);
    if (!S_ISREG(st.st_mode)) return failed(FileReadFault::notRegular, "is not a regular file", identityFrom(st));

    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    int raw;
    do {
        raw = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return failedWithErrno(errno, identityFrom(st));
    Descriptor fd(raw);
    if (::fstat(fd.get(), &st) != 0) return failedWithErrno(errno);
    const FileIdentity identity = identityFrom(st);
    if (!S_ISREG(st.st_mode)) return failed(FileReadFault::notRegular, "is not a regular file", identity);
    const std::string tooLarge = "is larger than " + limitText(maxBytes);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        return failed(FileReadFault::tooLarge, tooLarge, identity);
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    // The size is only a hint: the file may grow while it is read, and files under /proc report
    // none at all. The limit is kept on the bytes actually read.
    std::string contents;
    contents.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char chunk[64 * 1024];
    for (;;) {
        const std::size_t room = maxBytes - contents.size() + 1;  // one more byte tells "too large"
        ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failedWithErrno(errno, identity);
        if (n == 0) break;
        contents.append(chunk, static_cast<std::size_t>(n));
        if (contents.size() > maxBytes) return failed(FileReadFault::tooLarge, tooLarge, identity);
    }
    FileRead r;
    r.contents = std::move(contents);
    r.identity = identity;
    return r;
}

}  // namespace ferrowave
