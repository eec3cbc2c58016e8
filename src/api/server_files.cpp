/*
 * Serves the server file manager: GET requests list a folder or download a file, multipart POSTs
 * upload a file, and other POSTs carry a JSON action. The root is the process's working directory,
 * fetched for each request, and every client path goes through resolveBelow before any file is
 * touched. Blocking file system work runs on the worker pool through runOn while the connection
 * coroutine waits. Most answers are status 200 with a JSON body whose "success" flag carries the
 * outcome; downloads and their 404 are the exception.
 */
#include "api/server_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/params_view.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "http/content.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/workers.hpp"

namespace orx::api {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using http::status;

namespace {

// The texts put in the "message" field of failure answers.
constexpr std::string_view kNoWorkingDir = "无法获取服务器运行目录";
constexpr std::string_view kFormParse = "表单解析失败";
constexpr std::string_view kNoFilePart = "获取上传文件失败";
constexpr std::string_view kParentFailed = "创建父级目录失败";
constexpr std::string_view kCreateLocal = "创建本地文件失败";
constexpr std::string_view kWriteData = "写入文件数据失败";
constexpr std::string_view kBadRequest = "请求参数解析失败";
constexpr std::string_view kCreateFolder = "创建文件夹失败";
constexpr std::string_view kCreateFile = "创建文件失败";
constexpr std::string_view kReadFailed = "读取文件失败";
constexpr std::string_view kWriteFailed = "写入文件失败";
constexpr std::string_view kDeleteFailed = "删除失败";
constexpr std::string_view kRenameFailed = "重命名失败";
constexpr std::string_view kUnknownAction = "未知的操作类型";
constexpr std::string_view kListFailed = "目录不存在或权限不足";
constexpr std::string_view kRootRefused = "不能操作根目录";

// The 8 MiB (8 × 2^20 = 8388608 bytes) limit given to readForm for each form field.
constexpr std::uint64_t kFieldBytes = 8ull << 20;

bj::object failure(std::string_view message) {
    bj::object o;
    o["message"] = message;
    o["success"] = false;
    return o;
}

bj::object ok() {
    bj::object o;
    o["success"] = true;
    return o;
}

// The status is always 200, so callers must read "success". The body is sorted JSON sent as
// text/plain.
http::Reply answer(const http::Request& req, const bj::object& body) {
    auto res = http::makeResponse(req, status::ok);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = json::write(body, {.sortKeys = true}) + "\n";
    res.prepare_payload();
    return std::move(res);
}

std::optional<std::string> workingDir() {
    std::error_code ec;
    auto p = stdfs::current_path(ec);
    if (ec) return std::nullopt;
    return p.string();
}


// Loops until every byte is written, because write may accept only part of a buffer. An EINTR is
// retried, and a return of 0 counts as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// After create_directories the parent is checked with stat, so the function succeeds only when a
// directory really stands there.
bool makeParent(const std::string& path) {
    std::error_code ec;
    stdfs::path parent = stdfs::path(path).parent_path();
    stdfs::create_directories(parent, ec);
    if (ec) return false;
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The uploaded file written straight to its target as it streams in.
class TargetFile final : public http::FileSink {
public:
    // close() sets fd_ to -1, so a descriptor closed there is not closed again here.
    ~TargetFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // Runs on the worker pool; failures are remembered and reported after
    // the form was read to its end.
    void open(const std::string& path) {
        // Set even when opening fails, so finish reports this error instead of looking for a
        // spool.
        opened = true;
        if (!makeParent(path)) {
            error = kParentFailed;
            return;
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) error = kCreateLocal;
    }
    // Always returns true, so the form is read to its end. After the first write error the
    // remaining bytes are dropped, and error keeps the first message.
    bool write(std::string_view bytes) override {
        if (fd_ >= 0 && error.empty() && !writeAll(fd_, bytes)) error = kWriteData;
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool opened = false;
    // Points at one of the message constants above, which live for the whole program; empty means
    // no failure.
    std::string_view error;

private:
    int fd_ = -1;
};

// Copies a spooled part onto the target: the message of the failure, or
// empty.
std::string_view copySpool(http::SpoolFile& spool, const std::string& path) {
    // The target is created or truncated before any byte is copied, so a failed copy leaves a
    // partial or empty file.
    if (!makeParent(path)) return kParentFailed;
    int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return kCreateLocal;
    // A spool that failed while receiving the part gives the write-data message without copying
    // anything.
    bool good = !spool.failed();
    off_t offset = 0;
    while (good && static_cast<std::uint64_t>(offset) < spool.size()) {
        // sendfile advances offset itself. Each call moves at most 2^30 bytes, for example two
        // calls for a 1.5 GiB part.
        ssize_t n = ::sendfile(out, spool.fd(), &offset, std::min<std::uint64_t>(spool.size() - offset, 1 << 30));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 before the whole size is copied stops the loop as a failure, so it cannot
        // spin.
        if (n <= 0) good = false;
    }
    ::close(out);
    return good ? std::string_view() : kWriteData;
}

// Uses the server's local time zone. The 19-character "YYYY-MM-DD HH:MM:SS" fits in the 32-byte
// buffer.
std::string localTime(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Names are collected first and sorted bytewise, then each one is stat'ed relative to the open
// directory. The reply lists name, type, size and local modification time.
bj::object listFolder(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return failure(kListFailed);
    std::vector<std::string> names;
    bool failed = false;
    for (;;) {
        // errno is reset before each readdir because a null result means either the end of the
        // directory or an error, and only errno tells them apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            failed = errno != 0;
            break;
        }
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int dfd = ::dirfd(d);
    std::sort(names.begin(), names.end());
    bj::array files;
    for (const auto& n : names) {
        struct stat st;
        // Symbolic links are not followed, so a link shows its own size and counts as "file". An
        // entry that vanished after readdir is left out.
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bj::object item;
        item["name"] = n;
        item["type"] = S_ISDIR(st.st_mode) ? "folder" : "file";
        item["size"] = static_cast<std::int64_t>(st.st_size);
        item["modifiedTime"] = localTime(st.st_mtim.tv_sec);
        files.push_back(std::move(item));
    }
    ::closedir(d);
    // A read error during listing discards the partial list and answers with the failure message.
    if (failed) return failure(kListFailed);
    bj::object o;
    o["files"] = std::move(files);
    o["success"] = true;
    return o;
}

// The body's first JSON value must be an object. Each of the six text fields is read through
// Fields, and if any read fails the whole request is rejected before any file is touched.
bj::object runAction(const std::string& root, const std::string& body) {
    auto doc = json::parseFirstValue(body);
    if (!doc || !doc->is_object()) return failure(kBadRequest);
    auto fields = json::Fields::of(*doc, "serverFileRequest");
    if (!fields) return failure(kBadRequest);
    std::string action, type, path, oldPath, newPath, content;
    for (auto [key, out] : {std::pair{"action", &action}, {"type", &type}, {"path", &path}, {"oldPath", &oldPath},
                            {"newPath", &newPath}, {"content", &content}}) {
        if (!fields->text(key, *out)) return failure(kBadRequest);
    }
    std::error_code ec;
    // "create" with type "file" truncates a file that already exists, while "folder" succeeds when
    // the directory is already there.
    if (action == "create") {
        auto target = resolveBelow(root, path);
        if (type == "folder") {
            stdfs::create_directories(target.path, ec);
            struct stat st;
            if (ec || ::stat(target.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure(kCreateFolder);
        } else if (type == "file") {
            int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return failure(kCreateFile);
            ::close(fd);
        }
        return ok();
    }
    if (action == "read") {
        auto target = resolveBelow(root, path);
        // O_NONBLOCK keeps the open from waiting on a FIFO. The whole file is read into memory in
        // 64 KiB chunks.
        int fd = ::open(target.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return failure(kReadFailed);
        std::string data;
        char buf[64 << 10];
        bool good = true;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) good = false;
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (!good) return failure(kReadFailed);
        bj::object o;
        // Invalid bytes become U+FFFD, so the reply is always a valid JSON string even for binary
        // files.
        o["content"] = validUtf8(data);
        o["success"] = true;
        return o;
    }
    if (action == "write") {
        auto target = resolveBelow(root, path);
        if (target.isRoot) return failure(kRootRefused);
        if (!makeParent(target.path)) return failure(kParentFailed);
        int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return failure(kWriteFailed);
        bool good = writeAll(fd, content);
        // A failing close also counts as a write failure, since some write errors are only
        // reported when the file is closed.
        if (::close(fd) != 0) good = false;
        return good ? ok() : failure(kWriteFailed);
    }
    if (action == "delete") {
        auto target = resolveBelow(root, path);
        if (target.isRoot) return failure(kRootRefused);
        // Removes recursively, so deleting a folder removes everything under it.
        stdfs::remove_all(target.path, ec);
        return ec ? failure(kDeleteFailed) : ok();
    }
    if (action == "rename") {
        auto from = resolveBelow(root, oldPath), to = resolveBelow(root, newPath);
        if (from.isRoot || to.isRoot) return failure(kRootRefused);
        // rename(2) replaces an existing file at the target, and both ends are resolved below the
        // root.
        return ::rename(from.path.c_str(), to.path.c_str()) == 0 ? ok() : failure(kRenameFailed);
    }
    return failure(kUnknownAction);
}

// The target of an upload, from the query first and the form after it.
std::optional<std::string> knownValue(const std::string& rawQuery, const http::Form& form, const std::string& name) {
    // A non-empty query value wins over the form field with the same name.
    auto q = http::queryValues(rawQuery, name);
    if (!q.empty()) return q.front();
    return form.first(name);
}

// relativePath is resolved below the already resolved folder, so its ".." stops at that folder.
// For example, path "docs" with relativePath "../x.txt" gives root/docs/x.txt.
std::string uploadTarget(const std::string& root, const std::string& rawQuery, const http::Form& form) {
    auto folder = resolveBelow(root, knownValue(rawQuery, form, "path").value_or(""));
    return resolveBelow(folder.path, knownValue(rawQuery, form, "relativePath").value_or("")).path;
}

// Only the first part named "file" is stored. Its bytes go either straight to the target (direct)
// or to a spool file copied later, and finish decides the answer once the whole form is read.
asio::awaitable<http::Reply> upload(http::Exchange& ex, std::string root) {
    TargetFile direct;
    std::unique_ptr<http::SpoolFile> spool;
    bool found = false;
    http::Form form;
    // The target is known when the part begins if both names came before it
    // (or in the query, which wins anyway): then the bytes go straight to
    // it. Otherwise they wait in an unnamed spool file.
    http::SinkChooser choose = [&](const http::PartHeader& h, const http::Form& soFar) -> http::FileSink* {
        // Parts with another name, and any second "file" part, get no sink.
        if (h.name != "file" || found) return nullptr;
        found = true;
        if (knownValue(ex.rawQuery, soFar, "path") && knownValue(ex.rawQuery, soFar, "relativePath")) {
            direct.open(uploadTarget(root, ex.rawQuery, soFar));
            return &direct;
        }
        spool = http::SpoolFile::create(stdfs::temp_directory_path().string());
        return spool.get();
    };
    // A parse error is only acted on in finish, so that direct is closed on every path.
    http::FormError err = co_await http::readForm(ex, {.maxBody = 0, .maxFieldBytes = kFieldBytes}, form, choose);
    // The checks run in order: form error, no file part, then the direct target's result, and only
    // after those the copy from the spool.
    auto finish = [&]() -> bj::object {
        direct.close();
        if (err != http::FormError::None) return failure(kFormParse);
        if (!found) return failure(kNoFilePart);
        if (direct.opened) return direct.error.empty() ? ok() : failure(direct.error);
        // found is set but no spool exists, meaning the spool could not be created.
        if (!spool) return failure(kFormParse);
        auto problem = copySpool(*spool, uploadTarget(root, ex.rawQuery, form));
        spool.reset();
        return problem.empty() ? ok() : failure(problem);
    };
    // finish touches files, so it runs on the worker pool while this coroutine waits for its
    // result.
    bj::object result = co_await runOn(workerPool().get_executor(), finish);
    co_return answer(ex.req, result);
}

http::Reply notFound(const http::Request& req) {
    auto res = http::makeResponse(req, status::not_found);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    res.prepare_payload();
    return std::move(res);
}

// Content-Disposition with the name in double quotes; a backslash or quote
// is escaped and control characters become "_", so no name can end the
// header early or add one.
std::string quotedAttachment(std::string_view name) {
    // For example, a"b becomes attachment; filename="a\"b", and a newline in the name becomes _.
    std::string out = "attachment; filename=\"";
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += '_';
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// A missing file, a file that cannot be opened or anything other than a regular file (a directory,
// for example) answers 404. Otherwise serveContent builds the reply from the descriptor, size and
// modification time.
http::Reply download(const http::Request& req, const std::string& path, std::shared_ptr<http::FileSend>* sendfile) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return notFound(req);
    // The deleter closes the descriptor on every return from here on, including the
    // non-regular-file 404.
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(req);
    http::Content c;
    c.name = stdfs::path(path).filename().string();
    c.modUnix = st.st_mtim.tv_sec;
    c.size = static_cast<std::uint64_t>(st.st_size);
    c.headers = {{"Cache-Control", "no-store"},
                 {"Content-Disposition", quotedAttachment(c.name)},
                 {"Content-Type", "application/octet-stream"}};
    c.fd = *file;
    return http::serveContent(req, c, sendfile);
}

}  // namespace

// Resolution is purely lexical: "." and empty elements are skipped, and ".." drops the last
// element kept. With root "/srv", "a/../../b/./c" gives "/srv/b/c", because the second ".." has
// nothing left to drop. "", "/" and ".." give the root with isRoot true.
ResolvedPath resolveBelow(const std::string& root, std::string_view text) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= text.size()) {
        size_t slash = text.find('/', i);
        if (slash == std::string_view::npos) slash = text.size();
        auto elem = text.substr(i, slash - i);
        // ".." with nothing kept is ignored, so the result can never leave the root.
        if (elem == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!elem.empty() && elem != ".") {
            parts.push_back(elem);
        }
        i = slash + 1;
    }
    // isRoot depends only on whether any element remained, not on the resulting text.
    ResolvedPath r{root, parts.empty()};
    for (auto p : parts) {
        if (r.path.empty() || r.path.back() != '/') r.path += '/';
        r.path += p;
    }
    return r;
}

// Accepts only the shortest encodings of code points up to U+10FFFF, excluding the surrogate
// range. Each rejected lead byte becomes one U+FFFD, and the scan resumes at the next byte. For
// example, "\xC3\xA9" is kept, while a lone "\xC3" or any byte from 0x80 to 0xC1 is replaced.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF) {
            unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            // The allowed second byte depends on the lead byte: after E0 it must be A0–BF (no
            // overlong forms), after ED it must be 80–9F (no surrogates), and otherwise any
            // continuation byte is accepted.
            bool second = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
            len = second && cont(i + 2) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool second = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
            len = second && cont(i + 2) && cont(i + 3) ? 4 : 0;
        }
        // Only the lead byte is consumed, so the following bytes are checked again as possible
        // starts.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Every route runs on the current working directory at request time. A failure to read it answers
// with kNoWorkingDir before the method is looked at.
http::Handler ServerFilesHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        auto getRoot = [] { return workingDir(); };
        auto root = co_await runOn(workerPool().get_executor(), getRoot);
        if (!root) co_return answer(ex.req, failure(kNoWorkingDir));
        if (ex.req.method() == http::verb::post) {
            // A multipart Content-Type goes to upload. Any other POST body is taken as a JSON
            // action.
            if (ex.header("Content-Type").starts_with("multipart/form-data")) co_return co_await upload(ex, *root);
            auto body = co_await http::readWholeBody(ex, 0);
            if (!body) co_return answer(ex.req, failure(kBadRequest));
            auto work = [r = *root, b = std::move(*body)] { return runAction(r, b); };
            bj::object result = co_await runOn(workerPool().get_executor(), work);
            co_return answer(ex.req, result);
        }
        auto target = resolveBelow(*root, http::firstQueryValue(ex.rawQuery, "path"));
        if (http::firstQueryValue(ex.rawQuery, "action") == "download") {
            const http::Request& req = ex.req;
            // Captures req and the sendFile slot by reference. This works because the coroutine
            // waits here until download has returned.
            auto work = [&req, p = target.path, send = &ex.sendFile] { return download(req, p, send); };
            co_return co_await runOn(workerPool().get_executor(), work);
        }
        auto work = [p = target.path] { return listFolder(p); };
        bj::object result = co_await runOn(workerPool().get_executor(), work);
        co_return answer(ex.req, result);
    };
}

}  // namespace orx::api
