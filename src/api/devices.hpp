// "/api/devices": the record of every device the console has seen.
#pragma once
#include "http/request.hpp"

namespace orx::api {

http::Handler DevicesHandler();

}  // namespace orx::api
