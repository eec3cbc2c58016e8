/*
 * Decides whether the relay credentials still need first-run setup, and saves a new pair.
 * SaveTURNCredentials checks the pair and merges it into the configuration file on disk. It
 * replaces that file through a temporary file in the same folder, and swaps the in-memory Config
 * only after the rename succeeds.
 */
#include "api/turn_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "api/config.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orx::api {
namespace bj = boost::json;

bool NeedsTURNSetup() {
    const Config& c = config();
    // Blank-after-trim values or the exact factory pair both count as unset.
    if (text::trimSpace(c.TurnUsername).empty() || text::trimSpace(c.TurnPassword).empty()) return true;
    return c.TurnUsername == kFactoryTurnUser && c.TurnPassword == kFactoryTurnPassword;
}

namespace {

std::string sysError(const char* op, const std::string& path) {
    return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// Loops over partial writes and retries a write that EINTR interrupted.
Status writeAll(int fd, const std::string& data, const std::string& path) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("write", path));
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

Status SaveTURNCredentials(const std::string& configPath, std::string_view username, std::string_view password) {
    std::string name(text::trimSpace(username));
    // The factory check compares the trimmed username with the untrimmed password.
    if (name == kFactoryTurnUser && password == kFactoryTurnPassword) return fail("请更换原有默认 TURN 账号密码");
    // The username must be 1 to 128 bytes after trimming; the password must be 8 to 256 bytes and
    // not only whitespace.
    if (name.empty() || name.size() > 128 || password.size() < 8 || password.size() > 256 ||
        text::trimSpace(password).empty())
        return fail("TURN 用户名不能为空且最多 128 字节，密码须为 8–256 字节且不能全为空格");

    Config next = config();
    next.TurnUsername = name;
    next.TurnPassword = std::string(password);

    // Starts from the in-memory config with the new pair applied, so keys missing from the file
    // still get written.
    bj::object table = configToJson(next);

    std::ifstream in(configPath, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return fail(sysError("read", configPath));
        // A file that does not parse, or holds something other than an object, stops the save and
        // leaves the file untouched.
        auto doc = json::parseDocument(ss.str());
        if (doc && !doc->is_object())
            doc = fail("json: cannot unmarshal " + std::string(json::kindName(*doc)) +
                       " into a configuration object");
        if (!doc) return fail("配置文件损坏，未覆盖原文件: " + doc.error().message);
        // Keys of the file win and unknown keys stay; keys compare exactly.
        for (const auto& kv : doc->get_object()) table[kv.key()] = kv.value();
    } else if (errno != ENOENT) {
        // A missing file is not an error, and the table alone is written; any other open failure
        // stops the save.
        return fail(sysError("open", configPath));
    }
    table["turnUsername"] = name;
    table["turnPassword"] = std::string(password);
    // The pair is set again after the merge because the file's old values would otherwise have
    // overwritten it.
    std::string bytes = json::write(table, {.sortKeys = true, .indent = 2}) + "\n";

    std::filesystem::path target(configPath);
    std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    // The temporary file sits in the target's folder so that rename stays within one file system
    // and replaces the file in a single step.
    std::string tmp = dir + "/.orx-config-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail(sysError("open", dir + "/.orx-config-*"));
    // Unlinks the temporary path on every return; after a successful rename that name no longer
    // exists, and the unlink fails without effect.
    struct Cleanup {
        std::string path;
        ~Cleanup() { ::unlink(path.c_str()); }  // nothing is left after a successful rename
    } cleanup{tmp};
    ::fchmod(fd, 0600);
    if (auto s = writeAll(fd, bytes, tmp); !s) {
        ::close(fd);
        return s;
    }
    if (::fsync(fd) != 0) {
        auto e = sysError("sync", tmp);
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) != 0) return fail(sysError("close", tmp));
    if (::rename(tmp.c_str(), configPath.c_str()) != 0)
        return fail("rename " + tmp + " " + configPath + ": " + std::strerror(errno));
    // Reached only after the new file is in place, so any earlier failure leaves the in-memory
    // config unchanged.
    config() = std::move(next);
    return {};
}

}  // namespace orx::api
