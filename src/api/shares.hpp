// The share list and revocation ("/api/shares") and the viewers' share
// information endpoints.
#pragma once
#include "http/request.hpp"

namespace orx::api {

http::Handler SharesHandler();
http::Handler ShareInfoHandler();
http::Handler BatchShareInfoHandler();

}  // namespace orx::api
