// Runs a test body in a fork child: for process-wide state (the global worker pool) and for bodies
// that must run under an address-space limit, so that an oversized allocation fails there instead of
// passing lazily on a machine with much memory. The child's fd 2 is captured; an alarm ends a hang.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace morvex::testing {

struct ChildResult {
    bool exited_ok = false;  // exit status 0
    std::string report;      // what body() returned (binary-safe)
    std::string err;         // the child's fd 2
};

inline std::string read_fd(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            s.append(buf, static_cast<std::size_t>(r));
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return s;
        }
    }
}

// The process's current virtual size in bytes, from /proc/self/statm.
inline std::size_t current_vm_bytes() {
    std::ifstream f("/proc/self/statm");
    std::size_t pages = 0;
    f >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// body() runs in the child and returns its report; an exception becomes the report "exception: ..."
// and a non-zero exit. extra_as_bytes > 0 caps the child's address space at its size plus that much.
// The report and fd 2 are read concurrently through one poll-free order: the report pipe is read
// first, so a body must not write more than a pipe buffer (64 KiB) to fd 2.
inline ChildResult run_in_child(const std::function<std::string()>& body, unsigned timeout_s = 60,
                                std::size_t extra_as_bytes = 0) {
    ChildResult res;
    int rep[2], err[2];
    if (::pipe(rep) != 0) return res;
    if (::pipe(err) != 0) {
        ::close(rep[0]);
        ::close(rep[1]);
        return res;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(rep[0]);
        ::close(err[0]);
        ::dup2(err[1], 2);
        ::close(err[1]);
        ::alarm(timeout_s);
        if (extra_as_bytes > 0) {
            const rlimit lim{current_vm_bytes() + extra_as_bytes, current_vm_bytes() + extra_as_bytes};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        std::string out;
        int code = 0;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
            code = 1;
        }
        for (std::size_t off = 0; off < out.size();) {
            const ssize_t w = ::write(rep[1], out.data() + off, out.size() - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::_exit(code);
    }
    ::close(rep[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(rep[0]);
        ::close(err[0]);
        return res;
    }
    res.report = read_fd(rep[0]);
    res.err = read_fd(err[0]);
    ::close(rep[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status)) res.report += " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    return res;
}

}  // namespace morvex::testing
