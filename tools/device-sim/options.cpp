// Command line of orx-device-sim.
#include <charconv>
#include <cstdlib>

#include "sim.hpp"

namespace orx::sim {

// The misbehaviour list is built at call time from knownMisbehaviours and joined with ", ", so the
// help text names exactly the switches --misbehave accepts.
std::string usageText() {
    return R"(orx-device-sim: simulated device agents for an ORX station

Phones:
  --station ADDR        station as host[:port] or ws://host[:port]/ws (default port 8080);
                        without it the phones wait for a discovery announcement
  --device-key HEX      the device key (64 lower-case hex digits); default: $ORX_DEVICE_KEY
  --count N             phones in this process (default 1)
  --first N             number of the first phone (default 1)
  --fleet NAME          seed of the phones' stable identifiers and uuids (default "sim")
  --name-prefix TEXT    phone names are TEXT-01, TEXT-02... (default "SimPhone")
  --group NAME          the reported "deviceGroup" (default none)
  --os-version V, --model M, --agent-version V   reported in the device info
  --screen WxH          portrait touch coordinates (default 750x1334)
  --video WxH           portrait video size (default 360x640)
  --fps N               frame rate until a "PushFlow" says otherwise (default 10)
  --codec vp8|h264      preferred video codec; the other one is used when the offer lacks it
  --sandbox DIR         folder holding one sandbox per phone (default: a new folder in /tmp)
  --observe FILE|-      write every received command as one JSON line (to FILE or stdout)
  --ice-address ADDR    give ICE this local address (repeatable); 127.0.0.1 makes loopback
                        sessions possible (libnice gathers no loopback address by itself)
  --stun HOST:PORT      STUN server for the phones' ICE
  --turn USER:PASS@HOST:PORT   TURN server for the phones' ICE
  --discovery           listen for "scan_server" (UDP 52612) and POST /connectServer (TCP 52613)
  --discovery-address A bind the discovery listeners to A (default 0.0.0.0)
  --scan-port N, --connect-port N   other discovery ports (tests)
  --reconnect-ms N      first pause before reconnecting to the hub (default 2000, doubles to 30 s)
  --reboot-ms N         how long shutdown/reboot/respring keep a phone away (default 3000)
  --command-limit-ms N  time limit of "execute_shell" (default 30000, as agents have; lower for tests)
  --shell PATH          interactive shell (default /bin/bash, else /bin/sh)
  --no-confine          run shells without the private mount namespace (not recommended)
  --misbehave A[,B...]  break the protocol on purpose, for the console's error paths:
                        )" + [] {
        std::string s;
        for (auto& n : knownMisbehaviours()) s += (s.empty() ? "" : ", ") + n;
        return s;
    }() + R"(

Benchmark baseline:
  --encode-only         no station: each phone encodes its screen (same encoder settings) into
                        a fakesink, without WebRTC

File exchange helper (talks to the station's "/api/file/*" with the device key):
  --upload FILE [--path FOLDER] [--name NAME]
  --list [FOLDER]
  --download NAME [--path FOLDER] [--out FILE]
)";
}

namespace {

Result<int> number(std::string_view text, std::string_view what, int lo, int hi) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi)
        return fail(std::string(what) + ": expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

// Splits at the first 'x', and both sides must be 16 to 8192. "750x1334" gives {750, 1334}, while
// "750" or "10x20" fail.
Result<std::pair<int, int>> size(std::string_view text, std::string_view what) {
    auto x = text.find('x');
    if (x == std::string_view::npos) return fail(std::string(what) + ": expected WxH");
    auto w = number(text.substr(0, x), what, 16, 8192);
    auto h = number(text.substr(x + 1), what, 16, 8192);
    if (!w) return fail(w.error().message);
    if (!h) return fail(h.error().message);
    return std::pair{*w, *h};
}

// The part after the last ':' is the port (1 to 65535) and the rest is the host. Text containing
// ']' is taken whole as the host with the default port. "hub" gives hub and def, "hub:9000" gives
// port 9000, and ":9000" fails because the host is empty.
Result<std::pair<std::string, unsigned short>> hostPort(std::string_view text, unsigned short def) {
    std::string host(text);
    unsigned short port = def;
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(']') == std::string_view::npos) {
        auto p = number(text.substr(colon + 1), "port", 1, 65535);
        if (!p) return fail(p.error().message);
        port = static_cast<unsigned short>(*p);
        host = std::string(text.substr(0, colon));
    }
    if (host.empty()) return fail("missing host");
    return std::pair{host, port};
}

