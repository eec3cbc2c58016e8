/*
 * Answers a GET or HEAD for one piece of content, held either in memory or behind a file
 * descriptor. serveContent first checks the conditional headers in a fixed order, which can give
 * 412 or 304. It then decides the media type, parses Range into zero, one or several byte ranges,
 * and describes the body as a FileSend list of pieces, where each piece is a text followed by a
 * slice of the content. The helper body turns that list into one of three answers: a header alone
 * for HEAD, a header alone with the pieces handed back to the caller for a file when it accepts
 * them, or a PiecesBody that writes the pieces itself.
 */
#include "http/content.hpp"

#include <sodium.h>

#include <boost/beast/core/string.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>

#include <cerrno>
#include <charconv>
#include <memory>
#include <ctime>
#include <vector>

#include "http/reply.hpp"
#include "util/text.hpp"

namespace orx::http {
namespace {

// None means the header is absent or unusable, so the next check in order decides.
enum class Cond { None, True, False };

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An absent header gives "", which every caller treats as not sent.
std::string headerOf(const Request& req, field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
}

bool getOrHead(const Request& req) { return req.method() == verb::get || req.method() == verb::head; }

// The content has no entity tag, so If-Match holds only for "*".
Cond ifMatch(const Request& req) {
    auto v = headerOf(req, field::if_match);
    if (v.empty()) return Cond::None;
    std::string_view rest = v;
    // Each comma-separated item is trimmed. "W/\"x\", *" gives True, while a list of tags alone
    // gives False and so a 412.
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        auto item = trim(rest.substr(0, comma));
        if (item == "*") return Cond::True;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return Cond::False;
}

// Ignored when the modification time is unknown (0) or the date does not parse. With mod 1000, a
// date of 1000 gives True and a date of 999 gives False.
Cond ifUnmodifiedSince(const Request& req, long long mod) {
    auto v = headerOf(req, field::if_unmodified_since);
    if (v.empty() || mod == 0) return Cond::None;
    auto t = parseHttpDate(v);
    if (!t) return Cond::None;
    return mod <= *t ? Cond::True : Cond::False;
}

// False here means "*" matched, because the content exists: GET and HEAD then get 304 and other
// methods get 412. A list of tags alone gives True, since there is no tag to match.
Cond ifNoneMatch(const Request& req) {
    auto v = headerOf(req, field::if_none_match);
    if (v.empty()) return Cond::None;
    std::string_view rest = v;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        if (trim(rest.substr(0, comma)) == "*") return Cond::False;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return Cond::True;
}

// Checked only for GET and HEAD. False means not modified since the date: mod 1000 with a date of
// 1000 leads to 304.
Cond ifModifiedSince(const Request& req, long long mod) {
    if (!getOrHead(req)) return Cond::None;
    auto v = headerOf(req, field::if_modified_since);
    if (v.empty() || mod == 0) return Cond::None;
    auto t = parseHttpDate(v);
    if (!t) return Cond::None;
    return mod <= *t ? Cond::False : Cond::True;
}

// Only an exact date match keeps the Range header. Any entity tag, an unknown modification time or
// a bad date gives False, and the caller then sends the full content.
Cond ifRange(const Request& req, long long mod) {
    if (!getOrHead(req)) return Cond::None;
    auto v = headerOf(req, field::if_range);
    if (v.empty()) return Cond::None;
    if (v.front() == '"' || v.starts_with("W/")) return Cond::False;  // no entity tag to match
    if (mod == 0) return Cond::False;
    auto t = parseHttpDate(v);
    if (!t) return Cond::False;
    return *t == mod ? Cond::True : Cond::False;
}

struct Range {
    std::uint64_t start, length;
};

enum class RangeError { None, Invalid, NoOverlap };

// The whole text must be a number. "12x" and "" fail; a leading "-" parses, so callers reject
// negatives themselves.
bool parseInt(std::string_view s, long long& out) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// An empty header gives None with no ranges, meaning the whole content. Empty items such as the
// one in "bytes=0-1,,5-" are skipped. With size 1000: "500-" gives start 500 and length 500,
// "900-2000" is clamped to start 900 and length 100, "5-3" is Invalid, and "1000-" is skipped as
// non-overlapping.
RangeError parseRanges(std::string_view s, std::uint64_t size, std::vector<Range>& out) {
    if (s.empty()) return RangeError::None;
    if (!s.starts_with("bytes=")) return RangeError::Invalid;
    s.remove_prefix(6);
    bool noOverlap = false;
    const long long total = static_cast<long long>(size);
    while (true) {
        size_t comma = s.find(',');
        auto ra = trim(s.substr(0, comma));
        if (!ra.empty()) {
            size_t dash = ra.find('-');
            if (dash == std::string_view::npos) return RangeError::Invalid;
            auto a = trim(ra.substr(0, dash)), b = trim(ra.substr(dash + 1));
            Range r{};
            // Suffix form: with size 1000, "-300" gives start 700 and length 300, and "-5000" is
            // clamped to the whole content, start 0 and length 1000. "--5" is rejected by the dash
            // check.
            if (a.empty()) {
                long long n;
                if (b.empty() || b.front() == '-' || !parseInt(b, n) || n < 0) return RangeError::Invalid;
                if (n > total) n = total;
                r.start = static_cast<std::uint64_t>(total - n);
                r.length = static_cast<std::uint64_t>(n);
                out.push_back(r);
            } else {
                long long first;
                if (!parseInt(a, first) || first < 0) return RangeError::Invalid;
                if (first >= total) {
                    noOverlap = true;
                } else {
                    r.start = static_cast<std::uint64_t>(first);
                    if (b.empty()) {
                        r.length = size - r.start;
                    } else {
                        long long last;
                        if (!parseInt(b, last) || first > last) return RangeError::Invalid;
                        if (last >= total) last = total - 1;
                        r.length = static_cast<std::uint64_t>(last - first + 1);
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        s = s.substr(comma + 1);
    }
    // NoOverlap only when every item was past the end; any one satisfiable range makes the header
    // valid.
    if (noOverlap && out.empty()) return RangeError::NoOverlap;
    return RangeError::None;
}

// The last byte is inclusive: start 900, length 100 and size 1000 give "bytes 900-999/1000".
std::string contentRange(const Range& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

// The first bytes of the content, for sniffing its type.
std::string headOf(const Content& c, std::uint64_t len) {
    // Memory content copies the first len bytes. File content is read with pread from offset 0, so
    // the descriptor's own offset does not move. EINTR is retried, and a short file or a read
    // error returns only the bytes that were read.
    if (c.fd < 0) return c.memory ? std::string(c.memory, len) : std::string();
    std::string out(len, '\0');
    std::uint64_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(c.fd, out.data() + got, len - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    out.resize(got);
    return out;
}

// A body made of pieces of the content, each after its text: bytes in
// memory are sent from where they are, bytes of a file are read through one
// buffer of kFileBuffer bytes, so an answer costs that much memory whatever
// the file's size. (Through the server, file answers skip this and go out
// with sendfile; see FileSend.)
constexpr std::size_t kFileBuffer = 256 << 10;

// A Beast body type. Its size, used for Content-Length, is the total of the FileSend pieces.
struct PiecesBody {
    struct value_type {
        std::shared_ptr<FileSend> send;  // send->fd < 0: the pieces are of `memory`
        const char* memory = nullptr;
    };
    static std::uint64_t size(const value_type& v) { return v.send->size(); }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const bhttp::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
        void init(boost::system::error_code& ec) { ec = {}; }

        // Each call resumes from piece_, textSent_ and done_ and returns the next buffer: first
        // the piece's text, if it has any, then its bytes. The true flag tells Beast more may
        // follow, and boost::none ends the body.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            const auto& pieces = v_.send->pieces;
            while (piece_ < pieces.size()) {
                const FilePiece& p = pieces[piece_];
                if (!textSent_) {
                    textSent_ = true;
                    if (!p.text.empty()) return {{asio::buffer(p.text), true}};
                }
                if (done_ < p.length) {
                    std::uint64_t left = p.length - done_;
                    if (v_.send->fd < 0) {
                        // Memory bytes go out in one buffer; p.length - left equals done_, the
                        // part already sent.
                        done_ = p.length;
                        return {{asio::buffer(v_.memory + p.offset + (p.length - left), left), true}};
                    }
                    // The buffer is allocated once, on the first file read, and left uninitialised
                    // because pread fills it.
                    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kFileBuffer);
                    // Each read is capped at kFileBuffer, so a 1 MiB piece takes at least four
                    // calls.
                    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileBuffer));
                    ssize_t n;
                    do {
                        n = ::pread(v_.send->fd, buffer_.get(), want, static_cast<off_t>(p.offset + done_));
                    } while (n < 0 && errno == EINTR);
                    if (n <= 0) {
                        // The file shrank or failed: the promised length cannot be kept.
                        ec = n < 0 ? boost::system::error_code(errno, boost::system::system_category())
                                   : boost::system::error_code(EIO, boost::system::system_category());
                        return boost::none;
                    }
                    // A short read only advances done_; the rest of the piece comes on later
                    // calls.
                    done_ += static_cast<std::uint64_t>(n);
                    return {{asio::buffer(buffer_.get(), static_cast<std::size_t>(n)), true}};
                }
                // The piece is finished, so the state is reset for the next one.
                ++piece_;
                textSent_ = false;
                done_ = 0;
            }
            return boost::none;
        }

    private:
        const value_type& v_;
        std::size_t piece_ = 0;
        bool textSent_ = false;
        std::uint64_t done_ = 0;
        std::unique_ptr<char[]> buffer_;
    };
};

// Last-Modified is set only when the modification time is known. The content's own headers are set
// afterwards, so they replace any same-named header, Last-Modified included.
template <class Body>
void common(bhttp::response<Body>& res, const Content& c) {
    if (c.modUnix != 0) res.set(field::last_modified, httpDate(c.modUnix));
    for (const auto& [name, value] : c.headers) res.set(name, value);
}

}  // namespace

// Uses the last path element and its last dot, lower-cased. "a/B.PNG" gives image/png,
// "archive.tar.gz" gives "" because ".gz" is not listed, and a name without a dot gives "". The
// empty result tells the caller to sniff.
std::string typeByExtension(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},          {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".avif", "image/avif"},               {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},  {".wasm", "application/wasm"},
        {".woff", "font/woff"},                {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                  {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
        {".pdf", "application/pdf"},           {".zip", "application/zip"},
        {".mp4", "video/mp4"},                 {".mp3", "audio/mpeg"},
        {".lua", "text/plain; charset=utf-8"}, {".log", "text/plain; charset=utf-8"},
    };
    for (auto& [e, t] : table)
        if (ext == e) return t;
    return {};
}

// Looks at most at 512 bytes. Fixed leading signatures are tested first, then HTML openings within
// the first 16 characters, ignoring case, then control bytes. Empty input falls through to plain
// text.
std::string sniffType(std::string_view head) {
    head = head.substr(0, 512);
    auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("%PDF-")) return "application/pdf";
    if (starts("PK\x03\x04")) return "application/zip";
    if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    // Spaces and tabs are trimmed first and then line breaks, so "  \n<html>" is seen as HTML but
    // "\n <html>" is not.
    auto t = trim(head);
    while (!t.empty() && (t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    std::string low(t.substr(0, 16));
    for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (low.starts_with("<!doctype html") || low.starts_with("<html") || low.starts_with("<head") ||
        low.starts_with("<body") || low.starts_with("<script"))
        return "text/html; charset=utf-8";
    // Any control byte other than newline, carriage return, tab, form feed or escape marks the
    // content as binary.
    for (unsigned char ch : head)
        if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != 0x0c && ch != 0x1b)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

// Formats seconds since the epoch in UTC in the "Sun, 06 Nov 1994 08:49:37 GMT" layout.
std::string httpDate(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A format matches only when it consumes the whole text. timegm reads the fields as UTC and
// returns seconds since the epoch.
std::optional<long long> parseHttpDate(std::string_view text) {
    std::string s(text);
    // RFC 1123, RFC 850 and ANSI C asctime forms.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = strptime(s.c_str(), format, &tm);
        if (end && *end == '\0') return static_cast<long long>(timegm(&tm));
    }
    return std::nullopt;
}

namespace {

// The answer whose body is `send`'s pieces of the content: a header only for
// HEAD, the header alone with the pieces handed to the server for a file
// when the caller takes them, else a body that reads them itself.
bhttp::message_generator body(const Request& req, const Content& c, status code, const std::string& type,
                              const std::string& contentRangeValue, std::shared_ptr<FileSend> send,
                              std::shared_ptr<FileSend>* sendfile) {
    // The length is the total of the pieces, texts included, so the Content-Length of a multipart
    // answer covers its boundaries too.
    const std::uint64_t length = send->size();
    auto fill = [&](auto& res) {
        res.keep_alive(req.keep_alive());
        common(res, c);
        res.set(field::content_type, type);
        res.set(field::accept_ranges, "bytes");
        if (!contentRangeValue.empty()) res.set(field::content_range, contentRangeValue);
        res.content_length(length);
    };
    const bool head = req.method() == verb::head;
    // A file answer with a body reads through its own close-on-exec duplicate of the descriptor;
    // if duplication fails, the answer is a 500.
    if (c.fd >= 0 && !head) {
        send->fd = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
        if (send->fd < 0) return plainError(req, status::internal_server_error, "500 Internal Server Error");
    }
    // HEAD, or a file when the caller passes sendfile, gets only the header. For the file, the
    // pieces go to *sendfile for the caller to send after the header; HEAD never hands them out.
    if (head || (sendfile && c.fd >= 0)) {
        bhttp::response<bhttp::empty_body> res{code, req.version()};
        fill(res);
        if (!head) *sendfile = std::move(send);
        return res;
    }
    bhttp::response<PiecesBody> res{code, req.version()};
    fill(res);
    res.body().send = std::move(send);
    res.body().memory = c.memory;
    return res;
}

}  // namespace

bhttp::message_generator serveContent(const Request& req, const Content& c, std::shared_ptr<FileSend>* sendfile) {
    // Preconditions.
    Cond ch = ifMatch(req);
    if (ch == Cond::None) ch = ifUnmodifiedSince(req, c.modUnix);
    if (ch == Cond::False) {
        auto res = makeResponse(req, status::precondition_failed);
        common(res, c);
        res.prepare_payload();
        return res;
    }
    // If-None-Match likewise overrides If-Modified-Since.
    Cond none = ifNoneMatch(req);
    bool notModified = false;
    if (none == Cond::False) {
        if (!getOrHead(req)) {
            auto res = makeResponse(req, status::precondition_failed);
            common(res, c);
            res.prepare_payload();
            return res;
        }
        notModified = true;
    } else if (none == Cond::None && ifModifiedSince(req, c.modUnix) == Cond::False) {
        notModified = true;
    }
    if (notModified) {
        // A 304 carries only the common headers: no type and no length.
        bhttp::response<bhttp::empty_body> res{status::not_modified, req.version()};
        res.keep_alive(req.keep_alive());
        common(res, c);
        return res;
    }
    std::string rangeHeader = headerOf(req, field::range);
    // When If-Range fails, the Range header is dropped and the full content is sent with 200.
    if (!rangeHeader.empty() && ifRange(req, c.modUnix) == Cond::False) rangeHeader.clear();

    // The type comes from, in order: a Content-Type among the content's headers (name matched
    // ignoring case), the extension of c.name, then sniffing of at most the first 512 bytes.
    std::string type;
    for (const auto& [name, value] : c.headers)
        if (beast::iequals(name, "Content-Type")) type = value;
    if (type.empty()) type = typeByExtension(c.name);
    if (type.empty()) type = sniffType(headOf(c, std::min<std::uint64_t>(c.size, 512)));

    std::vector<Range> ranges;
    auto rerr = parseRanges(rangeHeader, c.size, ranges);
    // Empty content cannot overlap any range, so "bytes=0-" on size 0 is answered with a 200 and
    // an empty body instead of a 416.
    if (rerr == RangeError::NoOverlap && c.size == 0) {
        ranges.clear();
        rerr = RangeError::None;
    }
    if (rerr != RangeError::None) {
        auto res = makeResponse(req, status::range_not_satisfiable);
        common(res, c);
        if (rerr == RangeError::NoOverlap) res.set(field::content_range, "bytes */" + std::to_string(c.size));
        res.set(field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = rerr == RangeError::NoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n";
        res.prepare_payload();
        return res;
    }
    std::uint64_t sum = 0;
    for (auto& r : ranges) sum += r.length;
    // Ranges that add up to more than the content are ignored: for size 1000, "bytes=0-999,0-999"
    // sums to 2000, and the answer is a full 200.
    if (sum > c.size) ranges.clear();

    if (ranges.empty()) {
        // The span body points into c.memory without copying it, so that memory must stay valid
        // until the answer has been written.
        if (c.memory && req.method() != verb::head) {
            bhttp::response<bhttp::span_body<const char>> res{status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            common(res, c);
            res.set(field::content_type, type);
            res.set(field::accept_ranges, "bytes");
            res.body() = std::span<const char>(c.memory, c.size);
            res.prepare_payload();
            return res;
        }
        // The full content becomes a single piece with no text, covering offset 0 through c.size.
        auto send = std::make_shared<FileSend>();
        send->pieces.push_back({std::string(), 0, c.size});
        return body(req, c, status::ok, type, {}, std::move(send), sendfile);
    }

    auto send = std::make_shared<FileSend>();
    std::string responseType = type;
    std::string singleRange;
    // A single range is sent as a 206 with its Content-Range header and the content's own type.
    if (ranges.size() == 1) {
        singleRange = contentRange(ranges[0], c.size);
        send->pieces.push_back({std::string(), ranges[0].start, ranges[0].length});
    } else {
        // Several ranges: 30 random bytes in lowercase hex make a 60-character boundary. Each
        // part's delimiter and headers travel as the text of its piece, and only the first part
        // omits the leading CRLF.
        unsigned char rnd[30];
        randombytes_buf(rnd, sizeof rnd);
        std::string boundary = text::hexLower(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
        responseType = "multipart/byteranges; boundary=" + boundary;
        bool first = true;
        for (auto& r : ranges) {
            std::string part = first ? "--" : "\r\n--";
            first = false;
            part += boundary + "\r\nContent-Range: " + contentRange(r, c.size) + "\r\nContent-Type: " + type + "\r\n\r\n";
            send->pieces.push_back({std::move(part), r.start, r.length});
        }
        // The closing delimiter is a text-only piece of length 0, so no content bytes follow it.
        send->pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
    }
    return body(req, c, status::partial_content, responseType, singleRange, std::move(send), sendfile);
}

}  // namespace orx::http
