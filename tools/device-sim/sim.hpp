// orx-device-sim: simulated device agents for tests, demos and load.
//
// One process runs one or many simulated phones. Each phone holds its own
// signalling connection to the station's hub, answers every console's offer
// with a webrtcbin session (screen as video, sound as Opus, the console's
// "device_info" data channel) and serves the data-channel commands against a
// sandbox folder that stands for "/var/mobile/Media/svip".
//
// Threading rule: every object here lives on the one io_context thread (the
// "main loop"). GStreamer calls back from its own threads; those callbacks
// only copy their arguments and post to the io_context (see session.cpp).
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orx::sim {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- options

// Where a station is and which relay it offers (from the command line or a
// discovery announcement).
struct StationSettings {
    std::string host;          // address or name of the station
    unsigned short port = 8080;
    std::string stunIP;
    unsigned short stunPort = 3478;
    std::string turnIP;
    unsigned short turnPort = 3478;
    std::string turnUsername;
    std::string turnPassword;
};

struct Options {
    std::optional<StationSettings> station;   // --station; none: wait for discovery
    std::string deviceKey;                    // 64 lower-case hex digits
    int count = 1;                            // phones in this process
    int first = 1;                            // number of the first phone
    std::string fleet = "sim";                // seeds the stable identifiers
    std::string namePrefix = "SimPhone";
    std::string group;                        // reported "deviceGroup" (empty: none)
    std::string osVersion = "16.5";
    std::string model = "SimModel14,2";
    std::string agentVersion = "3.0.5";
    int screenWidth = 750, screenHeight = 1334;   // portrait touch coordinates
    int videoWidth = 360, videoHeight = 640;      // portrait video size
    int fps = 10;                             // frame rate before any "PushFlow"
    std::string codec = "vp8";                // preferred: vp8 or h264 (the other is the fall-back)
    fs::path sandboxRoot;                     // one sub-folder per phone
    std::string observe;                      // JSON-lines observation log: file, "-" for stdout, empty: none
    std::vector<std::string> iceAddresses;    // local addresses given to ICE (e.g. 127.0.0.1)
    bool discovery = false;                   // listen for "scan_server" and "/connectServer"
    std::string discoveryAddress = "0.0.0.0";
    unsigned short scanPort = 52612, connectPort = 52613;
    std::set<std::string> misbehave;          // switches for the console's error paths
    int reconnectMs = 2000;                   // first pause before reconnecting
    int rebootMs = 3000;                      // how long "reboot"/"shutdown"/"respring" stay away
    int commandLimitMs = 30000;               // time limit of "execute_shell"
    std::string shell = "/bin/bash";          // interactive shell (falls back to /bin/sh)
    bool confine = true;                      // shells run in a private mount namespace
    bool encodeOnly = false;                  // benchmark baseline: encode into a fakesink, no WebRTC
    // File exchange helper (runs instead of the phones).
    std::string exchangeAction;               // "upload", "list", "download"
    std::string exchangeArg;                  // file to upload, folder to list, file to download
    std::string exchangePath;                 // --path: folder in the area
    std::string exchangeName;                 // --name: name in the area (upload)
    std::string exchangeOut;                  // --out: where a download goes
};

Result<Options> parseOptions(int argc, char** argv);
std::string usageText();
// Parses "host[:port]" or "ws://host[:port][/ws]".
Result<StationSettings> parseStation(std::string_view text);

// The misbehave switches (see usageText).
inline const std::set<std::string>& knownMisbehaviours() {
    static const std::set<std::string> names = {
        "no-answer",        // never answer offers: the console's channel deadline
        "silent",           // answer offers, send device info, then reply to no command
        "ack-bad-offset",   // "file_ack" with an offset past the file's size
        "ack-error",        // "file_ack" with an "error"
        "download-bad-offset",  // "download_file_resp" with a wrong "offset"
        "download-oversize",    // a download chunk longer than "chunkSize" and past "totalSize"
        "download-empty-chunk", // a non-final download chunk without content
        "shell-skip-sequence",  // "shell_output" numbers jump from 1 to 3
        "shell-oversize",       // a "shell_output" with more than 12000 characters
        "shell-no-ready",       // never answer "shell_open"
        "rename-with-path",     // "rename_item_resp" that carries "path"
        "snapshot-empty",       // "snapshot_resp" start and end without frames
        "audio-fail",           // "audio_state" with success false
    };
    return names;
}

// ---------------------------------------------------------------- observation

// The observation log: one JSON object per line, flushed at once, so tests
// can follow what each phone received and in which order.
class Observer {
public:
    explicit Observer(const std::string& target);
    ~Observer();
    bool enabled() const { return out_ != nullptr; }
    // {"ts": ms since the epoch, "device": id, ...fields}
    void record(std::string_view device, bj::object fields);

private:
    std::FILE* out_ = nullptr;
    bool own_ = false;
    std::mutex mu_;
};

// ---------------------------------------------------------------- screen

struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> i420;   // Y plane, then U, then V (each quarter size)
};

