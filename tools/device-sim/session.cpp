// One console's WebRTC session with a phone, on GStreamer's webrtcbin.
//
// The pipeline is built from the console's offer: the payload types and
// codec parameters are taken from the offer (webrtcbin aborts on a mismatch),
// the video is VP8 or H264 from an appsrc fed with the phone's screen, the
// sound is Opus (silent until "audio_control" switches it on), and the
// bundle policy is max-bundle (Chromium rejects an answer without BUNDLE).
//
// Every GStreamer callback runs on a GStreamer thread: it copies what it was
// given and posts it to the main loop, where the session may already be gone
// (the callbacks hold only a weak reference). Errors of the pipeline end this
// session only, never the process.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>

#include "sim.hpp"
#include "util/json.hpp"

namespace orx::sim {

namespace {

// The user data of every GStreamer signal, promise, bus handler and probe a session connects: a
// weak reference to the session, so work arriving after the session is gone does nothing, and the
// io_context whose loop runs that work.
struct Callback {
    std::weak_ptr<Session> session;
    asio::io_context* io;
};

// Destroy-notify for signal connections. It runs when the handler is disconnected or its object is
// finalised, and each connection owns its own Callback, so each one is freed once.
void freeCallback(gpointer data, GClosure*) { delete static_cast<Callback*>(data); }

template <class F>
void toMainLoop(gpointer data, F f) {
    // Runs f on the io_context's thread with the session, but only if the session still exists. f
    // must own copies of everything it uses, because GStreamer's argument pointers are only valid
    // during the callback.
    auto* cb = static_cast<Callback*>(data);
    // The weak_ptr is copied into the posted work, so the Callback itself may be freed before that
    // work runs.
    asio::post(*cb->io, [w = cb->session, f = std::move(f)]() mutable {
        if (auto s = w.lock()) f(*s);
    });
}

// Session and feed fields hold GStreamer elements as void*; this casts them back for the C API.
GstElement* el(void* p) { return static_cast<GstElement*>(p); }

// The payload type and caps chosen for one media section of the offer.
struct Section {
    std::string kind;          // "video", "audio", "application"
    std::string mid;
    // Stays -1 when no payload type of the section is acceptable; start() tests this.
    int pt = -1;
    std::string encoding;      // "VP8", "H264", "OPUS"
    std::string offerCaps;     // the offer's caps of that payload type, as webrtcbin reads them
};

// A missing field gives "", so the comparisons below need no null checks.
std::string attr(const GstStructure* s, const char* field) {
    const char* v = gst_structure_get_string(s, field);
    return v ? v : "";
}

// Tries the wanted encodings in preference order and, for each, the section's payload types in
// offer order; the first acceptable one wins. For example, with preferred "h264" and an offer of
// VP8 at 96 and constrained-baseline H264 at 102, it returns 102.
Section pickSection(const GstSDPMedia* media, const std::string& preferred) {
    Section sec;
    sec.kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    if (const char* mid = gst_sdp_media_get_attribute_val(media, "mid")) sec.mid = mid;
    // Data-channel and other sections keep only kind and mid, so the caller's list of mids stays
    // aligned with m-line indexes.
    if (sec.kind != "video" && sec.kind != "audio") return sec;
    std::vector<std::string> wanted = sec.kind == "audio" ? std::vector<std::string>{"OPUS"}
                                      : preferred == "h264" ? std::vector<std::string>{"H264", "VP8"}
                                                            : std::vector<std::string>{"VP8", "H264"};
    // H264: constrained baseline (what x264enc is asked for below) before plain baseline.
    for (int pass = 0; pass < 2; ++pass)
    for (auto& want : wanted) {
        // The second pass retries only H264, with the looser baseline test. With VP8 preferred,
        // any VP8 therefore beats a plain-baseline H264; with H264 preferred, a
        // constrained-baseline H264 wins first, then VP8, and only then plain baseline.
        if (pass == 1 && want != "H264") continue;
        for (guint j = 0; j < gst_sdp_media_formats_len(media); ++j) {
            int pt = std::atoi(gst_sdp_media_get_format(media, j));
            // The returned caps belong to this function and are released on both the reject and
            // accept paths.
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (!caps) continue;
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            std::string enc = attr(s, "encoding-name");
            // Upper-cased so that an offer written "vp8" or "opus" still matches.
            std::transform(enc.begin(), enc.end(), enc.begin(), ::toupper);
            bool ok = enc == want;
            if (ok && want == "H264") {
                // Packetisation mode 1 and a baseline profile, which x264 gives. GStreamer turns
                // "profile-level-id" into "profile" when it reads the offer.
                std::string pl = attr(s, "profile-level-id"), profile = attr(s, "profile");
                // Pass 0 accepts only the constrained form; pass 1 accepts any six-character
                // profile-level-id starting with "42", or a "baseline" profile.
                bool baseline = pass == 0 ? (profile == "constrained-baseline" || pl.starts_with("42e0"))
                                          : ((pl.size() == 6 && pl.starts_with("42")) || profile == "baseline");
                // A missing packetization-mode reads as "" and rejects the payload type.
                ok = attr(s, "packetization-mode") == "1" && baseline;
            }
            if (!ok) gst_caps_unref(caps);
            if (ok) {
                // The copy is renamed to application/x-rtp so that its string can later be parsed
                // back as RTP caps for the transceiver's codec-preferences.
                GstCaps* rtp = gst_caps_copy(caps);
                gst_structure_set_name(gst_caps_get_structure(rtp, 0), "application/x-rtp");
                gchar* t = gst_caps_to_string(rtp);
                sec.offerCaps = t;
                g_free(t);
                gst_caps_unref(rtp);
                gst_caps_unref(caps);
                sec.pt = pt;
                sec.encoding = want;
                return sec;
            }
        }
    }
    // Nothing matched: pt is still -1 and encoding is empty.
    return sec;
}

std::string rtpCaps(const Section& s) {
    // The caps filter between payloader and webrtcbin. Section {video, pt 96, VP8} gives
    // "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000".
    std::string caps = "application/x-rtp,media=" + s.kind + ",encoding-name=" + s.encoding + ",payload=" + std::to_string(s.pt);
    // Opus is described with a 48000 clock and two channels whatever it carries; video uses the
    // 90000 clock.
    if (s.encoding == "OPUS") caps += ",clock-rate=48000,encoding-params=(string)2";
    else caps += ",clock-rate=90000";
    // Matches the packetization mode that pickSection required of the offer.
    if (s.encoding == "H264") caps += ",packetization-mode=(string)1";
    return caps;
}

int bitrateFor(int w, int h, int fps, double clarity);

// The video encoder and payloader of a session (and of the benchmark baseline).
std::string videoEncoder(const std::string& codec, int bitrate) {
    // VP8's target-bitrate is in bit/s, while x264enc's bitrate is in kbit/s, hence the division:
    // 1500000 becomes bitrate=1500. Both keep a key frame at least every 60 frames, run one thread
    // and use no look-ahead.
    if (codec == "VP8")
        return "vp8enc name=venc deadline=1 cpu-used=8 lag-in-frames=0 end-usage=cbr threads=1 keyframe-max-dist=60 "
               "error-resilient=partitions target-bitrate=" + std::to_string(bitrate);
    // The H264 string ends in a caps filter, which VideoFeed::start extends with stream-format and
    // alignment fields.
    return "x264enc name=venc tune=zerolatency speed-preset=ultrafast key-int-max=60 threads=1 bitrate=" + std::to_string(bitrate / 1000) +
           " ! video/x-h264,profile=constrained-baseline";
}

int bitrateFor(int w, int h, int fps, double clarity) {
    // The rate is 0.12 bit per pixel per frame, scaled by the square of clarity. At 720x1280, 30
    // fps and clarity 1.0: 921600·30·0.12 = 3317760 bit/s; clarity 0.5 quarters that to 829440. At
    // 320x240 and 1 fps, 9216 is raised to the 60000 floor. An fps below 1 counts as 1.
    double bits = static_cast<double>(w) * h * std::max(fps, 1) * 0.12 * clarity * clarity;
    return static_cast<int>(std::clamp(bits, 60000.0, 4000000.0));
}

GstBuffer* wrapFrame(const std::shared_ptr<const Frame>& frame) {
    // Zero-copy: the buffer points into the frame's I420 bytes. A heap copy of the shared_ptr
    // keeps the frame alive until GStreamer frees the buffer, when the lambda deletes it. The
    // const_cast only fits the C signature; the memory is flagged read-only.
    auto* keep = new std::shared_ptr<const Frame>(frame);
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame->i420.data()), frame->i420.size(), 0,
                                       frame->i420.size(), keep, +[](gpointer p) { delete static_cast<std::shared_ptr<const Frame>*>(p); });
}

