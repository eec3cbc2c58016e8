/*
 * Turns the argument list into Options plus a decision to go on or exit. Help requests exit 0 with
 * the usage text; every other failure exits 2 with a message followed by the usage text. Arguments
 * after the last option are left unread.
 */
#include "host/options.hpp"

namespace orx::host {
namespace {

std::string usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -config string\n"
           "    \tTURN/STUN configuration file\n"
           "  -data-dir string\n"
           "    \tDesktop data directory\n"
           "  -headless\n"
           "    \tRun without the desktop window\n";
}

// The spellings Go's strconv.ParseBool accepts.
bool parseBool(const std::string& v, bool& out) {
    // The comma operator stores the value and then returns true. Any other spelling, such as
    // "yes", is rejected.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return out = true, true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return out = false, true;
    return false;
}

}  // namespace

ParseOutcome parseOptions(const std::string& program, const std::vector<std::string>& args) {
    ParseOutcome out;
    // An empty message, used for help, prints only the usage text.
    auto failWith = [&](std::string message, int code) {
        out.proceed = false;
        out.exitCode = code;
        out.output = (message.empty() ? "" : message + "\n") + usage(program);
        return out;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" or any argument not starting with a dash ends the options.
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
        size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--"
        std::string name = a.substr(dashes);
        // Rejects forms such as "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + a, 2);
        std::string value;
        bool hasValue = false;
        // The split is at the first "=", so "-config=a=b" sets config to "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") return failWith("", 0);
        if (name == "headless") {
            // A bare "-headless" never takes the next argument, so in "-headless false" the word
            // "false" ends the options and headless stays true.
            if (!hasValue) {
                out.options.headless = true;
            } else if (!parseBool(value, out.options.headless)) {
                return failWith("invalid boolean value \"" + value + "\" for -headless: parse error", 2);
            }
            continue;
        }
        std::string* target = name == "data-dir" ? &out.options.dataDir : name == "config" ? &out.options.config : nullptr;
        if (!target) return failWith("flag provided but not defined: -" + name, 2);
        if (!hasValue) {
            if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name, 2);
            // The next argument is taken as it is, even if it starts with a dash: "-config
            // -headless" sets config to "-headless". If a flag is repeated, the last value wins.
            value = args[++i];
        }
        *target = value;
    }
    return out;
}

}  // namespace orx::host
