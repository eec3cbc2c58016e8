/*
 * Resolves names in an embedded file set sorted by name: validPath rejects malformed names, and
 * open finds a file by binary search or, failing that, infers a folder from the files named
 * beneath it.
 */
#include "http/embedded_fs.hpp"

#include <algorithm>

namespace orx::http {

// Splits on '/' and checks each element: "a/b" passes, while "/a", "a/", "a//b" and "a/../b" fail
// on an empty or dot element.
bool EmbeddedFileSet::validPath(std::string_view name) {
    if (name == ".") return true;
    if (name.empty()) return false;
    while (true) {
        size_t slash = name.find('/');
        std::string_view elem = name.substr(0, slash);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        name = name.substr(slash + 1);
    }
}

EmbeddedFileSet::Opened EmbeddedFileSet::open(std::string_view name) const {
    if (!validPath(name)) return {false, {}, OpenError::Invalid};
    if (name == ".") return {true, {Kind::Dir, nullptr, "."}, {}};
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const EmbeddedFile& f, std::string_view n) { return std::string_view(f.name) < n; });
    if (it != files_.end() && std::string_view(it->name) == name) return {true, {Kind::File, &*it, std::string(name)}, {}};
    // A folder exists when some file lies beneath it.
    std::string prefix = std::string(name) + "/";
    // Names under the folder are contiguous in sorted order and sort at or after the prefix, so
    // the first one found decides.
    auto dir = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                                [](const EmbeddedFile& f, std::string_view n) { return std::string_view(f.name) < n; });
    if (dir != files_.end() && std::string_view(dir->name).starts_with(prefix))
        return {true, {Kind::Dir, nullptr, std::string(name)}, {}};
    return {false, {}, OpenError::NotExist};
}

}  // namespace orx::http
