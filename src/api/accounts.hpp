// Operator accounts and "/api/login". Passwords are stored as Argon2id PHC
// strings; rows from older installations that hold the plain password still
// verify, in constant time.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "util/error.hpp"

namespace orx::api {

// True when an account exists. Blocks; not for network threads. Ends the
// process (status 1) when the count cannot be read.
bool HasAnyUser();

// Creates the first and only account. Blocks (hashing, database); not for
// network threads.
Status CreateInitialDesktopUser(std::string_view username, std::string_view password);

// Checks a login: the lookup runs on the database thread, the hash check on
// the worker pool.
boost::asio::awaitable<bool> VerifyLogin(std::string username, std::string password);

// The stored form of a password (Argon2id, fresh salt). Blocks about 200 ms.
Result<std::string> hashPassword(std::string_view password);
// Checks a password against a stored text (hash form or legacy plain form).
bool checkStoredPassword(std::string_view stored, std::string_view password);

http::Handler LoginHandler();

}  // namespace orx::api
