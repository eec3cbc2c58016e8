// JSON as the station writes and reads it.
//
// Writing: objects keep the order they were built in unless sorted keys are
// asked for; "<", ">" and "&" (and U+2028, U+2029) are escaped as \u003c,
// \u003e, \u0026, so answers are safe to embed in HTML.
//
// Reading is lenient in the way every endpoint expects: keys are matched
// without regard to ASCII letter case (the last matching key wins), unknown
// keys are ignored, a missing key or a null leaves the field as it was, and a
// value of the wrong type is a decoding error.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orx::json {

namespace bj = boost::json;

struct WriteOptions {
    bool sortKeys = false;  // the outermost object is a key table: sort its keys (nested values keep their order)
    int indent = 0;         // spaces per level; 0 writes compact JSON
};

std::string write(const bj::value& v, WriteOptions options = {});
// Appends compact JSON to out (a hot path's way to build one message without
// intermediate strings).
void appendValue(std::string& out, const bj::value& v);
void appendString(std::string& out, std::string_view s);

// Parses one whole document: trailing data other than white space is an error.
Result<bj::value> parseDocument(std::string_view text);
// The same, with the value's memory taken from sp (e.g. a monotonic buffer
// that lives as long as the message being handled).
Result<bj::value> parseDocument(std::string_view text, bj::storage_ptr sp);

// Parses the first value of a stream and ignores what follows it, as a
// request body reader does.
Result<bj::value> parseFirstValue(std::string_view text);

// A lenient view over an object for decoding into a record.
class Fields {
public:
    // Fails unless the value is an object (or null, which decodes nothing).
    static Result<Fields> of(const bj::value& v, std::string_view recordName);

    Status text(std::string_view key, std::string& out) const;
    Status integer(std::string_view key, std::int64_t& out) const;
    Status boolean(std::string_view key, bool& out) const;
    // The raw value of a key (the last one matching), or nullptr.
    const bj::value* find(std::string_view key) const;

private:
    Fields(const bj::object* obj, std::string_view record) : obj_(obj), record_(record) {}
    std::string typeError(const bj::value& v, std::string_view key, std::string_view type) const;

    const bj::object* obj_;
    std::string record_;
};

// The kind of a JSON value as decoding errors name it ("string", "number"...).
std::string_view kindName(const bj::value& v);

}  // namespace orx::json
