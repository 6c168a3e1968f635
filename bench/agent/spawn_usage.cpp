// Runs a command and prints its peak resident memory and CPU time as one JSON line on standard
// error. A program of its own, so that the child's peak is not the copy of a large parent (a
// Python interpreter) that it was forked from before exec.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: spawn_usage PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        ::execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return 2;
    const double cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    const double userMs = usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0;
    std::fprintf(stderr, "{\"maxRssKb\": %ld, \"cpuMs\": %.3f, \"userMs\": %.3f, \"minorFaults\": %ld}\n",
                 usage.ru_maxrss, cpuMs, userMs, usage.ru_minflt);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
