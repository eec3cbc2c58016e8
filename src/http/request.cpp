#include "http/request.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

namespace orx::http {

std::string Exchange::query(std::string_view name) const {
    auto params = boost::urls::parse_query(rawQuery);
    if (!params) return {};
    for (auto p : *params)
        if (p.key == name) return p.has_value ? std::string(p.value) : std::string();
    return {};
}

std::string Exchange::header(std::string_view name) const {
    auto it = req.find(name);
    if (it == req.end()) return {};
    return std::string(it->value());
}

}  // namespace orx::http
