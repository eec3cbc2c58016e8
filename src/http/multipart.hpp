// multipart/form-data read as a stream. The parser takes the body in pieces
// of any size and reports each part's header, its data and its end; the
// form reader drives it from a streamed request body (Exchange::body),
// keeps text fields in memory up to a limit and hands file parts to sinks
// that the endpoint chooses (a file of its own, or a spool file that leaves
// nothing behind). Limits are enforced while the bytes arrive. A file part's
// data is handed to its sink straight from the read buffer (no copy), and
// the form reader holds two buffers: one being parsed and written on the
// worker pool while the network thread reads the next into the other. So an
// upload of any size costs two buffers of memory (kReadChunk, 512 KiB each).
//
// Thread-safety: one form per request; the parser and the sinks run on the
// worker pool, one chunk at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace orx::http {

// The boundary of a "multipart/form-data" Content-Type (type compared
// without regard to case); nullopt for any other type or a missing boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

struct PartHeader {
    std::string name;      // Content-Disposition "name"
    std::string filename;  // Content-Disposition "filename"; a part with a non-empty one is a file
    std::string contentType;
    bool isFile() const { return !filename.empty(); }
};

// The push parser. REQUIRES: a non-empty boundary.
class MultipartParser {
public:
    struct Events {
        std::function<void(const PartHeader&)> begin;
        std::function<bool(std::string_view)> data;  // false stops the parse (Stopped)
        std::function<void()> end;
    };
    enum class State { Preamble, AfterBoundary, Headers, Body, Done, Failed, Stopped };

    explicit MultipartParser(std::string boundary);
    // Consumes the next bytes; returns false once the parse failed or was
    // stopped. Bytes after the closing boundary are ignored.
    bool feed(std::string_view bytes, Events& ev);
    // True once the closing boundary was seen.
    bool finished() const { return state_ == State::Done; }
    State state() const { return state_; }

private:
    bool step(Events& ev, bool& progress);
    // Body state with at most a partial delimiter kept: consumes from
    // `bytes` without copying it.
    bool bodyInPlace(std::string_view& bytes, Events& ev);
    std::size_t findDelimiter(std::string_view hay) const;
    bool parseHeaders(std::string_view block, PartHeader& out);

    std::string delimiter_;  // "\r\n--" + boundary
    std::string buf_;        // bytes not consumed yet (a partial delimiter or header block)
    State state_ = State::Preamble;
    std::size_t emptyParts_ = 0;
};

// Where a file part's bytes go. write() runs on the worker pool and may
// block; it returns false to stop the whole form (a size limit was passed).
// A sink records its own write errors and is asked about them afterwards.
class FileSink {
public:
    virtual ~FileSink() = default;
    virtual bool write(std::string_view bytes) = 0;
    virtual void finish() {}
};

// An unnamed file (O_TMPFILE) in a folder: it disappears when closed, so a
// request that ends in any way leaves nothing behind.
class SpoolFile final : public FileSink {
public:
    static std::unique_ptr<SpoolFile> create(const std::string& folder);
    ~SpoolFile() override;
    bool write(std::string_view bytes) override;
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    bool failed() const { return failed_; }

private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

struct FormLimits {
    std::uint64_t maxBody = 0;          // 0: no limit on the whole body
    std::uint64_t maxFieldBytes = 8ull << 20;  // text fields together
};

struct Form {
    std::map<std::string, std::vector<std::string>> fields;
    // The first value of a text field; nullopt when absent.
    std::optional<std::string> first(const std::string& name) const;
};

enum class FormError {
    None,
    NotMultipart,   // wrong Content-Type or no boundary
    Malformed,      // not a valid multipart body (or it ended early)
    TooLarge,       // the body limit or a sink's limit was passed
    FieldsTooLarge, // text fields above maxFieldBytes
    ReadFailed,     // the connection failed or closed while reading
};

// Chooses the sink of a file part, given the fields read so far; runs on the
// worker pool. nullptr drops the part's bytes.
using SinkChooser = std::function<FileSink*(const PartHeader&, const Form& soFar)>;

// Reads the streamed body of `ex` as a form. The sinks returned by `choose`
// are owned by the caller and must outlive the call.
asio::awaitable<FormError> readForm(Exchange& ex, const FormLimits& limits, Form& form, SinkChooser choose);

// Reads a whole streamed body into memory (0: no limit); nullopt when the
// body could not be read or passed the limit.
asio::awaitable<std::optional<std::string>> readWholeBody(Exchange& ex, std::uint64_t limit);

}  // namespace orx::http
