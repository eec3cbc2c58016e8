// Serving file contents: Content-Type by extension (or by the first bytes),
// Content-Length, Last-Modified, conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range) and single
// and multiple byte ranges. One helper for the embedded console and for files
// on disk.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace orx::http {

struct Content {
    std::string name;       // chooses the type by extension
    long long modUnix = 0;  // 0: unknown (no Last-Modified, no date conditions)
    std::uint64_t size = 0;
    const char* memory = nullptr;  // the whole content, when it is in memory
    // Or an open file (serveContent reads its first bytes: call it off the
    // network thread). No answer holds more than one bounded buffer of it,
    // whatever the file's size, ranges included. The descriptor stays the
    // caller's; the answer holds its own duplicate.
    int fd = -1;
    // Headers every answer carries (Content-Disposition, Cache-Control). A
    // "Content-Type" here is used instead of the type chosen by name.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to `req` for the content. For a file, a caller that passes
// `sendfile` (a handler, with &Exchange::sendFile) gets the header alone and
// the body as pieces of the file for the server to send with sendfile(2);
// otherwise the body reads the file itself through one bounded buffer.
// Either way the bytes, headers and multipart/byteranges framing are the
// same.
bhttp::message_generator serveContent(const Request& req, const Content& c,
                                      std::shared_ptr<FileSend>* sendfile = nullptr);

// "text/html; charset=utf-8" and friends; empty when the extension is unknown.
std::string typeByExtension(std::string_view name);
// A type from the first bytes of the content.
std::string sniffType(std::string_view head);

std::string httpDate(long long unixSeconds);
std::optional<long long> parseHttpDate(std::string_view text);

}  // namespace orx::http
