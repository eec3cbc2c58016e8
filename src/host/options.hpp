// Command-line options, read the way Go's flag package reads them: one or two
// dashes, the value after "=" or as the next argument, parsing stops at the
// first non-option or after "--". A boolean option takes no separate value
// ("-headless", or "-headless=false").
#pragma once
#include <string>
#include <vector>

namespace orx::host {

struct Options {
    std::string dataDir;  // "data-dir"
    std::string config;   // "config"
    bool headless = false;  // "headless": no window even when a display exists
};

struct ParseOutcome {
    bool proceed = true;  // false: exit with `exitCode` after printing `output` to stderr
    int exitCode = 0;
    std::string output;
    Options options;
};

ParseOutcome parseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace orx::host
