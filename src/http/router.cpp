#include "http/router.hpp"

#include <boost/url/url.hpp>


#include "http/reply.hpp"

namespace orx::http {

std::vector<std::string> pathElements(std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        auto elem = p.substr(i, slash - i);
        if (elem == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!elem.empty() && elem != ".") {
            parts.emplace_back(elem);
        }
        i = slash + 1;
    }
    return parts;
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string out;
    for (const auto& e : pathElements(p)) {
        out += '/';
        out += e;
    }
    if (out.empty()) return "/";
    if (p.back() == '/') out += '/';
    return out;
}

void Router::handle(std::string path, Handler h) {
    if (path == "/") fallback_ = std::move(h);
    else routes_[std::move(path)] = std::move(h);
}

asio::awaitable<Reply> Router::operator()(Exchange& ex) const {
    std::string clean = cleanPath(ex.path.empty() || ex.path.front() != '/' ? "/" + ex.path : ex.path);
    if (clean != ex.path) {
        boost::urls::url u;
        u.set_path(clean);
        if (!ex.rawQuery.empty()) u.set_encoded_query(ex.rawQuery);
        co_return redirect(ex.req, u.buffer(), status::moved_permanently, true);
    }
    auto it = routes_.find(ex.path);
    const Handler& h = it != routes_.end() ? it->second : fallback_;
    if (!h) co_return plainError(ex.req, status::not_found, "404 page not found");
    co_return co_await h(ex);
}

}  // namespace orx::http
