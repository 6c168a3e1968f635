#include "shared/sensor-support/RunMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ferrowave::sensor {

namespace {
struct flock wholeFile(short type) {
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = 0;
    f.l_len = 0;  // to the end, however the file grows
    f.l_pid = 0;  // required of open-file-description locks
    return f;
}
}  // namespace

bool markRunUnderway(int lockDescriptor) {
    struct flock f = wholeFile(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(lockDescriptor, F_OFD_SETLK, &f);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool runUnderway(const std::filesystem::path& agentFolder) {
    const std::filesystem::path file = agentFolder / kRunLockFileName;
    // Read-only and non-blocking: asking about a lock needs no write access, and a FIFO put in
    // the file's place must not hold the caller up.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool underway = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        struct flock f = wholeFile(F_WRLCK);
        underway = ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
    }
    // Closing drops this process's own record locks on the file; it holds none there.
    ::close(fd);
    return underway;
}

}  // namespace ferrowave::sensor
