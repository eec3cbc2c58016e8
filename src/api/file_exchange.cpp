/*
 * Serves a shared file area: upload into it, list one of its folders and download a file from it.
 * Each client path is first checked by fileRelativePath, then opened with openat2 beneath a handle
 * on the area's root, so "..", absolute names and links that leave the folder fail. All filesystem
 * work runs on the worker pool through runOn, and the network coroutine only writes back the
 * Answer or Reply it receives, as JSON with sorted keys. An upload streams into a randomly named
 * hidden file through UploadSpool. finishUpload renames that file onto the target, and the
 * handler's cleanup removes it on every other path.
 */
#include "api/file_exchange.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/params_view.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "api/share_grants.hpp"
#include "http/content.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "util/json.hpp"
#include "util/workers.hpp"

namespace orx::api {

namespace bj = boost::json;
using http::status;

namespace {

// The texts of the three endpoints.
constexpr std::string_view kMethodNotAllowed = "请求方法不支持";
constexpr std::string_view kNotRelative = "路径必须是 file 目录内的相对路径";
constexpr std::string_view kDotDot = "路径不能包含 ..";
constexpr std::string_view kEmptyName = "文件名不能为空";
constexpr std::string_view kTooLarge = "文件不能超过 512MB";
constexpr std::string_view kNotMultipart = "请使用 multipart/form-data 上传文件";
constexpr std::string_view kNoFilePart = "缺少 file 文件字段";
constexpr std::string_view kBadFilename = "filename 必须是有效的相对文件路径";
constexpr std::string_view kCannotOpenRoot = "无法打开 file 目录";
constexpr std::string_view kCannotMakeFolder = "无法创建目标子目录";
constexpr std::string_view kCannotCreate = "无法创建上传文件";
constexpr std::string_view kCannotWrite = "写入上传文件失败";
constexpr std::string_view kCannotSave = "保存上传文件失败";
constexpr std::string_view kNoFolder = "目录不存在或不可访问";
constexpr std::string_view kNotAFolder = "path 不是可读取的目录";
constexpr std::string_view kNoFile = "文件不存在或不可访问";
constexpr std::string_view kNotRegular = "只能下载普通文件";

// Names with this prefix are the spool files of uploads in progress and are left out of listings.
constexpr std::string_view kUploadPrefix = ".upload-";

// An answer built off the network thread and written by it.
struct Answer {
    status code = status::ok;
    bj::object body;
    // Non-empty only for a 405; fileJSON then sends it as the Allow header.
    std::string allow;
};

// Every error body has the same two keys, message and success.
Answer failure(status code, std::string_view message) {
    Answer a;
    a.code = code;
    a.body["message"] = message;
    a.body["success"] = false;
    return a;
}

http::Reply fileJSON(const http::Request& req, const Answer& a) {
    auto res = http::makeResponse(req, a.code);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    if (!a.allow.empty()) res.set(http::field::allow, a.allow);
    // Sorted keys and a trailing line feed give every reply the same layout.
    res.body() = json::write(a.body, {.sortKeys = true}) + "\n";
    res.prepare_payload();
    return std::move(res);
}

// True when the method is the allowed one; otherwise `out` holds the 405.
bool fileMethod(const http::Request& req, http::verb allowed, http::Reply& out) {
    if (req.method() == allowed) return true;
    Answer a = failure(status::method_not_allowed, kMethodNotAllowed);
    // The Allow header names the one method the endpoint accepts, for example "POST".
    a.allow = std::string(boost::beast::http::to_string(allowed));
    out = fileJSON(req, a);
    return false;
}


// The query's values come before the form's, so the query wins.
std::string formValue(const std::string& rawQuery, const http::Form& form, const std::string& name) {
    // Only the first value from each source is used; if neither has the name, the result is empty
    // text.
    auto v = http::queryValues(rawQuery, name);
    if (!v.empty()) return v.front();
    return form.first(name).value_or(std::string());
}

// Joins the first count elements with '/'. Parts a, b, c with count 2 give "a/b", and count 0 or
// no parts give ".".
std::string joinPath(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string cleanRelative(std::string_view p) {
    // The elements come from http::pathElements and are joined by single slashes, giving "." when
    // there are none.
    auto parts = http::pathElements(p);
    return joinPath(parts, parts.size());
}

// The last element of a file name as a client sent it ("a/b.txt" -> "b.txt").
std::string lastElement(std::string_view name) {
    // Trailing slashes are dropped before the last element is taken: "a/b/" gives "b", "///" gives
    // "/" and empty text gives ".".
    if (name.empty()) return ".";
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return "/";
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// An open descriptor, closed when it goes.
struct Fd {
    // Move-only: a move leaves the source at -1, so only one owner closes the descriptor.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

// openat2 beneath `dirfd`: "..", absolute names and links that leave the
// folder fail with EXDEV, "/proc" magic links with ELOOP.
int openBeneath(int dirfd, const std::string& path, std::uint64_t flags, mode_t mode = 0) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // The kernel refuses a nonzero mode unless O_CREAT or O_TMPFILE is set, so the mode is passed
    // only then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // After at most 16 tries, or on any other error, returns -1 with errno left by the last call.
    for (int attempt = 0; attempt < 16; ++attempt) {
        long r = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (r >= 0) return static_cast<int>(r);
        // EAGAIN: a rename raced with the lookup; the kernel asks to retry.
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
    return -1;
}

// The rooted handle of the area (openFileRoot).
Result<Fd> openFileRoot(const FileExchangeOptions& o) {
    std::error_code ec;
    // An empty folder option means "file" under the current working directory, and the folder is
    // created when missing.
    std::filesystem::path folder = o.folder.empty() ? std::filesystem::current_path(ec) / "file" : std::filesystem::path(o.folder);
    if (ec) return fail(ec.message());
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    // This O_PATH handle serves only as the base for later openat2 lookups; each request opens it
    // afresh.
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    return Fd(fd);
}

// Creates `folder` (a cleaned relative path) and its parents beneath the
// root, one element at a time, and returns a handle on it.
Result<Fd> makeFolders(int root, const std::string& folder) {
    if (folder == ".") {
        int fd = openBeneath(root, ".", O_PATH | O_DIRECTORY);
        if (fd < 0) return fail(std::strerror(errno));
        return Fd(fd);
    }
    auto parts = http::pathElements(folder);
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each step opens the prefix made so far and creates the next element in it: for "a/b" it
        // makes "a" under "." and then "b" under "a".
        Fd parent(openBeneath(root, joinPath(parts, i), O_PATH | O_DIRECTORY));
        if (!parent) return fail(std::strerror(errno));
        // EEXIST is accepted even when the existing entry is a plain file; the final O_DIRECTORY
        // open then fails instead.
        if (::mkdirat(parent.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    }
    int fd = openBeneath(root, folder, O_PATH | O_DIRECTORY);
    if (fd < 0) return fail(std::strerror(errno));
    return Fd(fd);
}

std::string randomUploadName() {
    // Base32: 16 random bytes are 128 bits, which give 25 full five-bit characters plus one more
    // from the last 3 bits padded with zeros.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    std::string out(kUploadPrefix);
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : raw) {
        // Only the lowest bits, as many as the bits counter says, are read, so older bits shifting
        // out of the unsigned do not matter.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;  // 26 characters after the prefix
}

// The uploaded file while it streams in: a hidden ".upload-" file beneath
// the area's root, moved onto the target when the request is complete and
// removed on every other way out.
class UploadSpool final : public http::FileSink {
public:
    explicit UploadSpool(const FileExchangeOptions& o) : options_(o) {}
    ~UploadSpool() override { discard(); }

    // Runs on the worker pool when the file part begins.
    void open(std::string partFilename) {
        // chosen is set first, so later file parts are skipped even when opening fails. Failures
        // are kept in flags for finishUpload to turn into the reply.
        chosen = true;
        filename = std::move(partFilename);
        auto r = openFileRoot(options_);
        if (!r) {
            rootFailed = true;
            return;
        }
        root = std::move(*r);
        // Up to four random names are tried with O_EXCL; only a name clash (EEXIST) leads to
        // another try.
        for (int attempt = 0; attempt < 4 && !file; ++attempt) {
            name = randomUploadName();
            file = Fd(openBeneath(root.fd, name, O_WRONLY | O_CREAT | O_EXCL, 0644));
            if (!file) name.clear();
            if (!file && errno != EEXIST) break;
        }
        if (!file) createFailed = true;
    }

    bool write(std::string_view bytes) override {
        // The size is counted even when no file is open or a write failed, so the limit and the
        // reported size follow the bytes received.
        size += bytes.size();
        // Returns false only when the total passes maxFile. Write errors are recorded in
        // writeFailed, and the rest of the part is still accepted.
        if (size > options_.maxFile) return false;
        while (file && !writeFailed && !bytes.empty()) {
            ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
            // Short writes loop on the remainder, and EINTR retries the same call.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                break;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Closes the file; false when the close reports a write error.
    bool close() {
        if (!file) return false;
        // The descriptor is taken out first, so discard does not close it again.
        int fd = std::exchange(file.fd, -1);
        return ::close(fd) == 0;
    }

    // Moves the file onto `leaf` in `folder`; it is no longer ours then.
    bool moveTo(int folder, const std::string& leaf) {
        // renameat replaces an existing entry named leaf. Clearing name keeps discard from
        // unlinking the moved file.
        if (::renameat(root.fd, name.c_str(), folder, leaf.c_str()) != 0) return false;
        name.clear();
        return true;
    }

    void discard() {
        // Can run any number of times, because name is cleared after the unlink.
        file.reset();
        if (!name.empty() && root) ::unlinkat(root.fd, name.c_str(), 0);
        name.clear();
    }

    bool chosen = false, rootFailed = false, createFailed = false, writeFailed = false;
    std::string filename;  // the part's own file name
    std::uint64_t size = 0;
    // Stays open after open(), so finishUpload creates folders under the same root handle.
    Fd root;

private:
    const FileExchangeOptions& options_;
    Fd file;
    std::string name;
};

Answer finishUpload(const std::string& rawQuery, const http::Form& form, UploadSpool& spool) {
    // The filename field, with the query checked first, wins; without it, the last element of the
    // part's own file name is used.
    std::string sent = formValue(rawQuery, form, "filename");
    if (sent.empty()) sent = lastElement(spool.filename);
    auto name = fileRelativePath(sent, false);
    // A name ending in '/' names a folder and is refused, even though cleaning would drop the
    // slash.
    if (!name || sent.ends_with('/')) return failure(status::bad_request, kBadFilename);
    auto folder = fileRelativePath(formValue(rawQuery, form, "path"), true);
    if (!folder) return failure(status::bad_request, folder.error().message);
    // The checks run in this order, so a bad name or path is reported before any server-side
    // failure.
    if (spool.rootFailed) return failure(status::internal_server_error, kCannotOpenRoot);

    // For example, path "docs" and filename "a/b.txt" give target "docs/a/b.txt", parent "docs/a"
    // and leaf "b.txt".
    std::string target = cleanRelative(*folder + "/" + *name);
    size_t slash = target.rfind('/');
    std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    // Folders are created before the spool's own failures are looked at, so they may remain after
    // a failed upload.
    auto dir = makeFolders(spool.root.fd, parent);
    if (!dir) return failure(status::bad_request, kCannotMakeFolder);
    if (spool.createFailed) return failure(status::internal_server_error, kCannotCreate);
    // close runs before writeFailed is read, and its result still counts: a write error reported
    // only at close fails the upload too.
    bool closed = spool.close();
    if (spool.writeFailed || !closed) return failure(status::internal_server_error, kCannotWrite);
    if (!spool.moveTo(dir->fd, leaf)) return failure(status::internal_server_error, kCannotSave);

    Answer a;
    a.body["filename"] = leaf;
    a.body["path"] = target;
    a.body["size"] = spool.size;
    a.body["success"] = true;
    return a;
}

std::string modifiedTime(const struct stat& st) {
    // Whole seconds only: the nanoseconds of st_mtim are dropped.
    return rfc3339Local(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
}

Answer listFolder(const FileExchangeOptions& o, const std::string& rawQuery) {
    // Only the first path value in the query counts, and an empty path lists the root.
    auto rel = fileRelativePath(http::firstQueryValue(rawQuery, "path"), true);
    if (!rel) return failure(status::bad_request, rel.error().message);
    auto root = openFileRoot(o);
    if (!root) return failure(status::internal_server_error, kCannotOpenRoot);
    // O_NONBLOCK: a FIFO must not hold the request.
    Fd folder(openBeneath(root->fd, *rel, O_RDONLY | O_NONBLOCK));
    if (!folder) return failure(status::not_found, kNoFolder);
    // closedir closes the descriptor that fdopendir takes, so fdopendir gets a duplicate and
    // folder.fd stays open for fstatat.
    int forDir = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = forDir < 0 ? nullptr : ::fdopendir(forDir);
    if (!d) {
        if (forDir >= 0) ::close(forDir);
        // A regular file also opens with O_RDONLY; fdopendir refuses it, which gives the 400.
        return failure(status::bad_request, kNotAFolder);
    }
    struct Entry {
        std::string name;
        bool folder;
        struct stat st;
    };
    std::vector<Entry> entries;
    bool readFailed = false;
    for (;;) {
        // errno is cleared before each readdir because a null result can mean either the end or an
        // error; only a set errno is an error.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            readFailed = errno != 0;
            break;
        }
        std::string_view n(e->d_name);
        if (n == "." || n == ".." || n.starts_with(kUploadPrefix)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW describes a link itself, so links never pass the type test below.
        // Entries that vanish in the meantime are skipped.
        if (::fstatat(folder.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, devices, FIFOs
        entries.push_back({std::string(n), S_ISDIR(st.st_mode), st});
    }
    ::closedir(d);
    if (readFailed) return failure(status::bad_request, kNotAFolder);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Folders come first, then names in byte order.
        if (a.folder != b.folder) return a.folder;
        return a.name < b.name;
    });
    bj::array files;
    for (const auto& e : entries) {
        bj::object item;
        item["name"] = e.name;
        item["path"] = *rel == "." ? e.name : *rel + "/" + e.name;
        item["type"] = e.folder ? "folder" : "file";
        item["size"] = static_cast<std::int64_t>(e.st.st_size);
        item["modifiedTime"] = modifiedTime(e.st);
        files.push_back(std::move(item));
    }
    Answer a;
    a.body["files"] = std::move(files);
    // The root is reported as empty text rather than ".".
    a.body["path"] = *rel == "." ? std::string() : *rel;
    a.body["success"] = true;
    return a;
}

// These are the separators of HTTP's token grammar; any of them forces a quoted or encoded file
// name.
bool isTSpecial(unsigned char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos; }

}  // namespace

Result<std::string> fileRelativePath(std::string_view text, bool allowRoot) {
    if (text.empty()) {
        if (allowRoot) return std::string(".");
        return fail(std::string(kNotRelative));
    }
    // Backslash, colon, NUL, CR and LF are refused anywhere, and a leading slash is refused as an
    // absolute path.
    if (text.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos || text.front() == '/')
        return fail(std::string(kNotRelative));
    size_t i = 0;
    // Every slash-separated element is checked, including the last one: "a/../b" and "a/.." fail,
    // while "a/..b" passes.
    while (i <= text.size()) {
        size_t slash = text.find('/', i);
        if (slash == std::string_view::npos) slash = text.size();
        if (text.substr(i, slash - i) == "..") return fail(std::string(kDotDot));
        i = slash + 1;
    }
    std::string clean = cleanRelative(text);
    // A text that cleans to "." names the root, which only folder paths may name.
    if (clean == "." && !allowRoot) return fail(std::string(kEmptyName));
    return clean;
}

std::string attachmentDisposition(std::string_view filename) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "attachment; filename";
    bool needsEncoding = false, token = !filename.empty();
    for (unsigned char c : filename) {
        // Control and non-ASCII bytes, tab excepted, need the encoded filename* form. Space, tab
        // and separators only rule out the plain token.
        if ((c < ' ' || c > '~') && c != '\t') needsEncoding = true;
        if (c <= ' ' || c >= 0x7F || isTSpecial(c)) token = false;
    }
    // For example, "report.pdf" gives filename=report.pdf, and "my file.txt" gives filename="my
    // file.txt". A name with a non-ASCII byte gives filename*=utf-8'' followed by percent escapes.
    if (needsEncoding) {
        out += "*=utf-8''";
        for (unsigned char c : filename) {
            if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }
    out += '=';
    // An empty name is not a token and yields filename="".
    if (token) return out + std::string(filename);
    out += '"';
    for (char c : filename) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

http::Handler FileUploadHandler(FileExchangeOptions options) {
    // The options are shared by every request the handler serves.
    auto o = std::make_shared<const FileExchangeOptions>(std::move(options));
    return [o](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        http::Reply refused;
        if (!fileMethod(ex.req, http::verb::post, refused)) co_return refused;

        // The spool lives in the coroutine frame, so the chooser's pointer to it stays valid
        // through readForm.
        UploadSpool spool(*o);
        http::Form form;
        http::FormLimits limits{.maxBody = o->maxBody, .maxFieldBytes = o->maxFieldBytes};
        // Only the first file part named "file" is kept; others are dropped.
        http::SinkChooser choose = [&spool](const http::PartHeader& h, const http::Form&) -> http::FileSink* {
            if (h.name != "file" || spool.chosen) return nullptr;
            spool.open(h.filename);
            return &spool;
        };
        // readForm streams the chosen file part into the spool and keeps the other fields in form.
        http::FormError err = co_await http::readForm(ex, limits, form, choose);

        Answer answer;
        // Size errors are answered 413, any other form error 400, and a form without a file part
        // 400.
        if (err == http::FormError::TooLarge) {
            answer = failure(status::payload_too_large, kTooLarge);
        } else if (err != http::FormError::None) {
            answer = failure(status::bad_request, kNotMultipart);
        } else if (!spool.chosen) {
            answer = failure(status::bad_request, kNoFilePart);
        } else {
            // rawQuery is copied into the task; spool and form are borrowed, because the coroutine
            // waits for the task.
            auto finish = [&spool, &form, rawQuery = ex.rawQuery] { return finishUpload(rawQuery, form, spool); };
            answer = co_await runOn(workerPool().get_executor(), finish);
        }
        auto cleanup = [&spool] {
            spool.discard();
            spool.root.reset();
        };
        // Runs on every path, after finishUpload: it removes a spool file that was not moved and
        // closes the root handle off the network thread.
        co_await runOn(workerPool().get_executor(), cleanup);
        co_return fileJSON(ex.req, answer);
    };
}

http::Handler FileListHandler(FileExchangeOptions options) {
    auto o = std::make_shared<const FileExchangeOptions>(std::move(options));
    return [o](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        http::Reply refused;
        if (!fileMethod(ex.req, http::verb::get, refused)) co_return refused;
        auto work = [o, rawQuery = ex.rawQuery] { return listFolder(*o, rawQuery); };
        Answer a = co_await runOn(workerPool().get_executor(), work);
        co_return fileJSON(ex.req, a);
    };
}

http::Handler FileDownloadHandler(FileExchangeOptions options) {
    auto o = std::make_shared<const FileExchangeOptions>(std::move(options));
    return [o](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        http::Reply refused;
        if (!fileMethod(ex.req, http::verb::get, refused)) co_return refused;
        const http::Request& req = ex.req;
        // The task returns either a JSON Answer for an error or the finished file reply. req is
        // borrowed, since the coroutine waits for the task.
        auto work = [o, &req, rawQuery = ex.rawQuery, send = &ex.sendFile]() -> std::variant<Answer, http::Reply> {
            auto name = fileRelativePath(http::firstQueryValue(rawQuery, "filename"), false);
            if (!name) return failure(status::bad_request, name.error().message);
            auto folder = fileRelativePath(http::firstQueryValue(rawQuery, "path"), true);
            if (!folder) return failure(status::bad_request, folder.error().message);
            auto root = openFileRoot(*o);
            if (!root) return failure(status::internal_server_error, kCannotOpenRoot);
            // O_NONBLOCK keeps a FIFO from holding the worker; the type check below then refuses
            // anything but a regular file.
            auto file = std::make_shared<Fd>(openBeneath(root->fd, cleanRelative(*folder + "/" + *name), O_RDONLY | O_NONBLOCK));
            if (!*file) return failure(status::not_found, kNoFile);
            struct stat st;
            if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return failure(status::bad_request, kNotRegular);
            // The download name is the last element of the requested name, escaped for the header
            // by attachmentDisposition.
            std::string leaf = lastElement(*name);
            http::Content c;
            c.name = leaf;
            c.modUnix = st.st_mtim.tv_sec;
            c.size = static_cast<std::uint64_t>(st.st_size);
            c.headers = {{"Content-Disposition", attachmentDisposition(leaf)}, {"Content-Type", "application/octet-stream"}};
            c.fd = file->fd;
            // serveContent gets the descriptor, size, modification time and headers gathered
            // above.
            return http::Reply(http::serveContent(req, c, send));
        };
        auto result = co_await runOn(workerPool().get_executor(), work);
        if (auto* a = std::get_if<Answer>(&result)) co_return fileJSON(ex.req, *a);
        co_return std::move(std::get<http::Reply>(result));
    };
}

}  // namespace orx::api
