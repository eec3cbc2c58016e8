// Serving file contents: Content-Type by extension (or by the first bytes),
// Content-Length, Last-Modified, conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range) and single
// and multiple byte ranges. One helper for the embedded console and for files
// on disk.
#pragma once
#include <cstdint>
#include <functional>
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
    // Or an open file: a whole answer streams from it in chunks while it is
    // written (it is never loaded whole); ranges are read with pread. The
    // descriptor stays the caller's; the answer holds its own duplicate.
    int fd = -1;
    // Otherwise reads `len` bytes at `offset` (blocking; callers off the
    // network thread).
    std::function<std::string(std::uint64_t offset, std::uint64_t len)> read;
    // Headers every answer carries (Content-Disposition, Cache-Control). A
    // "Content-Type" here is used instead of the type chosen by name.
    std::vector<std::pair<std::string, std::string>> headers;
};

bhttp::message_generator serveContent(const Request& req, const Content& c);

// "text/html; charset=utf-8" and friends; empty when the extension is unknown.
std::string typeByExtension(std::string_view name);
// A type from the first bytes of the content.
std::string sniffType(std::string_view head);

std::string httpDate(long long unixSeconds);
std::optional<long long> parseHttpDate(std::string_view text);

}  // namespace orx::http
