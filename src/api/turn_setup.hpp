// First-run relay credentials: the check whether they are still unset and
// the careful save into the configuration file.
#pragma once
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orx::api {

// The factory pair that never counts as configured.
inline constexpr std::string_view kFactoryTurnUser = "admin";
inline constexpr std::string_view kFactoryTurnPassword = "relay579";

bool NeedsTURNSetup();

// Checks the pair, merges it into the file at configPath (keeping every key
// the file has), writes a temporary file, syncs it and renames it over the
// file; only then replaces the process-wide Config.
Status SaveTURNCredentials(const std::string& configPath, std::string_view username, std::string_view password);

}  // namespace orx::api
