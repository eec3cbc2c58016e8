/*
 * Checks parseOptions against a table of argument lists. A flag takes one or two leading dashes,
 * and its value comes after "=" or as the next argument. Parsing stops at the first non-flag or at
 * "--", and a boolean flag takes a value only through "=". Each result says whether to proceed,
 * which exit code to use (0 for help, 2 for errors) and what text to print. Whenever the program
 * is not to proceed, that text must carry the full usage list.
 */
#include <gtest/gtest.h>

#include "host/options.hpp"

namespace orx::host {

TEST(Options, GoFlagForms) {
    struct Case {
        std::vector<std::string> args;
        bool proceed;
        int code;
        std::string dataDir, config, firstLine;
        // Defaults to false so only the boolean cases need to state it.
        bool headless = false;
    } cases[] = {
        {{}, true, 0, "", "", ""},
        {{"-data-dir", "./d"}, true, 0, "./d", "", ""},
        {{"--data-dir=./d", "-config=c.json"}, true, 0, "./d", "c.json", ""},
        {{"--config", "x", "rest", "-bogus"}, true, 0, "", "x", ""},  // options end at "rest"
        {{"--", "-bogus"}, true, 0, "", "", ""},
        {{"-data-dir="}, true, 0, "", "", ""},
        {{"-h"}, false, 0, "", "", "Usage of orx-station:"},
        {{"--help"}, false, 0, "", "", "Usage of orx-station:"},
        {{"-bogus"}, false, 2, "", "", "flag provided but not defined: -bogus"},
        {{"-config"}, false, 2, "", "", "flag needs an argument: -config"},
        {{"---config=x"}, false, 2, "", "", "bad flag syntax: ---config=x"},
        // A boolean takes no separate value: "./d" after it ends the options.
        {{"-headless", "./d"}, true, 0, "", "", "", true},
        {{"--headless", "-data-dir", "d"}, true, 0, "d", "", "", true},
        {{"-data-dir=d", "-headless=true"}, true, 0, "d", "", "", true},
        {{"-headless=1", "-headless=False"}, true, 0, "", "", "", false},
        {{"-headless=yes"}, false, 2, "", "", "invalid boolean value \"yes\" for -headless: parse error"},
    };
    for (const auto& c : cases) {
        auto out = parseOptions("orx-station", c.args);
        // Failures are labelled by the first argument, or "(none)" for an empty list.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(out.proceed, c.proceed) << label;
        EXPECT_EQ(out.exitCode, c.code) << label;
        EXPECT_EQ(out.options.dataDir, c.dataDir) << label;
        EXPECT_EQ(out.options.config, c.config) << label;
        EXPECT_EQ(out.options.headless, c.headless) << label;
        // Only the text up to the first newline is compared; with no newline, find returns npos
        // and substr takes the whole output, so an empty output matches "".
        EXPECT_EQ(out.output.substr(0, out.output.find('\n')), c.firstLine) << label;
        // Help and errors alike print the usage list: each flag on one line and its description on
        // the next, indented.
        if (!c.proceed) {
            EXPECT_NE(out.output.find("  -config string\n    \tTURN/STUN configuration file\n"), std::string::npos);
            EXPECT_NE(out.output.find("  -data-dir string\n    \tDesktop data directory\n"), std::string::npos);
            EXPECT_NE(out.output.find("  -headless\n    \tRun without the desktop window\n"), std::string::npos);
        }
    }
}

}  // namespace orx::host