// Requires exactly 64 characters from 0-9 and a-f; upper-case hex is rejected.
bool hexKey(std::string_view k) {
    if (k.size() != 64) return false;
    for (char c : k)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

Result<StationSettings> parseStation(std::string_view text) {
    if (text.starts_with("ws://")) text.remove_prefix(5);
    else if (text.starts_with("http://")) text.remove_prefix(7);
    if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
    auto hp = hostPort(text, 8080);
    if (!hp) return fail("--station: " + hp.error().message);
    StationSettings s;
    s.host = hp->first;
    s.port = hp->second;
    return s;
}

Result<Options> parseOptions(int argc, char** argv) {
    Options o;
    std::string stun, turn;
    // Read before the arguments so that --device-key overrides the environment.
    if (const char* k = std::getenv("ORX_DEVICE_KEY")) o.deviceKey = k;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        // "--option=value" is split into option and inline value at the first '='.
        if (a.starts_with("--") && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
        }
        // The second test catches an empty inline value such as "--group=", which then yields ""
        // instead of swallowing the next argument.
        bool hasInline = !value.empty() || std::string(argv[i]).find('=') != std::string::npos;
        // next consumes the following argument whatever it looks like. optionalNext leaves it
        // alone when it starts with "--", so a bare --list may be followed by another option.
        auto next = [&]() -> Result<std::string> {
            if (hasInline) return value;
            if (i + 1 >= argc) return fail(a + ": missing value");
            return std::string(argv[++i]);
        };
        auto optionalNext = [&]() -> std::string {
            if (hasInline) return value;
            if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) return argv[++i];
            return "";
        };
// On a missing value ORX_TAKE returns the error from parseOptions itself; otherwise it assigns the
// value to var.
#define ORX_TAKE(var)                       \
    do {                                    \
        auto v_ = next();                   \
        if (!v_) return fail(v_.error().message); \
        var = *v_;                          \
    } while (0)
        std::string v;
        // Help is reported as a failure with an empty message.
        if (a == "-h" || a == "--help") return fail("");
        else if (a == "--station") {
            ORX_TAKE(v);
            auto s = parseStation(v);
            if (!s) return fail(s.error().message);
            o.station = *s;
        } else if (a == "--device-key") ORX_TAKE(o.deviceKey);
        else if (a == "--count" || a == "--first" || a == "--fps" || a == "--reconnect-ms" || a == "--reboot-ms" || a == "--command-limit-ms" ||
                 a == "--scan-port" || a == "--connect-port") {
            ORX_TAKE(v);
            // Only --first may be 0. Upper bounds are 4096 phones, 30 fps, 65535 for the two port
            // options and 100000000 for the millisecond options.
            int lo = a == "--first" ? 0 : 1;
            int hi = a == "--count" ? 4096 : a == "--fps" ? 30 : a.ends_with("-port") ? 65535 : 100000000;
            auto n = number(v, a, lo, hi);
            if (!n) return fail(n.error().message);
            if (a == "--count") o.count = *n;
            else if (a == "--first") o.first = *n;
            else if (a == "--fps") o.fps = *n;
            else if (a == "--reconnect-ms") o.reconnectMs = *n;
            else if (a == "--reboot-ms") o.rebootMs = *n;
            else if (a == "--command-limit-ms") o.commandLimitMs = *n;
            else if (a == "--scan-port") o.scanPort = static_cast<unsigned short>(*n);
            else o.connectPort = static_cast<unsigned short>(*n);
        } else if (a == "--fleet") ORX_TAKE(o.fleet);
        else if (a == "--name-prefix") ORX_TAKE(o.namePrefix);
        else if (a == "--group") ORX_TAKE(o.group);
        else if (a == "--os-version") ORX_TAKE(o.osVersion);
        else if (a == "--model") ORX_TAKE(o.model);
        else if (a == "--agent-version") ORX_TAKE(o.agentVersion);
        else if (a == "--screen" || a == "--video") {
            ORX_TAKE(v);
            auto s = size(v, a);
            if (!s) return fail(s.error().message);
            if (a == "--screen") std::tie(o.screenWidth, o.screenHeight) = *s;
            else {
                // I420 halves both dimensions for its chroma planes, so odd video sizes are
                // refused. The screen size gets no such check.
                if (s->first % 2 || s->second % 2) return fail("--video: width and height must be even");
                std::tie(o.videoWidth, o.videoHeight) = *s;
            }
        } else if (a == "--codec") {
            ORX_TAKE(o.codec);
            if (o.codec != "vp8" && o.codec != "h264") return fail("--codec: vp8 or h264");
        } else if (a == "--sandbox") {
            ORX_TAKE(v);
            o.sandboxRoot = v;
        } else if (a == "--observe") ORX_TAKE(o.observe);
        else if (a == "--ice-address") {
            ORX_TAKE(v);
            o.iceAddresses.push_back(v);
        } else if (a == "--stun") ORX_TAKE(stun);
        else if (a == "--turn") ORX_TAKE(turn);
        else if (a == "--discovery") o.discovery = true;
        else if (a == "--discovery-address") ORX_TAKE(o.discoveryAddress);
        else if (a == "--shell") ORX_TAKE(o.shell);
        else if (a == "--no-confine") o.confine = false;
        else if (a == "--encode-only") o.encodeOnly = true;
        else if (a == "--misbehave") {
            ORX_TAKE(v);
            std::string_view rest = v;
            // Splits on commas and checks each name against knownMisbehaviours. An empty element,
            // as in "a,,b", is checked as an empty name, while a trailing comma simply ends the
            // loop.
            while (!rest.empty()) {
                auto comma = rest.find(',');
                std::string name(rest.substr(0, comma));
                if (!knownMisbehaviours().count(name)) return fail("--misbehave: unknown switch " + name);
                o.misbehave.insert(name);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (a == "--upload" || a == "--download") {
            // Stores "upload" or "download", which is reused in the later "needs --station"
            // message.
            o.exchangeAction = a.substr(2);
            ORX_TAKE(o.exchangeArg);
        } else if (a == "--list") {
            o.exchangeAction = "list";
            o.exchangeArg = optionalNext();
        } else if (a == "--path") ORX_TAKE(o.exchangePath);
        else if (a == "--name") ORX_TAKE(o.exchangeName);
        else if (a == "--out") ORX_TAKE(o.exchangeOut);
        else return fail("unknown option " + a);
#undef ORX_TAKE
    }
    // Checked after the loop, so the key may come from either the option or the environment.
    if (!hexKey(o.deviceKey))
        return fail("the device key (--device-key or ORX_DEVICE_KEY) must be 64 lower-case hexadecimal digits");
    // STUN and TURN settings are stored in the station settings, so they need --station. Parsing
    // them after the loop makes their position relative to --station irrelevant.
    if (!stun.empty() || !turn.empty()) {
        if (!o.station) return fail("--stun and --turn need --station");
        if (!stun.empty()) {
            auto hp = hostPort(stun, 3478);
            if (!hp) return fail("--stun: " + hp.error().message);
            o.station->stunIP = hp->first;
            o.station->stunPort = hp->second;
        }
        if (!turn.empty()) {
            // The username ends at the first ':' and the host starts after the last '@', so the
            // password may contain ':' or '@'. "u:pw@turn:3478" gives user u, password pw, host
            // turn and port 3478.
            auto at = turn.rfind('@');
            auto colon = turn.find(':');
            if (at == std::string::npos || colon == std::string::npos || colon > at) return fail("--turn: expected USER:PASS@HOST:PORT");
            auto hp = hostPort(std::string_view(turn).substr(at + 1), 3478);
            if (!hp) return fail("--turn: " + hp.error().message);
            o.station->turnUsername = turn.substr(0, colon);
            o.station->turnPassword = turn.substr(colon + 1, at - colon - 1);
            o.station->turnIP = hp->first;
            o.station->turnPort = hp->second;
        }
    }
    // File exchange always needs a station address. Any other run needs a station, discovery or
    // the encode-only baseline.
    if (!o.exchangeAction.empty() && !o.station) return fail("--" + o.exchangeAction + " needs --station");
    if (o.exchangeAction.empty() && !o.station && !o.discovery && !o.encodeOnly) return fail("give --station, or --discovery to wait for one");
    return o;
}

}  // namespace orx::sim
