// Telling device agents where the station is: one limited UDP broadcast
// ("scan_server" to port 52612), or an HTTP POST to port 52613 of every
// address of a range ("/connectServer").
#pragma once
#include <string>
#include <vector>

#include "http/request.hpp"
#include "util/error.hpp"

namespace orx::api {

inline constexpr unsigned short kScanPort = 52612;
inline constexpr unsigned short kConnectPort = 52613;

// The addresses from the start's last octet to the end's, within the start's
// /24; "invalid IPv4 address" when either does not parse.
Result<std::vector<std::string>> generateIPRange(const std::string& startIp, const std::string& endIp);

// The scan datagram's payload for a local address.
std::string scanPayload(const std::string& localIp);
// The import form for an announced address.
std::string connectForm(const std::string& ip);

// Sends the scan datagram once; the error names the failed step.
Status broadcastScan(const std::string& payload);

http::Handler ScanDevicesHandler();
http::Handler ImportDevicesHandler();

}  // namespace orx::api
