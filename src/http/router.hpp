// The exact-path route table. "/" receives every path that matches no other
// row; a path that is not in clean form (doubled slashes, "." or "..") is
// redirected to its clean form before any handler runs. Built once, then only
// read, from any number of connections at once.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "http/request.hpp"

namespace orx::http {

class Router {
public:
    void handle(std::string path, Handler h);
    asio::awaitable<Reply> operator()(Exchange& ex) const;

private:
    std::unordered_map<std::string, Handler> routes_;
    Handler fallback_;
};

// Lexical clean-up of a slash path; a closing slash is kept.
std::string cleanPath(std::string_view p);

// The elements of a slash path after lexical clean-up: empty and "."
// elements dropped, ".." removing the element before it (never climbing
// above the start).
std::vector<std::string> pathElements(std::string_view p);

}  // namespace orx::http
