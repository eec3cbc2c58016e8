// Read-only file sets built into the program (the console from frontend/dist).
// Names are slash-separated paths relative to the set's root, sorted.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orx::http {

struct EmbeddedFile {
    const char* name;
    const char* data;
    unsigned long long size;
    long long mtime;  // seconds since 1970 UTC
};

class EmbeddedFileSet {
public:
    explicit EmbeddedFileSet(std::span<const EmbeddedFile> files) : files_(files) {
        if (!files_.empty() && files_.front().name == nullptr) files_ = {};
    }

    enum class Kind { File, Dir };
    struct Entry {
        Kind kind;
        const EmbeddedFile* file;  // for files
        std::string name;          // the name opened ("." for the root)
    };
    enum class OpenError { NotExist, Invalid };

    // Opens a name as a file set would: "." is the root; names with empty,
    // "." or ".." elements or a closing slash are invalid.
    struct Opened {
        bool ok;
        Entry entry;
        OpenError error;
    };
    Opened open(std::string_view name) const;

    static bool validPath(std::string_view name);
    std::span<const EmbeddedFile> files() const { return files_; }

private:
    std::span<const EmbeddedFile> files_;
};

// The console (frontend/dist).
const EmbeddedFileSet& consoleFiles();

}  // namespace orx::http
