// The one message format of "/ws": {"type","from","to","data"}. "to" is
// written only when not empty, "data" only when the message had it (a null
// stays null). Keys are read without regard to letter case.
#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orx::signaling {

struct SignalMessage {
    std::string Type;
    std::string From;
    std::string To;
    std::optional<boost::json::value> Data;  // absent vs. present (possibly null)
};

// Data's memory comes from sp when given (it must outlive the message).
Result<SignalMessage> parseSignalMessage(std::string_view text, boost::json::storage_ptr sp = {});
std::string serialize(const SignalMessage& m);

}  // namespace orx::signaling
