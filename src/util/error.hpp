// Errors are values: an operation that can fail returns std::expected with an
// Error that carries the text the system shows.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace orx {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace orx
