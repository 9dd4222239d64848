/*
 * Prepares the process for the lab by moving it into a network namespace of its own and bringing
 * loopback up there. When a plain unshare is not possible, a user namespace is made as well. It
 * also raises the open-file limit for a given node count. Each step returns an empty string on
 * success, or a message built from errno.
 */
#include "net/network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palaver::lab {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string writeProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return systemError(std::string("open ") + path);
    ssize_t n = ::write(fd, text.data(), text.size());
    // A short write counts as a failure, just as -1 does.
    std::string reason = n == static_cast<ssize_t>(text.size()) ? "" : systemError(std::string("write ") + path);
    ::close(fd);
    return reason;
}

std::string bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket");
    ifreq request{};
    // request is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string reason;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        reason = systemError("reading the flags of lo");
    } else {
        // The flags are read first and ORed, so lo keeps any flags it already had.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) reason = systemError("bringing lo up");
    }
    ::close(fd);
    return reason;
}

}  // namespace

std::string enterPrivateNetwork() {
    std::string reason;
    bool entered = false;
    // A plain unshare is tried only as root; if it fails, its reason is kept and joined to the
    // fallback's reason should that fail too.
    if (::geteuid() == 0) {
        entered = ::unshare(CLONE_NEWNET) == 0;
        if (!entered) reason = systemError("unshare(CLONE_NEWNET)");
    }
    if (!entered) {
        // Not root (or root without the right to a namespace): a user
        // namespace of our own, in which this process is root, owns the
        // network namespace.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            std::string more = systemError("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
            return reason.empty() ? more : reason + "; " + more;
        }
        // setgroups must say deny before an unprivileged process may write gid_map. Each map makes
        // id 0 inside stand for the single outer id, so this process is root within the namespace.
        std::string r = writeProcFile("/proc/self/setgroups", "deny");
        if (r.empty()) r = writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        if (r.empty()) r = writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (!r.empty()) return r;
    }
    return bringLoopbackUp();
}

std::string raiseOpenFileLimit(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("getrlimit(RLIMIT_NOFILE)");
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        // Only the soft limit moves. It goes to needed when the hard limit is unbounded, otherwise
        // up to the hard limit, which may still be short. If setrlimit fails, the old value is
        // kept for the check below.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        return "the open-file limit is " + std::to_string(limit.rlim_cur) + " (hard limit " +
               std::to_string(limit.rlim_max) + ") and these nodes need " + std::to_string(needed) +
               ": raise the hard limit (ulimit -Hn as root) or run fewer nodes";
    }
    return "";
}

// For example, 100 nodes need 3*100+64 = 364 files.
std::string raiseFileLimitForNodes(std::size_t nodes) { return raiseOpenFileLimit(3 * nodes + 64); }

}  // namespace palaver::lab