// The start of an encoding pipeline: raw I420 frames of this size pushed
// into the appsrc `name`, at most three waiting for the encoder.
std::string rawVideoSource(const std::string& name, int width, int height) {
    // framerate=0/1 because frames arrive at timer-driven, variable times and do-timestamp stamps
    // them on arrival. leaky=downstream drops the oldest waiting frames, so a slow encoder sees
    // recent pictures rather than a growing backlog.
    return "appsrc name=" + name + " is-live=true format=time do-timestamp=true caps=video/x-raw,format=I420,width=" +
           std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=0/1 ! queue max-size-buffers=3 leaky=downstream ! ";
}

// Builds a pipeline from its description; nothing is left behind on failure.
Result<GstElement*> launchPipeline(const std::string& desc) {
    GError* err = nullptr;
    // gst_parse_launch can return a pipeline and an error together; any error counts as failure
    // here, and both are released.
    GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
    if (pipe && !err) return pipe;
    std::string what = err ? err->message : "gst_parse_launch failed";
    if (err) g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return fail(what);
}

// Stops and releases a pipeline (its streaming threads end first).
void stopPipeline(void* pipeline) {
    // Accepts null, so destructors may call it after close() has already stopped the pipeline.
    if (!pipeline) return;
    // The switch to NULL state ends the streaming threads before the last reference goes, so no
    // streaming callback runs after this returns.
    gst_element_set_state(el(pipeline), GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// The time of the next frame at `fps`: one period after the last, or now
// when the schedule has fallen behind (or not started).
std::chrono::steady_clock::time_point nextFrameTime(std::chrono::steady_clock::time_point last, int fps) {
    auto now = std::chrono::steady_clock::now();
    // At 30 fps the period is 33333 µs. A schedule that has fallen behind restarts from now rather
    // than sending the missed frames in a burst.
    auto period = std::chrono::microseconds(1000000 / std::max(fps, 1));
    // A default-constructed time_point marks the first call.
    return last == std::chrono::steady_clock::time_point{} || last + period < now ? now : last + period;
}

}  // namespace

Session::Session(std::shared_ptr<Device> device, std::string peer)
    : device_(std::move(device)), peer_(std::move(peer)), fps_(device_->options().fps) {}

Session::~Session() {
    // The feed is left first, so the encoder's thread stops pushing into appsrc_ before the
    // pipeline goes. After close() these pointers are null and this does nothing.
    if (feed_ && appsrc_) feed_->unsubscribe(appsrc_);
    stopPipeline(pipeline_);
    if (channel_) g_object_unref(channel_);
    if (upload_ && upload_->fd >= 0) ::close(upload_->fd);
}

// Parses the offer, builds one webrtcbin pipeline with a branch per used section, configures
// transceivers and ICE, connects callbacks, starts the pipeline, then sets the remote description
// asynchronously; the answer follows in onRemoteDescriptionSet. A failure before launch leaves
// pipeline_ unset.
Status Session::start(const std::string& offerSdp) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offerSdp.c_str(), &sdp) != GST_SDP_OK || !sdp) return fail("the offer's SDP does not parse");
    const Options& o = device_->options();
    std::string desc = "webrtcbin name=w bundle-policy=max-bundle";
    bool anyMedia = false;
    std::vector<std::string> preferences;   // per webrtcbin sink pad, in link order
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        Section sec = pickSection(gst_sdp_message_get_media(sdp, i), o.codec);
        // Pushed for every section, skipped ones included, so onLocalCandidate can map webrtcbin's
        // m-line index to the offer's mid.
        mids_.push_back(sec.mid);
        if (sec.kind == "video") {
            // A video section without an acceptable codec ends the whole session, while an audio
            // section without Opus is merely skipped.
            if (sec.pt < 0) {
                gst_sdp_message_free(sdp);
                return fail("the offer has neither VP8 nor H264 (packetization-mode 1, baseline)");
            }
            // A further video section gets only its mid recorded.
            if (codec_.size()) continue;   // one video track
            codec_ = sec.encoding;
            // Encoded frames come from the phone's shared feed (VideoFeed).
            desc += std::string(" appsrc name=vsrc is-live=true format=time do-timestamp=true max-bytes=2000000 caps=") +
                    (codec_ == "VP8" ? "video/x-vp8" : "video/x-h264,stream-format=byte-stream,alignment=au") +
                    " ! queue max-size-buffers=60 leaky=downstream";
            if (codec_ == "VP8") desc += " ! rtpvp8pay mtu=1200 picture-id-mode=15-bit pt=" + std::to_string(sec.pt);
            else desc += " ! rtph264pay mtu=1200 config-interval=-1 aggregate-mode=zero-latency pt=" + std::to_string(sec.pt);
            desc += " ! " + rtpCaps(sec) + " ! w.";
            preferences.push_back(sec.offerCaps);
            anyMedia = true;
        } else if (sec.kind == "audio") {
            if (sec.pt < 0 || audioSrc_) continue;   // no Opus: that section stays without a track
            // 960 samples at 48 kHz make 20 ms, matching opusenc's frame-size. The freq only
            // matters once setAudio switches to the sine wave.
            desc += " audiotestsrc name=asrc is-live=true wave=silence volume=0.4 freq=660 samplesperbuffer=960"
                    " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2"
                    " ! opusenc bitrate=32000 frame-size=20 ! rtpopuspay pt=" + std::to_string(sec.pt) +
                    " ! " + rtpCaps(sec) + " ! w.";
            preferences.push_back(sec.offerCaps);
            // A non-null marker, so a second audio section is skipped; it is replaced below by the
            // real element, or by null if none exists.
            audioSrc_ = reinterpret_cast<void*>(1);   // set to the element below
            anyMedia = true;
        }
    }
    gst_sdp_message_free(sdp);
    // The offer had only data or unusable sections; nothing has been built yet.
    if (!anyMedia) return fail("the offer has no video or audio section");

    auto launched = launchPipeline(desc);
    // pipeline_ is still null, so there is nothing to release.
    if (!launched) return fail("pipeline: " + launched.error().message);
    GstElement* pipe = *launched;
    pipeline_ = pipe;
    GstBin* bin = GST_BIN(pipe);
    webrtc_ = gst_bin_get_by_name(bin, "w");
    appsrc_ = gst_bin_get_by_name(bin, "vsrc");
    // Null when the description has no such element, which also clears the audio marker.
    audioSrc_ = gst_bin_get_by_name(bin, "asrc");
    // The elements stay alive with the pipeline.
    for (void* p : {webrtc_, appsrc_, audioSrc_})
        if (p) gst_object_unref(p);

    // Transceivers: send only, preferring exactly the offer's caps of the
    // chosen payload type, so that webrtcbin matches each to its section.
    for (std::size_t i = 0; i < preferences.size(); ++i) {
        // Each "w." link requested the next sink pad in order, so sink_i corresponds to
        // preferences[i].
        GstPad* pad = gst_element_get_static_pad(el(webrtc_), ("sink_" + std::to_string(i)).c_str());
        if (!pad) continue;
        GstWebRTCRTPTransceiver* trans = nullptr;
        // g_object_get returns a new reference, released below.
        g_object_get(pad, "transceiver", &trans, nullptr);
        if (trans) {
            GstCaps* caps = gst_caps_from_string(preferences[i].c_str());
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            if (caps) g_object_set(trans, "codec-preferences", caps, nullptr);
            if (caps) gst_caps_unref(caps);
            gst_object_unref(trans);
        }
        gst_object_unref(pad);
    }

    // ICE: addresses given explicitly (loopback in tests), STUN and TURN of the station.
    if (!o.iceAddresses.empty()) {
        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        for (auto& a : o.iceAddresses) {
            gboolean ok = FALSE;
            // ok stays FALSE when webrtcbin has no ICE agent, which is reported as a refusal too.
            if (ice) g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
            if (!ok) device_->observe(peer_, {{"event", "ice_address_refused"}, {"address", a}});
        }
        if (ice) g_object_unref(ice);
    }
    if (auto& st = device_->station()) {
        if (!st->stunIP.empty())
            g_object_set(webrtc_, "stun-server", ("stun://" + st->stunIP + ":" + std::to_string(st->stunPort)).c_str(), nullptr);
        if (!st->turnIP.empty() && !st->turnUsername.empty()) {
            // Escaped because they go into the URL's user-info part, where a ':' or '@' would
            // otherwise split the URL in the wrong place.
            gchar* user = g_uri_escape_string(st->turnUsername.c_str(), nullptr, FALSE);
            gchar* pass = g_uri_escape_string(st->turnPassword.c_str(), nullptr, FALSE);
            std::string url = std::string("turn://") + user + ":" + pass + "@" + st->turnIP + ":" + std::to_string(st->turnPort);
            g_free(user);
            g_free(pass);
            g_object_set(webrtc_, "turn-server", url.c_str(), nullptr);
        }
    }

    // Each connection gets its own Callback, freed by its own destroy-notify.
    auto cb = [this] { return new Callback{weak_from_this(), &device_->io()}; };
    g_signal_connect_data(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer data) {
        // Copied because the string belongs to webrtcbin.
        std::string c = cand ? cand : "";
        toMainLoop(data, [mline, c](Session& s) { s.onLocalCandidate(static_cast<int>(mline), c); });
    }), cb(), freeCallback, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* channel, gpointer data) {
        // Ordering: the session learns of the channel first, then its events.
        g_object_ref(channel);
        toMainLoop(data, [channel](Session& s) { s.onDataChannel(channel); });
        auto* owner = static_cast<Callback*>(data);
        // Each channel handler gets its own copy of this handler's session reference and
        // io_context, so each can be freed on its own.
        auto mk = [owner] { return new Callback{*owner}; };
        g_signal_connect_data(channel, "on-open", G_CALLBACK(+[](GObject*, gpointer d) {
            toMainLoop(d, [](Session& s) { s.onChannelOpen(); });
        }), mk(), freeCallback, GConnectFlags(0));
        g_signal_connect_data(channel, "on-close", G_CALLBACK(+[](GObject*, gpointer d) {
            toMainLoop(d, [](Session& s) { s.onChannelClosed(); });
        }), mk(), freeCallback, GConnectFlags(0));
        g_signal_connect_data(channel, "on-error", G_CALLBACK(+[](GObject*, GError* e, gpointer d) {
            std::string what = e ? e->message : "data channel error";
            // A channel error is treated like a pipeline error and ends the session.
            toMainLoop(d, [what](Session& s) { s.onPipelineError(what); });
        }), mk(), freeCallback, GConnectFlags(0));
        g_signal_connect_data(channel, "on-message-string", G_CALLBACK(+[](GObject*, gchar* str, gpointer d) {
            std::string text = str ? str : "";
            toMainLoop(d, [text = std::move(text)](Session& s) mutable { s.onText(std::move(text)); });
        }), mk(), freeCallback, GConnectFlags(0));
        g_signal_connect_data(channel, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* bytes, gpointer d) {
            gsize n = 0;
            const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
            // Null bytes give p null and n 0, so the copy is empty.
            std::vector<std::uint8_t> copy(p, p + n);
            toMainLoop(d, [copy = std::move(copy)](Session& s) mutable { s.onBinary(std::move(copy)); });
        }), mk(), freeCallback, GConnectFlags(0));
        // The console's channel may be open already when it is announced.
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(channel, "ready-state", &state, nullptr);
        // If the channel opened before these handlers were connected, on-open will not fire. If
        // both paths report it, onChannelOpen's infoSent_ guard ignores the second.
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) toMainLoop(data, [](Session& s) { s.onChannelOpen(); });
    }), cb(), freeCallback, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "notify::ice-connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
        GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
        // The state is read on the GStreamer thread and posted as an int, since the element must
        // not be touched from the main loop for this.
        g_object_get(w, "ice-connection-state", &st, nullptr);
        toMainLoop(data, [st](Session& s) { s.onIceState(static_cast<int>(st)); });
    }), cb(), freeCallback, GConnectFlags(0));

    GstBus* bus = gst_element_get_bus(el(pipeline_));
    // A sync handler runs on whichever thread posts the message. Returning DROP for every message
    // keeps the bus queue empty, so only errors reach the session and no bus watch is needed.
    gst_bus_set_sync_handler(bus, +[](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gchar* dbg = nullptr;
            gst_message_parse_error(msg, &e, &dbg);
            // Prefixed with the failing element's name.
            std::string what = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (e ? e->message : "error");
            if (e) g_error_free(e);
            g_free(dbg);
            toMainLoop(data, [what](Session& s) { s.onPipelineError(what); });
        }
        return GST_BUS_DROP;
    }, cb(), +[](gpointer d) { delete static_cast<Callback*>(d); });
    gst_object_unref(bus);

    // A viewer that lost the picture asks for a key frame (RTCP PLI becomes an
    // upstream force-key-unit event); the shared encoder makes one.
    if (appsrc_) {
        GstPad* src = gst_element_get_static_pad(el(appsrc_), "src");
        // Force-key-unit requests travel upstream and end at this appsrc, which has no encoder
        // behind it in this pipeline; the probe relays them to the shared feed's encoder.
        // Returning OK lets the event continue as usual.
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                toMainLoop(data, [](Session& s) {
                    if (s.feed_) s.feed_->requestKeyFrame();
                });
            return GST_PAD_PROBE_OK;
        }, cb(), +[](gpointer d) { delete static_cast<Callback*>(d); });
        gst_object_unref(src);
    }

    // pipeline_ is already set, so the destructor releases the pipeline on this failure.
    if (gst_element_set_state(el(pipeline_), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return fail("the pipeline does not start");

    GstSDPMessage* remote = nullptr;
    // Parsed again because the description takes ownership of the message it is given; both are
    // freed with the description below.
    gst_sdp_message_new_from_text(offerSdp.c_str(), &remote);
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, remote);
    GstPromise* promise = gst_promise_new_with_change_func(+[](GstPromise* p, gpointer data) {
        // Success means no reply, or a reply without an "error" field.
        bool ok = gst_promise_get_reply(p) == nullptr || !gst_structure_has_field(gst_promise_get_reply(p), "error");
        toMainLoop(data, [ok](Session& s) {
            if (ok) s.onRemoteDescriptionSet();
            else s.onPipelineError("the offer was not accepted");
        });
        gst_promise_unref(p);
    }, cb(), +[](gpointer d) { delete static_cast<Callback*>(d); });
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);
    // audio is true only when the asrc element exists.
    device_->observe(peer_, {{"event", "session_started"}, {"codec", codec_}, {"audio", audioSrc_ != nullptr}});
    attachFeed();
    return {};
}

