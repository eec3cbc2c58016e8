// orx-device-sim: entry. Parses the options, then either runs the file
// exchange helper or starts the phones on one io_context thread.
#include <gst/gst.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <iostream>

#include "sim.hpp"

using namespace orx::sim;

namespace {

// The elements a session needs; a missing one is reported before any phone connects.
bool checkPlugins(const Options& o) {
    // The base elements any session needs, plus the encoder and payloader for the chosen codec;
    // anything other than "vp8" takes the H.264 pair.
    std::vector<const char*> needed = {"webrtcbin", "appsrc", "queue", "capsfilter", "audiotestsrc", "audioconvert", "audioresample",
                                       "opusenc", "rtpopuspay", "nicesrc", "dtlssrtpenc", "sctpenc"};
    if (o.codec == "vp8") needed.insert(needed.end(), {"vp8enc", "rtpvp8pay"});
    else needed.insert(needed.end(), {"x264enc", "rtph264pay"});
    bool ok = true;
    // Every missing element is reported, not only the first, before returning false.
    for (auto* name : needed) {
        // A found factory is a held reference, so it is unreferenced right away.
        GstElementFactory* f = gst_element_factory_find(name);
        if (!f) {
            std::fprintf(stderr, "orx-device-sim: GStreamer element %s is missing (install the packages of scripts/install-deps)\n", name);
            ok = false;
        } else gst_object_unref(f);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseOptions(argc, argv);
    // A failure with an empty message is a help request: usage goes to stdout with exit code 0;
    // otherwise the error and the usage go to stderr with exit code 2.
    if (!parsed) {
        if (!parsed.error().message.empty()) std::fprintf(stderr, "orx-device-sim: %s\n\n", parsed.error().message.c_str());
        std::fputs(usageText().c_str(), parsed.error().message.empty() ? stdout : stderr);
        return parsed.error().message.empty() ? 0 : 2;
    }
    Options o = std::move(*parsed);
    // The exchange helper runs before GStreamer is initialised and needs none of the phone setup.
    if (!o.exchangeAction.empty()) return runExchange(o);

    ::signal(SIGPIPE, SIG_IGN);
    gst_init(nullptr, nullptr);
    if (!checkPlugins(o)) return 1;

    std::error_code ec;
    // Only a temporary sandbox made here is removed at exit; a given sandboxRoot is kept.
    bool tempSandbox = o.sandboxRoot.empty();
    if (tempSandbox) {
        char tmpl[] = "/tmp/orx-device-sim.XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::perror("orx-device-sim: mkdtemp");
            return 1;
        }
        o.sandboxRoot = tmpl;
    }
    fs::create_directories(o.sandboxRoot, ec);
    // Made absolute so that every device's sandbox path is independent of the working directory.
    o.sandboxRoot = fs::absolute(o.sandboxRoot);

    std::shared_ptr<Confinement> confinement;
    if (o.confine) {
        auto c = Confinement::prepare();
        if (!c) {
            std::fprintf(stderr, "orx-device-sim: %s\n", c.error().message.c_str());
            return 1;
        }
        confinement = *c;
    }

    asio::io_context io;
    Observer observer(o.observe);
    std::vector<std::shared_ptr<Device>> devices;
    // Devices are numbered from o.first, and that number sets each identity.
    for (int i = 0; i < o.count; ++i) {
        auto d = std::make_shared<Device>(io, o, makeIdentity(o, o.first + i), observer, confinement);
        d->clipboard = "clipboard of " + d->identity().name;
        devices.push_back(d);
        std::fprintf(stderr, "orx-device-sim: %s %s uuid %s sandbox %s\n", d->identity().clientId.c_str(), d->identity().name.c_str(),
                     d->identity().uuid.c_str(), d->sandbox().root().c_str());
    }
    std::shared_ptr<Discovery> discovery;
    if (o.discovery) {
        // Each announcement is applied to every device; the lambda refers to devices, which
        // outlives io.run().
        auto started = Discovery::start(io, o, observer, [&devices](StationSettings s) {
            for (auto& d : devices) d->useStation(s);
        });
        if (!started) {
            std::fprintf(stderr, "orx-device-sim: discovery: %s\n", started.error().message.c_str());
            return 1;
        }
        discovery = *started;
    }
    std::vector<std::shared_ptr<EncodeOnly>> encoders;
    // In encode-only mode the devices are never started, so no phone connects; only the encoders
    // run.
    if (o.encodeOnly) {
        for (auto& d : devices) {
            auto e = EncodeOnly::start(io, d->screen(), o);
            if (!e) {
                std::fprintf(stderr, "orx-device-sim: encoder: %s\n", e.error().message.c_str());
                return 1;
            }
            encoders.push_back(*e);
        }
    } else {
        for (auto& d : devices) d->start();
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stops devices, encoders and discovery, then io.stop() makes run() return even if work is
    // still pending.
    signals.async_wait([&](boost::system::error_code, int) {
        for (auto& d : devices) d->stop();
        encoders.clear();
        if (discovery) discovery->stop();
        io.stop();
    });
    io.run();
    encoders.clear();
    // Devices are released before the temporary sandbox is removed.
    devices.clear();
    if (tempSandbox) fs::remove_all(o.sandboxRoot, ec);
    return 0;
}