// The simulated display: a test pattern with the device's name, a running
// clock, the last touches, keys and text, rendered on demand.
class Screen {
public:
    Screen(std::string name, int screenW, int screenH, int videoW, int videoH, std::uint32_t seed);

    void setName(std::string name) { name_ = std::move(name); }
    void setLandscape(bool on) { landscape_ = on; }
    bool landscape() const { return landscape_; }
    void setLocked(bool on) { locked_ = on; }
    void touch(std::string_view phase, int finger, int x, int y);
    void note(std::string text);          // the event line ("HOME", "KEY 4 DOWN"...)
    void typed(std::string_view text);    // appended to the text line

    int width() const { return landscape_ ? videoH_ : videoW_; }
    int height() const { return landscape_ ? videoW_ : videoH_; }

    // The picture as of now (re-rendered at most once per millisecond).
    std::shared_ptr<const Frame> frame();
    // The current picture as a PNG, turned for "orient" 0-3.
    std::vector<std::uint8_t> png(int orient);

    // Where a portrait screen point lands in the current picture.
    std::pair<int, int> toPicture(int x, int y) const;

private:
    struct Touch { int finger; int x; int y; bool down; };
    std::string name_;
    int screenW_, screenH_, videoW_, videoH_;
    std::uint8_t tintU_, tintV_;
    bool landscape_ = false;
    bool locked_ = false;
    std::vector<Touch> touches_;          // fingers down, then recent points (newest last)
    std::string note_;
    std::string text_;
    std::uint64_t frames_ = 0;
    std::shared_ptr<const Frame> cached_;
    std::chrono::steady_clock::time_point cachedAt_{};
};

// The benchmark baseline: the phone's screen through the session's video
// encoder into a fakesink, at the session's frame rate, without WebRTC.
class EncodeOnly {
public:
    static Result<std::shared_ptr<EncodeOnly>> start(asio::io_context& io, Screen& screen, const Options& o);
    ~EncodeOnly();

private:
    EncodeOnly(asio::io_context& io) : timer_(io) {}
    void tick();
    Screen* screen_ = nullptr;
    void* pipeline_ = nullptr;
    void* appsrc_ = nullptr;
    int fps_ = 10;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point next_{};
};

// One encoded video stream of a phone, shared by every session that asks for
// the same codec, frame rate and quality: the screen is encoded once, each
// session only packetises and encrypts it. Encoded frames reach the sessions'
// appsrc elements from the encoder's streaming thread, so the subscriber list
// is guarded by a mutex; everything else runs on the main loop.
class VideoFeed {
public:
    struct Key {
        std::string codec;     // "VP8" or "H264"
        int fps = 10;
        int clarityTenths = 10;
        auto operator<=>(const Key&) const = default;
    };
    static Result<std::shared_ptr<VideoFeed>> start(asio::io_context& io, Screen& screen, Key key);
    ~VideoFeed();
    const Key& key() const { return key_; }
    // `appsrc` (a GstElement*) receives frames from the next key frame on.
    void subscribe(void* appsrc);
    void unsubscribe(void* appsrc);
    // Thread-safe: asks the encoder for a key frame (new viewer, lost picture).
    void requestKeyFrame();

private:
    explicit VideoFeed(asio::io_context& io) : timer_(io) {}
    void tick();
    void pushFrame();
    void applyBitrate();
    static int onSample(void* sink, void* self);
    struct Subscriber {
        void* appsrc;            // GstElement*, one reference held
        bool needKey = true;     // skip delta frames until a key frame
        void* caps = nullptr;    // GstCaps* last set on it
    };
    Key key_;
    Screen* screen_ = nullptr;
    void* pipeline_ = nullptr;   // GstElement*
    void* appsrc_ = nullptr;     // GstElement*
    void* encoder_ = nullptr;    // GstElement*
    int width_ = 0, height_ = 0;
    std::mutex mu_;
    std::vector<Subscriber> subscribers_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point next_{};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Encodes 8-bit RGB rows as a PNG file.
std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgb);

// ---------------------------------------------------------------- sandbox