void Session::onRemoteDescriptionSet() {
    // Candidates queued by addRemoteCandidate could not be added earlier, because webrtcbin needs
    // the remote description first. Only after that is the answer requested.
    if (closed_) return;
    remoteSet_ = true;
    for (auto& [mline, cand] : pendingCandidates_) g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
    pendingCandidates_.clear();
    GstPromise* promise = gst_promise_new_with_change_func(+[](GstPromise* p, gpointer data) {
        const GstStructure* reply = gst_promise_get_reply(p);
        GstWebRTCSessionDescription* answer = nullptr;
        // gst_structure_get hands over a copy of the boxed description, which is freed below once
        // its text has been taken.
        if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        std::string sdp;
        if (answer) {
            gchar* text = gst_sdp_message_as_text(answer->sdp);
            sdp = text;
            g_free(text);
            gst_webrtc_session_description_free(answer);
        }
        // An empty string signals failure; onAnswerCreated turns it into a session error.
        toMainLoop(data, [sdp](Session& s) { s.onAnswerCreated(sdp); });
        gst_promise_unref(p);
    }, new Callback{weak_from_this(), &device_->io()}, +[](gpointer d) { delete static_cast<Callback*>(d); });
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
}

void Session::onAnswerCreated(std::string sdpText) {
    if (closed_) return;
    if (sdpText.empty()) return onPipelineError("no answer could be created for the offer");
    GstSDPMessage* sdp = nullptr;
    // Rebuilt from text because the GStreamer-side description was freed on its own thread; the
    // new description takes ownership of sdp.
    gst_sdp_message_new_from_text(sdpText.c_str(), &sdp);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    // No promise is given; a failure here would surface as a pipeline error on the bus.
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
    // The answer goes to the console through the device's signalling, addressed from this device's
    // client id to the peer.
    device_->signal({{"type", "answer"}, {"from", device_->identity().clientId}, {"to", peer_},
                     {"data", {{"type", "answer"}, {"sdp", sdpText}}}});
    device_->observe(peer_, {{"event", "answer_sent"}});
}

