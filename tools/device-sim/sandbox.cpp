// Device paths under "/var/mobile/Media/svip" mapped into the phone's host
// folder. Names are checked lexically ("..", empty elements), then the
// deepest existing ancestor is resolved so that a link inside the sandbox
// cannot lead out of it.
#include "sim.hpp"

namespace orx::sim {

Sandbox::Sandbox(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    for (const char* sub : {"lua", "res", "logs"}) fs::create_directories(root_ / sub, ec);
    canonicalRoot_ = fs::weakly_canonical(root_, ec);
}

Status Sandbox::checkInside(const fs::path& host) const {
    // Links are resolved on the part of the path that exists.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(host, ec);
    if (ec) return fail("路径无法访问");
    auto rel = real.lexically_relative(canonicalRoot_);
    if (rel.empty() || *rel.begin() == "..") return fail("路径不在设备目录内");
    return {};
}

Result<fs::path> Sandbox::resolve(std::string_view devicePath) const {
    std::string_view p = devicePath;
    if (p.empty() || p.find('\0') != std::string_view::npos) return fail("路径不能为空");
    if (!p.starts_with(kHome) || (p.size() > kHome.size() && p[kHome.size()] != '/'))
        return fail("路径不在设备目录内: " + std::string(devicePath));
    std::string_view rest = p.substr(kHome.size());
    fs::path host = root_;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part == "..") return fail("路径不能包含 ..");
        if (!part.empty() && part != ".") host /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (auto ok = checkInside(host); !ok) return fail(ok.error().message);
    return host;
}

Result<fs::path> Sandbox::resolveUnder(const fs::path& folder, std::string_view relative) const {
    if (relative.empty() || relative.starts_with('/') || relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
        return fail("文件名无效");
    fs::path host = folder;
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return fail("文件名无效");
        host /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (rest.empty()) return fail("文件名无效");
    }
    if (auto ok = checkInside(host); !ok) return fail(ok.error().message);
    return host;
}

}  // namespace orx::sim