// The phone's folder tree: device paths under "/var/mobile/Media/svip" map
// into a host folder; nothing outside it can be named, also not through
// links.
class Sandbox {
public:
    static constexpr std::string_view kHome = "/var/mobile/Media/svip";
    explicit Sandbox(fs::path root);
    const fs::path& root() const { return root_; }
    // The host path of a device path; fails with the text the agent replies.
    Result<fs::path> resolve(std::string_view devicePath) const;
    // Joins a relative name ("a/b.txt") under a folder; refuses "..", empty
    // elements and absolute names.
    Result<fs::path> resolveUnder(const fs::path& folder, std::string_view relative) const;

private:
    Status checkInside(const fs::path& host) const;
    fs::path root_;
    fs::path canonicalRoot_;
};

// ---------------------------------------------------------------- confinement

// Shells and commands run chrooted in a private mount namespace whose root
// holds the system's programs (read-only) and the phone's sandbox at
// "/var/mobile/Media/svip". Prepared once per process; used between fork and
// exec (no allocation there).
class Confinement {
public:
    static Result<std::shared_ptr<Confinement>> prepare();
    ~Confinement();
    // In the child after fork: enter the confinement. Returns 0 or an errno.
    int enter(const char* sandbox) const;

private:
    Confinement() = default;
    std::string root_;                                     // empty folder, a tmpfs in the child
    bool isRoot_ = false;
    std::string uidMap_, gidMap_;
    std::vector<std::pair<std::string, std::string>> binds_;     // host folder -> folder in root
    std::vector<std::pair<std::string, std::string>> fileBinds_; // host file -> file in root
    std::vector<std::pair<std::string, std::string>> links_;     // link in root -> target
    std::vector<std::string> dirs_;                        // folders to create in root
    std::string home_;                                     // root + kHome
    std::string tmp_;                                      // root + "/tmp"
};

// ---------------------------------------------------------------- devices

struct Identity {
    std::string clientId;     // "iosClient_" + stable id
    std::string uuid;
    std::string name;
    int index = 0;
};
Identity makeIdentity(const Options& o, int index);

class Session;
class Shell;

class Device : public std::enable_shared_from_this<Device> {
public:
    Device(asio::io_context& io, const Options& o, Identity id, Observer& obs,
           std::shared_ptr<Confinement> confinement);
    ~Device();

    void start();
    void stop();
    // A discovery announcement: connect to that station (again).
    void useStation(const StationSettings& s);

    // Signalling.
    void signal(bj::object message);

    // What the sessions share.
    asio::io_context& io() { return io_; }
    const Options& options() const { return o_; }
    const Identity& identity() const { return id_; }
    Observer& observer() { return obs_; }
    Screen& screen() { return screen_; }
    Sandbox& sandbox() { return sandbox_; }
    const std::shared_ptr<Confinement>& confinement() const { return confinement_; }
    const std::optional<StationSettings>& station() const { return station_; }
    bool misbehaves(std::string_view what) const { return o_.misbehave.count(std::string(what)) > 0; }
    void observe(std::string_view peer, bj::object fields);

    bj::object deviceInfo() const;
    void rename(std::string name);
    // Sends a report on every open session.
    void broadcast(const bj::object& message);

    // Device state that commands change.
    std::string clipboard;
    double brightness = 0.5;
    double volume = 0.5;

    // Scripts.
    void runScript(const bj::object& command);
    void stopScript(std::string_view reason);

    // "shutdown", "reboot", "respring": drop everything, come back later.
    void powerCycle(std::string_view why);

    void sessionEnded(const std::string& peer, const Session* which);

    // The shared encoded stream for `key` (started on first use, ended with its last holder).
    Result<std::shared_ptr<VideoFeed>> feed(const VideoFeed::Key& key);

private:
    void connect();
    void scheduleReconnect();
    void onSignal(const std::string& text);
    void closeSessions();

    struct Link;   // one signalling connection (device.cpp)

    asio::io_context& io_;
    const Options& o_;
    Identity id_;
    Observer& obs_;
    Screen screen_;
    Sandbox sandbox_;
    std::shared_ptr<Confinement> confinement_;
    std::optional<StationSettings> station_;
    std::shared_ptr<Link> link_;
    asio::steady_timer reconnectTimer_;
    int backoffMs_;
    bool stopped_ = false;
    bool away_ = false;   // powered off for a while
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<VideoFeed::Key, std::weak_ptr<VideoFeed>> feeds_;
    // The running script.
    struct Script {
        std::string name;
        int step = 0, steps = 0;
        std::uint64_t generation = 0;
    };
    std::optional<Script> script_;
    std::uint64_t scriptGeneration_ = 0;
    asio::steady_timer scriptTimer_;
    asio::steady_timer awayTimer_;
};

