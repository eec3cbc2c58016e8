// The confinement of shells and commands: a private mount namespace (a user
// namespace too when not run as root) whose root is a small tmpfs holding the
// system's program folders read-only and the phone's sandbox, writable, at
// "/var/mobile/Media/svip". Everything is computed before fork; enter() only
// makes system calls.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim.hpp"

namespace orx::sim {

Result<std::shared_ptr<Confinement>> Confinement::prepare() {
    std::shared_ptr<Confinement> c(new Confinement());
    // mkdtemp replaces the six X's in place, leaving the unique folder name in tmpl.
    char tmpl[] = "/tmp/orx-device-sim-root.XXXXXX";
    if (!::mkdtemp(tmpl)) return fail(std::string("mkdtemp: ") + std::strerror(errno));
    c->root_ = tmpl;
    c->isRoot_ = ::geteuid() == 0;
    // Maps id 0 inside a new user namespace to the caller's effective uid and gid, one id each.
    // enter uses the maps only when not running as root.
    c->uidMap_ = "0 " + std::to_string(::geteuid()) + " 1\n";
    c->gidMap_ = "0 " + std::to_string(::getegid()) + " 1\n";
    for (const char* top : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        fs::path host = fs::path("/") / top;
        std::error_code ec;
        auto st = fs::symlink_status(host, ec);
        if (ec || !fs::exists(st)) continue;
        // A top-level entry that is a symbolic link is recreated with the same target, so a
        // relative target such as usr/bin resolves inside the new root. A directory is created and
        // bind-mounted instead.
        if (fs::is_symlink(st)) c->links_.push_back({c->root_ + "/" + top, fs::read_symlink(host, ec).string()});
        else if (fs::is_directory(st)) {
            c->dirs_.push_back(c->root_ + "/" + top);
            c->binds_.push_back({host.string(), c->root_ + "/" + top});
        }
    }
    // Parents are listed before children because enter creates them with plain mkdir, which does
    // not make missing parents.
    for (const char* d : {"/etc", "/dev", "/tmp", "/var", "/var/mobile", "/var/mobile/Media", "/var/mobile/Media/svip"})
        c->dirs_.push_back(c->root_ + d);
    // The dynamic loader needs its cache; names of users make "id" and "ls -l" readable.
    for (const char* f : {"/etc/ld.so.cache", "/etc/passwd", "/etc/group"})
        if (fs::exists(f)) c->fileBinds_.push_back({f, c->root_ + f});
    // Only files present at this point are bound. enter creates an empty file at each destination
    // first, because a file bind needs an existing file to mount over.
    for (const char* f : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"})
        if (fs::exists(f)) c->fileBinds_.push_back({f, c->root_ + f});
    c->home_ = c->root_ + std::string(Sandbox::kHome);
    c->tmp_ = c->root_ + "/tmp";
    return c;
}

Confinement::~Confinement() {
    // rmdir removes only an empty folder. The mounts and folders that enter makes belong to the
    // mount namespace of the process that called it.
    if (!root_.empty()) ::rmdir(root_.c_str());
}

namespace {

// Returns 0 on success, or the errno of the failed open or write.
int writeFile(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = ::write(fd, text, std::strlen(text));
    int err = n < 0 ? errno : 0;
    ::close(fd);
    return err;
}

int bindReadOnly(const char* from, const char* to, bool mustBeReadOnly) {
    if (::mount(from, to, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    // A failed read-only remount counts as an error only when mustBeReadOnly is set; otherwise the
    // bind is kept as it is.
    if (::mount(nullptr, to, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID, nullptr) != 0 && mustBeReadOnly) return errno;
    return 0;
}

}  // namespace

int Confinement::enter(const char* sandbox) const {
    if (isRoot_) {
        if (::unshare(CLONE_NEWNS) != 0) return errno;
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
        // An unprivileged process must deny setgroups before it can write gid_map.
        if (int e = writeFile("/proc/self/setgroups", "deny\n")) return e;
        if (int e = writeFile("/proc/self/uid_map", uidMap_.c_str())) return e;
        if (int e = writeFile("/proc/self/gid_map", gidMap_.c_str())) return e;
    }
    // Making every mount private keeps the mounts that follow from reaching the original
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) return errno;
    for (auto& d : dirs_)
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    ::chmod(tmp_.c_str(), 01777);
    for (auto& [link, target] : links_)
        if (::symlink(target.c_str(), link.c_str()) != 0) return errno;
    for (auto& [from, to] : binds_)
        if (int e = bindReadOnly(from.c_str(), to.c_str(), isRoot_)) return e;
    for (auto& [from, to] : fileBinds_) {
        int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        if (int e = bindReadOnly(from.c_str(), to.c_str(), false)) return e;
    }
    // The sandbox is bound writable. It must be mounted before the chroot, after which its host
    // path is out of reach.
    if (::mount(sandbox, home_.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    if (::chdir(root_.c_str()) != 0) return errno;
    // chroot(".") after chdir(root_) leaves the working folder inside the new root, and the last
    // chdir moves into the sandbox.
    if (::chroot(".") != 0) return errno;
    if (::chdir(std::string_view(Sandbox::kHome).data()) != 0) return errno;
    return 0;
}

}  // namespace orx::sim
