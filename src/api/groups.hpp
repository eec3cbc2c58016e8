// "/api/groups": named device groups with their bound script and UI.
#pragma once
#include "http/request.hpp"

namespace orx::api {

http::Handler GroupsHandler();

}  // namespace orx::api
