/*
 * Implements the JSON writer and the lenient reader on top of Boost.JSON values. Writing walks a
 * value recursively, escapes strings for HTML and indents by depth when asked. parseDocument and
 * parseFirstValue turn parser failures into the messages callers show. Fields decodes a record by
 * finding keys case-insensitively, and it reports a value of the wrong type by naming the value's
 * kind.
 */
#include "util/json.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <vector>

namespace orx::json {
namespace {

void writeString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '<': case '>': case '&':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
                continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            continue;
        }
        // U+2028 and U+2029 break JavaScript string literals.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // In UTF-8 these are E2 80 A8 and E2 80 A9; i then skips the two continuation bytes.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        // All other bytes at or above 0x20 are copied untouched, including bytes that are not
        // valid UTF-8.
        out += static_cast<char>(c);
    }
    out += '"';
}

void newline(std::string& out, int indent, int depth) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
}

void writeValue(std::string& out, const bj::value& v, const WriteOptions& o, int depth) {
    switch (v.kind()) {
        case bj::kind::null: out += "null"; return;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case bj::kind::int64: out += std::to_string(v.get_int64()); return;
        case bj::kind::uint64: out += std::to_string(v.get_uint64()); return;
        case bj::kind::double_: {
            double d = v.get_double();
            // JSON has no infinity or NaN, so such doubles are written as null. to_chars gives the
            // shortest text that reads back as the same double.
            if (!std::isfinite(d)) { out += "null"; return; }
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            out.append(buf, r.ptr);
            return;
        }
        case bj::kind::string: writeString(out, v.get_string()); return;
        case bj::kind::array: {
            const auto& a = v.get_array();
            // Empty containers are written without newlines, even when indenting.
            if (a.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ',';
                first = false;
                newline(out, o.indent, depth + 1);
                writeValue(out, e, o, depth + 1);
            }
            newline(out, o.indent, depth);
            out += ']';
            return;
        }
        case bj::kind::object: {
            const auto& obj = v.get_object();
            if (obj.empty()) { out += "{}"; return; }
            std::vector<const bj::key_value_pair*> items;
            items.reserve(obj.size());
            for (const auto& kv : obj) items.push_back(&kv);
            // Only the outermost object is sorted, and stable_sort keeps duplicate keys in their
            // original order.
            if (o.sortKeys && depth == 0)
                std::stable_sort(items.begin(), items.end(),
                                 [](auto* a, auto* b) { return a->key() < b->key(); });
            out += '{';
            bool first = true;
            for (auto* kv : items) {
                if (!first) out += ',';
                first = false;
                newline(out, o.indent, depth + 1);
                writeString(out, kv->key());
                // Indented output puts a space after the colon, as in "a": 1.
                out += o.indent > 0 ? ": " : ":";
                writeValue(out, kv->value(), o, depth + 1);
            }
            newline(out, o.indent, depth);
            out += '}';
            return;
        }
    }
}

std::string describe(const boost::system::error_code& ec, std::string_view text, size_t at) {
    // Input that is only white space reports end of input instead of an offset.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "unexpected end of JSON input";
    return "invalid JSON at offset " + std::to_string(at) + ": " + ec.message();
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string write(const bj::value& v, WriteOptions options) {
    std::string out;
    writeValue(out, v, options, 0);
    return out;
}

void appendValue(std::string& out, const bj::value& v) { writeValue(out, v, WriteOptions{}, 0); }
void appendString(std::string& out, std::string_view s) { writeString(out, s); }

Result<bj::value> parseDocument(std::string_view text) { return parseDocument(text, {}); }

Result<bj::value> parseDocument(std::string_view text, bj::storage_ptr sp) {
    // The parser's own working memory stays on the stack for small documents.
    unsigned char temp[1024];
    // The constructor's storage is for the parser's own use; reset(sp) chooses the memory of the
    // value that release returns.
    bj::parser p(bj::storage_ptr(), bj::parse_options(), temp);
    p.reset(std::move(sp));
    boost::system::error_code ec;
    // write_some stops after the first complete value and returns how many characters it used. An
    // incomplete result means the text ended inside the value, as in {"a":1 with no closing brace.
    size_t n = p.write_some(text.data(), text.size(), ec);
    if (ec == bj::error::incomplete) return fail("unexpected end of JSON input");
    if (ec) return fail(describe(ec, text, n));
    auto rest = text.substr(n);
    size_t bad = rest.find_first_not_of(" \t\r\n");
    // Trailing text such as {} x fails with "invalid character 'x' after top-level value".
    if (bad != std::string_view::npos)
        return fail(std::string("invalid character '") + rest[bad] + "' after top-level value");
    return p.release();
}

Result<bj::value> parseFirstValue(std::string_view text) {
    bj::parser p;
    boost::system::error_code ec;
    size_t n = p.write_some(text.data(), text.size(), ec);
    // Unlike parseDocument, input of only white space reports EOF and a cut-off value reports
    // unexpected EOF; bytes after a complete value are never examined.
    if (ec == bj::error::incomplete)
        return fail(text.find_first_not_of(" \t\r\n") == std::string_view::npos ? "EOF" : "unexpected EOF");
    if (ec) return fail(describe(ec, text, n));
    return p.release();
}

std::string_view kindName(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "bool";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "number";
        case bj::kind::string: return "string";
        case bj::kind::array: return "array";
        case bj::kind::object: return "object";
    }
    return "value";
}

Result<Fields> Fields::of(const bj::value& v, std::string_view recordName) {
    // Null gives a view with no object, so every lookup finds nothing and each field keeps its
    // value.
    if (v.is_null()) return Fields(nullptr, recordName);
    if (!v.is_object())
        return fail("json: cannot unmarshal " + std::string(kindName(v)) + " into value of type " +
                    std::string(recordName));
    return Fields(&v.get_object(), recordName);
}

const bj::value* Fields::find(std::string_view key) const {
    if (!obj_) return nullptr;
    const bj::value* found = nullptr;
    // Every key is compared, so for {"To":"a","to":"b"} the later "b" is returned.
    for (const auto& kv : *obj_)
        if (asciiEqualFold(kv.key(), key)) found = &kv.value();
    return found;
}

std::string Fields::typeError(const bj::value& v, std::string_view key, std::string_view type) const {
    std::string what(kindName(v));
    // Numbers show their text. For example, 3 under "type" gives: json: cannot unmarshal number 3
    // into field SignalMessage.type of type string.
    if (v.is_number()) what += " " + json::write(v);
    return "json: cannot unmarshal " + what + " into field " + record_ + "." + std::string(key) + " of type " +
           std::string(type);
}

Status Fields::text(std::string_view key, std::string& out) const {
    const bj::value* v = find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(*v, key, "string"));
    out = std::string(v->get_string());
    return {};
}

Status Fields::integer(std::string_view key, std::int64_t& out) const {
    const bj::value* v = find(key);
    if (!v || v->is_null()) return {};
    // Only int64 is accepted. Boost.JSON stores 1.5 and 2.0 as doubles and numbers above the int64
    // range as uint64, so these fail as the wrong type.
    if (v->is_int64()) {
        out = v->get_int64();
        return {};
    }
    return fail(typeError(*v, key, "int"));
}

Status Fields::boolean(std::string_view key, bool& out) const {
    const bj::value* v = find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_bool()) return fail(typeError(*v, key, "bool"));
    out = v->get_bool();
    return {};
}

}  // namespace orx::json
