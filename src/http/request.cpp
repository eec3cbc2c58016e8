#include "http/request.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <unistd.h>

namespace orx::http {

namespace {
// Query strings are decoded as HTML forms encode them: "+" is a space.
boost::urls::encoding_opts form() {
    boost::urls::encoding_opts o;
    o.space_as_plus = true;
    return o;
}
}  // namespace

std::vector<std::string> queryValues(std::string_view rawQuery, std::string_view name) {
    std::vector<std::string> out;
    auto params = boost::urls::parse_query(rawQuery);
    if (!params) return out;
    for (auto p : *params)
        if (p.key.decode(form()) == name) out.push_back(p.has_value ? p.value.decode(form()) : std::string());
    return out;
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
    auto params = boost::urls::parse_query(rawQuery);
    if (!params) return {};
    for (auto p : *params)
        if (p.key.decode(form()) == name) return p.has_value ? p.value.decode(form()) : std::string();
    return {};
}

FileSend::~FileSend() {
    if (fd >= 0) ::close(fd);
}

std::uint64_t FileSend::size() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p.text.size() + p.length;
    return n;
}

std::string Exchange::query(std::string_view name) const { return firstQueryValue(rawQuery, name); }

std::string Exchange::header(std::string_view name) const {
    auto it = req.find(name);
    if (it == req.end()) return {};
    return std::string(it->value());
}

}  // namespace orx::http
