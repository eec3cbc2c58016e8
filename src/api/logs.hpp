// "/api/logs": script log lines per device, trimmed to the newest 1000.
#pragma once
#include "http/request.hpp"

namespace orx::api {

// Lines kept per device (and returned by a read).
inline constexpr int kLogLinesPerDevice = 1000;

http::Handler LogsHandler();

}  // namespace orx::api
