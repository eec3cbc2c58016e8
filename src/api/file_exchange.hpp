// The file exchange area: the "file" folder of the working directory, where
// device agents upload, list and download files ("/api/file/upload",
// "/api/file/list", "/api/file/download"). Every name is opened beneath one
// directory handle of the folder (openat2 with RESOLVE_BENEATH), so "..",
// absolute names and symbolic links that lead out of the folder are refused
// by the kernel, not only by the path rules.
//
// Handlers are safe to run from any number of connections at once; each
// request opens and closes its own handle.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "util/error.hpp"

namespace orx::api {

struct FileExchangeOptions {
    std::string folder;                                   // empty: "file" in the working directory
    std::uint64_t maxBody = 537919488;                    // whole upload request (512 MiB + 1 MiB)
    std::uint64_t maxFile = 536870912;                    // the uploaded file (512 MiB)
    std::uint64_t maxFieldBytes = 8388608;                // text fields held in memory
};

// A cleaned relative path inside the area ("." for the root), or the error
// text the endpoints answer with.
Result<std::string> fileRelativePath(std::string_view text, bool allowRoot);

// "attachment; filename=..." as MIME writes parameters: a token, a quoted
// string, or for names beyond ASCII an RFC 2231 extended parameter.
std::string attachmentDisposition(std::string_view filename);

http::Handler FileUploadHandler(FileExchangeOptions options = {});
http::Handler FileListHandler(FileExchangeOptions options = {});
http::Handler FileDownloadHandler(FileExchangeOptions options = {});

}  // namespace orx::api
