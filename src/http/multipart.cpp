/*
 * Reads multipart/form-data bodies as a stream. MultipartParser is a state machine (Preamble,
 * AfterBoundary, Headers, Body, back to AfterBoundary, until Done) that feed drives over buf_,
 * while part data goes straight from the caller's bytes through bodyInPlace. readForm wires the
 * parser's begin/data/end events to text fields, chosen file sinks and limits, and overlaps
 * parsing on the worker pool with reading the next chunk. SpoolFile is a sink backed by an unnamed
 * file, and readWholeBody collects a body into one string.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/string.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/workers.hpp"

namespace orx::http {

using namespace asio::experimental::awaitable_operators;

namespace {

// A header block that still has no closing blank line past this size fails the parse.
constexpr std::size_t kMaxHeaderBlock = 16 << 10;
// Bytes handed to the pool at once: one hop and one large write per chunk.
// Measured with bench/files: 128 KiB chunks cost about 1.5 times the CPU per
// byte of 512 KiB ones; 2 MiB ones cost no less.
constexpr std::size_t kReadChunk = 512 << 10;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "type/subtype; a=b; c="d"" split into the lower-case type and its
// parameters (lower-case names, unquoted values). False when malformed.
bool parseMediaParams(std::string_view text, std::string& type, std::map<std::string, std::string>& params) {
    // Example: `form-data; name="a\"b"; filename=x.txt` gives type "form-data", name = a"b and
    // filename = x.txt.
    size_t semi = text.find(';');
    type = lower(trim(text.substr(0, semi)));
    if (type.empty()) return false;
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    while (true) {
        rest = trim(rest);
        if (rest.empty()) return true;
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return false;
        std::string name = lower(trim(rest.substr(0, eq)));
        if (name.empty()) return false;
        rest = trim(rest.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                char c = rest[i];
                // A backslash escapes the next character; a backslash as the last character is
                // kept literally, and the missing closing quote then fails the parse.
                if (c == '\\' && i + 1 < rest.size()) {
                    value += rest[++i];
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return false;
            rest.remove_prefix(i);
            rest = trim(rest);
            // After the closing quote only the end or a ';' may follow, so `"a"b` is malformed.
            if (!rest.empty()) {
                if (rest.front() != ';') return false;
                rest.remove_prefix(1);
            }
        } else {
            size_t end = rest.find(';');
            value = std::string(trim(rest.substr(0, end)));
            if (value.empty()) return false;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        // A repeated parameter name, such as two boundary values, rejects the whole text rather
        // than choosing one.
        if (params.contains(name)) return false;
        params.emplace(std::move(name), std::move(value));
    }
}

struct Fill {
    std::size_t size = 0;
    bool ended = false;   // the body ended within this chunk
    bool failed = false;  // the connection failed or closed early
};

// Reads until `chunk` (kReadChunk bytes) is full or the body ends.
asio::awaitable<Fill> fillChunk(BodyReader& body, char* chunk) {
    Fill f;
    // One read may return fewer bytes than asked, so this loops. A zero-byte read means the body
    // ended, and an error marks the fill failed even with bytes gathered.
    while (f.size < kReadChunk) {
        boost::system::error_code ec;
        std::size_t got = co_await body.read(std::span<char>(chunk + f.size, kReadChunk - f.size), ec);
        if (ec) {
            f.failed = true;
            break;
        }
        if (got == 0) {
            f.ended = true;
            break;
        }
        f.size += got;
    }
    co_return f;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
    std::string type;
    std::map<std::string, std::string> params;
    if (!parseMediaParams(contentType, type, params) || type != "multipart/form-data") return std::nullopt;
    auto it = params.find("boundary");
    // An empty boundary, or one longer than 200 characters, is refused; this also keeps the
    // parser's non-empty precondition.
    if (it == params.end() || it->second.empty() || it->second.size() > 200) return std::nullopt;
    return it->second;
}

std::size_t MultipartParser::findDelimiter(std::string_view hay) const {
    // The delimiter begins with CR: memchr skips to each candidate.
    const std::size_t d = delimiter_.size();
    const char* p = hay.data();
    const char* const end = hay.data() + hay.size();
    while (static_cast<std::size_t>(end - p) >= d) {
        // Only positions where a whole delimiter still fits are searched: with 10 bytes and a
        // 6-byte delimiter, memchr looks at offsets 0 to 4.
        p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p) - d + 1));
        if (!p) break;
        if (std::memcmp(p, delimiter_.data(), d) == 0) return static_cast<std::size_t>(p - hay.data());
        ++p;
    }
    return std::string_view::npos;
}

MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary) {
    // The first boundary may open the body without a line break before it.
    buf_ = "\r\n";
}

bool MultipartParser::parseHeaders(std::string_view block, PartHeader& out) {
    while (!block.empty()) {
        size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        // Header names are compared without regard to case. Other headers are ignored, and a
        // repeated one overwrites the earlier value.
        if (boost::beast::iequals(name, "Content-Disposition")) {
            std::string type;
            std::map<std::string, std::string> params;
            // A disposition that cannot be read names no field: the part is skipped.
            if (parseMediaParams(value, type, params) && type == "form-data") {
                // operator[] yields an empty string for an absent parameter, so a disposition
                // without a name leaves out.name empty and readForm skips the part.
                out.name = params["name"];
                out.filename = params["filename"];
            }
        } else if (boost::beast::iequals(name, "Content-Type")) {
            out.contentType = std::string(value);
        }
    }
    return true;
}

// Runs one transition on buf_. A return of true with progress false means more bytes are needed;
// false means the parse failed or was stopped.
bool MultipartParser::step(Events& ev, bool& progress) {
    progress = false;
    switch (state_) {
    case State::Preamble: {
        size_t at = findDelimiter(buf_);
        if (at == std::string::npos) {
            // Without a delimiter, only the last d-1 bytes can begin one: with a 10-byte delimiter
            // and 100 buffered bytes, 91 are dropped and 9 kept.
            if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
            return true;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterBoundary;
        progress = true;
        return true;
    }
    case State::AfterBoundary: {
        if (buf_.size() < 2) return true;
        // Two dashes right after the delimiter mark the closing boundary; everything after it is
        // discarded.
        if (buf_.compare(0, 2, "--") == 0) {
            state_ = State::Done;
            buf_.clear();
            return true;
        }
        // Only spaces and tabs may stand before the CRLF that follows a boundary. More than 1024
        // bytes without a CRLF fails rather than letting buf_ grow.
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
            if (buf_.size() > 1024) state_ = State::Failed;
            return state_ != State::Failed;
        }
        if (!trim(std::string_view(buf_).substr(0, eol)).empty()) {
            state_ = State::Failed;
            return false;
        }
        buf_.erase(0, eol + 2);
        state_ = State::Headers;
        progress = true;
        return true;
    }
    case State::Headers: {
        PartHeader h;
        // A CRLF right away means a part with no headers: h stays empty, so its name is empty too.
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
            buf_.erase(0, 2);
        } else {
            size_t end = buf_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (buf_.size() > kMaxHeaderBlock) state_ = State::Failed;
                return state_ != State::Failed;
            }
            if (!parseHeaders(std::string_view(buf_).substr(0, end), h)) {
                state_ = State::Failed;
                return false;
            }
            buf_.erase(0, end + 4);
        }
        if (ev.begin) ev.begin(h);
        state_ = State::Body;
        progress = true;
        return true;
    }
    case State::Body: {
        size_t at = findDelimiter(buf_);
        size_t emit = at;
        if (at == std::string::npos) {
            // Keep what could be the start of a delimiter.
            emit = buf_.size() >= delimiter_.size() ? buf_.size() - (delimiter_.size() - 1) : 0;
        }
        // Data before the delimiter goes out before end(), and none when the delimiter sits at
        // offset 0. A data callback that returns false makes the state Stopped for good.
        if (emit > 0 && ev.data && !ev.data(std::string_view(buf_).substr(0, emit))) {
            state_ = State::Stopped;
            return false;
        }
        if (at == std::string::npos) {
            buf_.erase(0, emit);
            return true;
        }
        buf_.erase(0, at + delimiter_.size());
        if (ev.end) ev.end();
        state_ = State::AfterBoundary;
        progress = true;
        return true;
    }
    case State::Done:
        buf_.clear();
        return true;
    case State::Failed:
    case State::Stopped:
        return false;
    }
    return false;
}

// Precondition from feed: buf_ is shorter than the delimiter, and bytes is at least as long as it.
bool MultipartParser::bodyInPlace(std::string_view& bytes, Events& ev) {
    const std::size_t d = delimiter_.size();
    if (!buf_.empty()) {
        // A delimiter that began in the kept tail ends within the next d-1
        // bytes: look at the junction only.
        std::string joint = buf_;
        // Only d-1 bytes are appended. A delimiter that starts in buf_ ends within them, and one
        // that starts inside bytes cannot fit in joint.
        joint.append(bytes.substr(0, d - 1));
        std::size_t at = findDelimiter(joint);
        if (at == std::string::npos) {
            // No delimiter begins in the kept tail, so all of it is part data. bytes stays
            // untouched for feed's next round, which runs with buf_ empty.
            if (ev.data && !ev.data(buf_)) {
                state_ = State::Stopped;
                return false;
            }
            buf_.clear();
            return true;
        }
        if (at > 0 && ev.data && !ev.data(std::string_view(buf_).substr(0, at))) {
            state_ = State::Stopped;
            return false;
        }
        // Skips the rest of the delimiter in bytes: with 4 kept bytes, a match at 2 and d = 10, 2
        // + 10 - 4 = 8 bytes are removed.
        bytes.remove_prefix(at + d - buf_.size());
        buf_.clear();
        if (ev.end) ev.end();
        state_ = State::AfterBoundary;
        return true;
    }
    std::size_t at = findDelimiter(bytes);
    // bytes holds at least d bytes here, so at least one byte is emitted and exactly d-1 are kept.
    std::size_t emit = at == std::string_view::npos ? bytes.size() - (d - 1) : at;
    if (emit > 0 && ev.data && !ev.data(bytes.substr(0, emit))) {
        state_ = State::Stopped;
        return false;
    }
    if (at == std::string_view::npos) {
        // Keep what could be the start of a delimiter.
        buf_.assign(bytes.substr(emit));
        bytes = {};
        return true;
    }
    bytes.remove_prefix(at + d);
    if (ev.end) ev.end();
    state_ = State::AfterBoundary;
    return true;
}

bool MultipartParser::feed(std::string_view bytes, Events& ev) {
    if (state_ == State::Failed || state_ == State::Stopped) return false;
    while (state_ != State::Done) {
        // The data of a part is handed out from the caller's memory; only a
        // possible partial delimiter is kept between calls.
        if (state_ == State::Body && buf_.size() < delimiter_.size() && bytes.size() >= delimiter_.size()) {
            if (!bodyInPlace(bytes, ev)) return false;
            continue;
        }
        if (bytes.empty()) break;
        // Boundaries and header blocks are read from buf_, a few KiB at a time.
        std::size_t take = state_ == State::Body ? bytes.size() : std::min<std::size_t>(bytes.size(), 4096);
        buf_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        bool progress = true;
        // Steps repeat until one makes no progress, that is, until it needs more bytes.
        while (progress) {
            if (!step(ev, progress)) return false;
        }
    }
    if (state_ == State::Done) buf_.clear();
    return true;
}

std::unique_ptr<SpoolFile> SpoolFile::create(const std::string& folder) {
    // O_TMPFILE creates a file with no name in `folder`, readable and writable by the owner only;
    // the result is nullptr when the open fails.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::unique_ptr<SpoolFile>(new SpoolFile(fd));
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool SpoolFile::write(std::string_view bytes) {
    while (!failed_ && !bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        // An interrupted write is retried, and a short write loops on the rest. An error or a
        // zero-byte write sets failed_, which skips every later write.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            break;
        }
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Returns true even after a failure, so the form goes on; the caller learns of the error
    // through failed().
    return true;
}

std::optional<std::string> Form::first(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

// Each text field's value is appended under its name when its part ends; each file part goes to
// the sink chosen for it; nameless parts are dropped. A body the server already read is parsed in
// one call, and a streamed one chunk by chunk.
asio::awaitable<FormError> readForm(Exchange& ex, const FormLimits& limits, Form& form, SinkChooser choose) {
    auto boundary = formBoundary(ex.header("Content-Type"));
    if (!boundary) co_return FormError::NotMultipart;
    // A declared Content-Length above maxBody is refused before any byte is read. The running
    // total below still guards bodies without one.
    if (ex.body && limits.maxBody != 0) {
        if (auto len = ex.body->contentLength(); len && *len > limits.maxBody) co_return FormError::TooLarge;
    }

    MultipartParser parser(*boundary);
    enum class Mode { Skip, Field, File } mode = Mode::Skip;
    std::string fieldName, fieldValue;
    // fieldBytes is never reset between parts, so maxFieldBytes limits all text fields together.
    std::uint64_t fieldBytes = 0;
    FileSink* sink = nullptr;
    bool sinkStopped = false, fieldsTooLarge = false;

    MultipartParser::Events events;
    events.begin = [&](const PartHeader& h) {
        sink = nullptr;
        if (h.name.empty()) {
            mode = Mode::Skip;
        } else if (h.isFile()) {
            mode = Mode::File;
            // choose runs on the worker pool and sees only the fields that ended before this part.
            // Without a chooser, the file's bytes are dropped.
            sink = choose ? choose(h, form) : nullptr;
        } else {
            mode = Mode::Field;
            fieldName = h.name;
            fieldValue.clear();
        }
    };
    events.data = [&](std::string_view bytes) {
        if (mode == Mode::Field) {
            fieldBytes += bytes.size();
            if (limits.maxFieldBytes != 0 && fieldBytes > limits.maxFieldBytes) {
                fieldsTooLarge = true;
                return false;
            }
            fieldValue.append(bytes);
        } else if (mode == Mode::File && sink) {
            if (!sink->write(bytes)) {
                sinkStopped = true;
                return false;
            }
        }
        return true;
    };
    events.end = [&] {
        if (mode == Mode::Field) form.fields[fieldName].push_back(std::move(fieldValue));
        if (mode == Mode::File && sink) sink->finish();
        mode = Mode::Skip;
        sink = nullptr;
    };

    // Maps a false from feed to an error: a sink's stop comes first, then the field limit;
    // otherwise the parser itself failed.
    auto outcome = [&]() -> FormError {
        if (sinkStopped) return FormError::TooLarge;
        if (fieldsTooLarge) return FormError::FieldsTooLarge;
        return FormError::Malformed;
    };

    if (!ex.body) {
        // The server already read the body (a route that does not stream).
        std::string_view all = ex.req.body();
        if (limits.maxBody != 0 && all.size() > limits.maxBody) co_return FormError::TooLarge;
        auto work = [&parser, &events, all] { return parser.feed(all, events); };
        bool ok = co_await runOn(workerPool().get_executor(), work);
        if (!ok) co_return outcome();
        // A successful feed is not enough: a body that ends before the closing boundary is
        // Malformed.
        co_return parser.finished() ? FormError::None : FormError::Malformed;
    }

    // Two buffers: while the pool parses and writes one, the network thread
    // fills the other. At most 2 * kReadChunk of the body is in memory.
    std::unique_ptr<char[]> buffers[2] = {std::make_unique_for_overwrite<char[]>(kReadChunk),
                                          std::make_unique_for_overwrite<char[]>(kReadChunk)};
    Fill fill = co_await fillChunk(*ex.body, buffers[0].get());
    std::uint64_t total = 0;
    for (int cur = 0;; cur ^= 1) {
        if (fill.failed) co_return FormError::ReadFailed;
        if (fill.size == 0) break;
        total += fill.size;
        // Example: with maxBody at 1 MiB, the third full 512 KiB chunk brings the total to 1.5 MiB
        // and stops the form.
        if (limits.maxBody != 0 && total > limits.maxBody) co_return FormError::TooLarge;
        std::string_view piece(buffers[cur].get(), fill.size);
        auto work = [&parser, &events, piece] { return parser.feed(piece, events); };
        bool ok;
        // Once the body has ended there is nothing more to read, so only the parse runs; the
        // emptied fill ends the loop on the next round.
        if (fill.ended) {
            ok = co_await runOn(workerPool().get_executor(), work);
            fill = {};
        } else {
            // Waits for both the parse of buffers[cur] and the read into the other buffer, so no
            // buffer is refilled while the pool still parses it.
            auto both = co_await (runOn(workerPool().get_executor(), work) && fillChunk(*ex.body, buffers[cur ^ 1].get()));
            ok = std::get<0>(both);
            fill = std::get<1>(both);
        }
        if (!ok) co_return outcome();
        // The rest after the closing boundary is read and ignored.
    }
    co_return parser.finished() ? FormError::None : FormError::Malformed;
}

asio::awaitable<std::optional<std::string>> readWholeBody(Exchange& ex, std::uint64_t limit) {
    if (!ex.body) co_return ex.req.body();
    std::string out;
    std::vector<char> chunk(64 << 10);
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await ex.body->read(std::span<char>(chunk), ec);
        if (ec) co_return std::nullopt;
        if (n == 0) break;
        if (limit != 0 && out.size() + n > limit) co_return std::nullopt;
        out.append(chunk.data(), n);
    }
    co_return out;
}

}  // namespace orx::http