// One console's WebRTC session with a phone.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Device> device, std::string peer);
    ~Session();

    // Builds the pipeline for the offer and starts answering.
    Status start(const std::string& offerSdp);
    void addRemoteCandidate(int mline, const std::string& candidate);
    void close(std::string_view why);

    const std::string& peer() const { return peer_; }
    bool channelOpen() const { return channelOpen_; }
    void send(const bj::object& message);
    void sendBinary(std::span<const std::uint8_t> bytes);

    // Media control.
    void setPushing(bool on);
    void setFramerate(int fps);
    void setClarity(double clarity);
    bool setAudio(bool on);     // false when the session has no audio track

    // Called on the main loop from the GStreamer callbacks.
    void onRemoteDescriptionSet();
    void onAnswerCreated(std::string sdp);
    void onLocalCandidate(int mline, std::string candidate);
    void onDataChannel(void* channel);
    void onChannelOpen();
    void onChannelClosed();
    void onText(std::string text);
    void onBinary(std::vector<std::uint8_t> bytes);
    void onPipelineError(std::string what);
    void onIceState(int state);

private:
    // commands.cpp
    void handleCommand(const bj::object& m);
    void handleFileBrowsing(const std::string& type, const bj::object& m);
    void handleFileReq(const bj::object& m);
    void handleUploadBytes(std::span<const std::uint8_t> bytes);
    void handleDownload(const bj::object& m);
    void handleSnapshot(const bj::object& m);
    void handleShell(const std::string& type, const bj::object& m);
    void handleExecuteShell(const bj::object& m);
    void reply(bj::object message);   // a reply (held back by "silent")

    void attachFeed();

    std::shared_ptr<Device> device_;
    std::string peer_;
    void* pipeline_ = nullptr;     // GstElement*
    void* webrtc_ = nullptr;       // GstElement*
    void* appsrc_ = nullptr;       // GstElement*
    void* audioSrc_ = nullptr;     // GstElement*
    void* channel_ = nullptr;      // GstWebRTCDataChannel*
    std::string codec_;            // "VP8" or "H264"
    std::vector<std::string> mids_;
    bool remoteSet_ = false;
    std::vector<std::pair<int, std::string>> pendingCandidates_;
    bool channelOpen_ = false;
    bool infoSent_ = false;
    bool closed_ = false;
    // Video: the shared feed this session takes its frames from (none while stopped).
    bool pushing_ = true;
    int fps_ = 10;
    double clarity_ = 1.0;
    std::shared_ptr<VideoFeed> feed_;
    // Upload in progress ("file_req" then binary frames).
    struct Upload {
        fs::path target, part;
        std::uint64_t size = 0, received = 0;
        int fd = -1;
    };
    std::optional<Upload> upload_;
    // Interactive shells by "sessionId".
    std::map<std::string, std::shared_ptr<Shell>> shells_;
    friend class Shell;
};

// ---------------------------------------------------------------- shells

// An interactive shell on a pseudo-terminal, confined to the phone's sandbox.
class Shell : public std::enable_shared_from_this<Shell> {
public:
    Shell(std::weak_ptr<Session> session, std::string sessionId, asio::io_context& io);
    ~Shell();
    Status start(Device& device, int cols, int rows);
    void input(std::span<const std::uint8_t> bytes);
    void resize(int cols, int rows);
    void ack(std::int64_t sequence);
    void close();

private:
    void readMore();
    void finish();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs one command for "execute_shell": 30 s limit, output cut at 24 KB.
struct CommandResult {
    bool started = false;
    int exitCode = -1;
    bool timedOut = false;
    bool truncated = false;
    std::string output;
    std::string error;
};
void runCommand(asio::io_context& io, Device& device, const std::string& command,
                std::function<void(CommandResult)> done);

// ---------------------------------------------------------------- helpers

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
std::int64_t nowMs();

// Discovery listeners ("scan_server" on UDP, "/connectServer" on TCP).
class Discovery {
public:
    using Announce = std::function<void(StationSettings)>;
    static Result<std::shared_ptr<Discovery>> start(asio::io_context& io, const Options& o, Observer& obs, Announce announce);
    virtual ~Discovery() = default;
    virtual void stop() = 0;
};
// Parses an announcement (the datagram's JSON or the form's fields).
Result<StationSettings> settingsFromAnnouncement(const std::map<std::string, std::string>& fields);

// The file exchange helper (--upload, --list, --download).
int runExchange(const Options& o);

}  // namespace orx::sim
