// The server file manager ("/api/server_files"): operators list, read,
// write, create, rename, delete, upload and download files below the
// process's working directory. Every path of a request is resolved
// lexically below that directory ("..", repeated or leading, never climbs
// above it); the directory itself can be listed but never deleted, renamed
// or overwritten.
//
// Safe from any number of connections at once; there is no lock of our own
// on files: concurrent writes interleave as the file system lets them.
#pragma once
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace orx::api {

// A request's path resolved below `root`: the absolute path and whether it
// is the root itself.
struct ResolvedPath {
    std::string path;
    bool isRoot = false;
};
ResolvedPath resolveBelow(const std::string& root, std::string_view text);

// Replaces every byte that does not belong to valid UTF-8 with U+FFFD.
std::string validUtf8(std::string_view bytes);

http::Handler ServerFilesHandler();

}  // namespace orx::api
