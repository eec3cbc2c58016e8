// The process-wide log: every line starts with "yyyy/mm/dd hh:mm:ss " in local
// time and goes to standard error and, once opened, to the log file. A failed
// write to one target never keeps the line from the other. No levels.
//
// Thread-safe.
#pragma once
#include <spdlog/fmt/fmt.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orx::log {

// Writes one line.
void line(std::string_view text);

template <class... Args>
void f(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
}

// Opens (appending, creating with permission 0600) the log file and adds it
// as the second target.
Status openFile(const std::string& path);

// Sets the output back to standard error alone and closes the file.
void closeFile();

}  // namespace orx::log