void Session::addRemoteCandidate(int mline, const std::string& candidate) {
    if (closed_) return;
    if (!remoteSet_) {
        // Held until onRemoteDescriptionSet adds them in arrival order.
        pendingCandidates_.emplace_back(mline, candidate);
        return;
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
}

void Session::onLocalCandidate(int mline, std::string candidate) {
    if (closed_ || candidate.empty()) return;
    std::string mid = mline >= 0 && mline < static_cast<int>(mids_.size()) ? mids_[mline] : std::to_string(mline);
    device_->signal({{"type", "candidate"}, {"from", device_->identity().clientId}, {"to", peer_},
                     {"data", {{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", mline}}}});
}

void Session::onIceState(int state) {
    if (closed_) return;
    // The order follows GstWebRTCICEConnectionState's values 0 to 6; other values are reported as
    // "?".
    static const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
    device_->observe(peer_, {{"event", "ice"}, {"state", state >= 0 && state < 7 ? names[state] : "?"}});
    // A failed or closed ICE transport ends the session.
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED || state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) close("ICE " + std::string(names[state]));
    // Frames sent before the transport was up are lost: start the picture anew.
    else if ((state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) && feed_)
        feed_->requestKeyFrame();
}

void Session::onDataChannel(void* channel) {
    // Only the first channel is kept; for later ones, or after close, the reference taken in the
    // on-data-channel handler is dropped.
    if (closed_ || channel_) {
        g_object_unref(channel);
        return;
    }
    channel_ = channel;
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    device_->observe(peer_, {{"event", "data_channel"}, {"label", label ? label : ""}});
    g_free(label);
}

void Session::onChannelOpen() {
    // infoSent_ makes this run once, even when both the ready-state check and on-open report the
    // opening.
    if (closed_ || !channel_ || infoSent_) return;
    infoSent_ = true;
    channelOpen_ = true;
    device_->observe(peer_, {{"event", "channel_open"}});
    // The device's info is the first message the console receives.
    send(device_->deviceInfo());
}

void Session::onChannelClosed() {
    if (closed_) return;
    channelOpen_ = false;
    close("data channel closed");
}

void Session::onPipelineError(std::string what) {
    if (closed_) return;
    device_->observe(peer_, {{"event", "session_error"}, {"error", what}});
    close(what);
}

void Session::send(const bj::object& message) {
    // Messages are dropped without notice before the channel opens or after close. A failed send
    // is only reported; the session continues.
    if (!channel_ || !channelOpen_ || closed_) return;
    std::string text = json::write(message);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(static_cast<GstWebRTCDataChannel*>(channel_), text.c_str(), &err)) {
        device_->observe(peer_, {{"event", "send_failed"}, {"error", err ? err->message : "?"}});
        if (err) g_error_free(err);
    }
}

void Session::sendBinary(std::span<const std::uint8_t> bytes) {
    if (!channel_ || !channelOpen_ || closed_) return;
    // g_bytes_new copies, so the caller's span need not outlive this call.
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(static_cast<GstWebRTCDataChannel*>(channel_), b, &err)) {
        device_->observe(peer_, {{"event", "send_failed"}, {"error", err ? err->message : "?"}});
        if (err) g_error_free(err);
    }
    g_bytes_unref(b);
}

void Session::close(std::string_view why) {
    // Idempotent. The order matters: the feed is left before the pipeline stops, so the encoder's
    // thread no longer pushes into appsrc_. The device is told last, after every resource is
    // released.
    if (closed_) return;
    closed_ = true;
    channelOpen_ = false;
    if (feed_ && appsrc_) feed_->unsubscribe(appsrc_);
    feed_.reset();
    device_->observe(peer_, {{"event", "session_closed"}, {"reason", why}});
    // Moved out first, so shells closing during the loop cannot change the map being iterated.
    auto shells = std::move(shells_);
    for (auto& [id, sh] : shells) sh->close();
    if (upload_ && upload_->fd >= 0) ::close(upload_->fd);   // the part file stays for a resume
    upload_.reset();
    stopPipeline(pipeline_);
    // Nulled so the destructor and later calls find nothing to release twice.
    pipeline_ = webrtc_ = appsrc_ = audioSrc_ = nullptr;
    if (channel_) {
        g_object_unref(channel_);
        channel_ = nullptr;
    }
    device_->sessionEnded(peer_, this);
}

// ---------------------------------------------------------------- video

void Session::setPushing(bool on) {
    pushing_ = on;
    attachFeed();
}

void Session::setFramerate(int fps) {
    // For example, 60 becomes 30 and 0 becomes 1.
    fps_ = std::clamp(fps, 1, 30);
    attachFeed();
}

void Session::setClarity(double clarity) {
    // Clamped to 0.1–1.0, which bitrateFor squares.
    clarity_ = std::clamp(clarity, 0.1, 1.0);
    attachFeed();
}

// Moves the session to the feed of its current codec, frame rate and quality
// (or to none while "PushFlow" has stopped it).
void Session::attachFeed() {
    if (closed_ || !appsrc_) return;
    // Clarity is keyed in tenths, so 0.55 becomes 6. Sessions with equal codec, fps and tenths
    // share one encoder.
    VideoFeed::Key key{codec_, fps_, static_cast<int>(std::lround(clarity_ * 10))};
    // Nothing changed; the current subscription stays.
    if (feed_ && pushing_ && feed_->key() == key) return;
    if (feed_) feed_->unsubscribe(appsrc_);
    feed_.reset();
    // While not pushing, the session keeps its pipeline but receives no frames.
    if (!pushing_) return;
    auto f = device_->feed(key);
    // A feed that cannot start ends this session.
    if (!f) return onPipelineError("video encoder: " + f.error().message);
    feed_ = *f;
    feed_->subscribe(appsrc_);
}

bool Session::setAudio(bool on) {
    // false when the offer gave no Opus track.
    if (!audioSrc_) return false;
    // audiotestsrc waves: 0 sine, 4 silence.
    g_object_set(audioSrc_, "wave", on ? 0 : 4, nullptr);
    return true;
}

// ---------------------------------------------------------------- benchmark baseline

Result<std::shared_ptr<EncodeOnly>> EncodeOnly::start(asio::io_context& io, Screen& screen, const Options& o) {
    // Encodes the screen into a fakesink, without any session or network. It uses the same encoder
    // settings as a feed at clarity 1.0.
    std::shared_ptr<EncodeOnly> e(new EncodeOnly(io));
    e->screen_ = &screen;
    e->fps_ = o.fps;
    int w = screen.width(), h = screen.height();
    auto pipe = launchPipeline(rawVideoSource("vsrc", w, h) + videoEncoder(o.codec == "h264" ? "H264" : "VP8", bitrateFor(w, h, o.fps, 1.0)) +
                               " ! fakesink sync=false");
    if (!pipe) return fail(pipe.error().message);
    e->pipeline_ = *pipe;
    e->appsrc_ = gst_bin_get_by_name(GST_BIN(*pipe), "vsrc");
    // The element stays alive with the pipeline; the field is a borrowed pointer.
    gst_object_unref(e->appsrc_);
    gst_element_set_state(*pipe, GST_STATE_PLAYING);
    e->tick();
    return e;
}

EncodeOnly::~EncodeOnly() {
    // Cancelling makes a pending wait complete with an error code, which the handler returns on.
    timer_.cancel();
    stopPipeline(pipeline_);
}

void EncodeOnly::tick() {
    next_ = nextFrameTime(next_, fps_);
    timer_.expires_at(next_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        // Pushes the current screen frame on each tick, whether or not it changed.
        gst_app_src_push_buffer(GST_APP_SRC(appsrc_), wrapFrame(screen_->frame()));
        tick();
    });
}

}  // namespace orx::sim

// ---------------------------------------------------------------- shared video feeds

namespace orx::sim {

// Starts one encoder pipeline per key. A timer pushes screen frames into its appsrc, and the
// appsink hands each encoded frame to the subscribing sessions' appsrcs.
Result<std::shared_ptr<VideoFeed>> VideoFeed::start(asio::io_context& io, Screen& screen, Key key) {
    std::shared_ptr<VideoFeed> f(new VideoFeed(io));
    f->key_ = std::move(key);
    f->screen_ = &screen;
    f->width_ = screen.width();
    f->height_ = screen.height();
    std::string desc = rawVideoSource("src", f->width_, f->height_) +
                       videoEncoder(f->key_.codec, bitrateFor(f->width_, f->height_, f->key_.fps, f->key_.clarityTenths / 10.0));
    // Extends the caps filter that ends videoEncoder's H264 string, so the output matches the
    // session appsrc's byte-stream, access-unit caps.
    if (f->key_.codec == "H264") desc += ",stream-format=byte-stream,alignment=au";
    // At most 8 encoded frames wait, the oldest dropped; sync=false hands each frame on as soon as
    // it is encoded.
    desc += " ! appsink name=sink sync=false max-buffers=8 drop=true";
    auto launched = launchPipeline(desc);
    if (!launched) return fail(launched.error().message);
    GstElement* pipe = *launched;
    f->pipeline_ = pipe;
    f->appsrc_ = gst_bin_get_by_name(GST_BIN(pipe), "src");
    f->encoder_ = gst_bin_get_by_name(GST_BIN(pipe), "venc");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = +[](GstAppSink* s, gpointer self) -> GstFlowReturn {
        return static_cast<GstFlowReturn>(VideoFeed::onSample(s, self));
    };
    // The feed outlives its pipeline's streaming threads: the destructor stops them first.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, f.get(), nullptr);
    gst_object_unref(sink);
    // Borrowed pointers, valid while pipeline_ is held.
    gst_object_unref(f->appsrc_);
    gst_object_unref(f->encoder_);
    // The returned failure drops f, whose destructor stops the pipeline.
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return fail("the encoder does not start");
    f->tick();
    return f;
}

VideoFeed::~VideoFeed() {
    *alive_ = false;
    timer_.cancel();
    stopPipeline(pipeline_);
    // Each subscriber holds a reference to its appsrc and, once it has received a frame, to the
    // caps sent to it.
    for (auto& s : subscribers_) {
        gst_object_unref(s.appsrc);
        if (s.caps) gst_caps_unref(static_cast<GstCaps*>(s.caps));
    }
}

void VideoFeed::subscribe(void* appsrc) {
    {
        std::lock_guard lock(mu_);
        // needKey holds the new subscriber back until a key frame, which is requested at once so
        // that it need not wait for the encoder's next scheduled one. The lock is released before
        // that request.
        subscribers_.push_back({gst_object_ref(appsrc), true, nullptr});
    }
    requestKeyFrame();
}

void VideoFeed::unsubscribe(void* appsrc) {
    // Under mu_, so once this returns, onSample no longer pushes into that appsrc.
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [&](Subscriber& s) {
        if (s.appsrc != appsrc) return false;
        gst_object_unref(s.appsrc);
        if (s.caps) gst_caps_unref(static_cast<GstCaps*>(s.caps));
        return true;
    });
}

void VideoFeed::requestKeyFrame() {
    GstPad* pad = encoder_ ? gst_element_get_static_pad(el(encoder_), "src") : nullptr;
    if (!pad) return;
    // TRUE asks for headers to be resent with the key frame; the event enters the encoder from its
    // source pad, as a downstream element's request would.
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

// On the encoder's streaming thread: hand the frame to every subscriber.
int VideoFeed::onSample(void* sink, void* self) {
    auto* f = static_cast<VideoFeed*>(self);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    // No sample is not an error; the stream carries on.
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    // A delta unit is not a key frame.
    bool delta = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    std::lock_guard lock(f->mu_);
    for (auto& s : f->subscribers_) {
        if (s.needKey && delta) continue;
        s.needKey = false;
        if (caps && (!s.caps || !gst_caps_is_equal(caps, static_cast<GstCaps*>(s.caps)))) {
            // A new size (the phone turned) or the first frame: the session's caps follow.
            g_object_set(s.appsrc, "caps", caps, nullptr);
            if (s.caps) gst_caps_unref(static_cast<GstCaps*>(s.caps));
            s.caps = gst_caps_ref(caps);
        }
        // Shares the encoded bytes; each session stamps the frame with its own clock.
        GstBuffer* copy = gst_buffer_copy(buf);
        // Timestamps are cleared so each session's appsrc, with do-timestamp, stamps the frame on
        // arrival with its own pipeline's clock.
        GST_BUFFER_PTS(copy) = GST_BUFFER_DTS(copy) = GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
        // The appsrc takes ownership of the copy.
        gst_app_src_push_buffer(GST_APP_SRC(s.appsrc), copy);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void VideoFeed::tick() {
    next_ = nextFrameTime(next_, key_.fps);
    timer_.expires_at(next_);
    // The handler holds its own copy of alive_, so the flag outlives the feed, and a wait
    // completing after destruction returns early.
    timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (ec || !*alive) return;
        pushFrame();
        tick();
    });
}

void VideoFeed::pushFrame() {
    auto frame = screen_->frame();
    // A size change is handled before the frame is pushed, so the new frame already travels with
    // the new raw caps.
    if (frame->width != width_ || frame->height != height_) {
        // The phone turned: new raw caps; the encoder starts over with the new size.
        width_ = frame->width;
        height_ = frame->height;
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width_, "height", G_TYPE_INT,
                                            height_, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
        g_object_set(appsrc_, "caps", caps, nullptr);
        gst_caps_unref(caps);
        // 720x1280 turning to 1280x720 keeps the same pixel count and bitrate; any other size
        // changes the rate.
        applyBitrate();
    }
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), wrapFrame(frame));
}

void VideoFeed::applyBitrate() {
    int br = bitrateFor(width_, height_, key_.fps, key_.clarityTenths / 10.0);
    // As in videoEncoder: VP8 takes bit/s, while x264enc takes kbit/s.
    if (key_.codec == "VP8") g_object_set(encoder_, "target-bitrate", br, nullptr);
    else g_object_set(encoder_, "bitrate", static_cast<guint>(br / 1000), nullptr);
}

}  // namespace orx::sim
