// Load tool for the signalling hub at "/ws" (bench/hub/run drives it against
// the station and against the Node baseline in bench/baselines/node-hub).
//
// It opens many device and console connections over the loopback interface,
// registers them, pairs every device with a console through an offer and an
// answer, and then relays "candidate" messages both ways, each carrying its
// send time (steady clock, nanoseconds) so the receiver can time the relay.
//
//   1. devices connect and register, then consoles; devices go first so that
//      no console is flooded with "ios_client_connected" announcements;
//   2. the server's VmRSS (/proc/<pid>/status) is read before and after, and
//      divided by the number of connections;
//   3. each console offers to its devices (console i to devices i, i+M, ...),
//      the devices answer; a missing answer is retried a few times;
//   4. one traffic phase per --rate value. Rate 0 keeps --seeds candidates
//      bouncing between the two ends of every pair, each arrival answered at
//      once, so the hub's queue towards any connection never holds more than
//      --window messages and the number on the way stays fixed. A positive rate sends on a fixed
//      schedule and skips a receiver that already has --window messages on
//      the way. Both count what arrives inside the measurement window.
//
// The last line of output is machine-readable:
//   RESULT connections=... rss_kb_per_conn=... msgs_per_s=... p50_ms=... ...
// Figures of a paced phase carry the prefix "rate<R>_".
//
// Only loopback addresses are accepted. Every wait has a deadline, and a
// watchdog ends the process if the whole run overstays its budget.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Steady-clock nanoseconds since that clock's own epoch. Sender and receiver are both in this
// process, so subtracting a stamped "ts" from a later call gives the relay time; the absolute
// value means nothing outside the process.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A hub identifier is one of these prefixes followed by a number; peerIndex turns it back into a
// connection index, devices as they are and consoles offset by the device count.
constexpr std::string_view kDevicePrefix = "iosClient_";
constexpr std::string_view kConsolePrefix = "webClient_";
// Past this many samples a worker stops storing latencies and only counts them in latSkipped, so a
// long, fast phase cannot grow memory without bound.
constexpr std::size_t kMaxSamplesPerWorker = 20'000'000;  // 160 MB of int64 at most
// Compared with Conn::queued, the count of messages sitting in the send buffer since it was last
// empty.
constexpr std::size_t kMaxOutbox = 64;                      // paced sends skip a connection this far behind
// Offers per pair, the first one included; retryTick gives a pair up after this many unanswered
// offers and counts it in Run::givenUp.
constexpr int kOfferAttempts = 5;
// Also bounded by the worker's flow count, so a worker with 3 flows tries each of them once per
// slot.
constexpr std::size_t kPaceTries = 16;  // flows tried for one paced slot before it is given up
// Also part of the watchdog budget computed in main, once per rate.
constexpr int kDrainSeconds = 15;        // how long a phase waits for what is still on the way

// Command-line settings; parseOptions overwrites the defaults, and the rest of the program reads
// them through R->o.
struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 8080;
    int devices = 100;
    int consoles = 100;
    std::string deviceKey;
    std::string token;
    int duration = 10;
    int warmup = 2;
    int window = 4;
    int seeds = 1;
    // One phase per entry, in order; the default runs a single unpaced echo phase.
    std::vector<long> rates{0};
    // 0 turns off every reading of the server: readRssKb returns -1 and runPhase skips the server
    // CPU.
    long serverPid = 0;
    int threads = 1;
    // Connect attempts in flight across all workers; main gives each worker concurrency / threads
    // of them, at least 1.
    int concurrency = 256;
    int connectTimeout = 180;
    std::string label;
};

// Read by the callbacks on every worker: kEcho makes onCandidate answer each arrival, kPaced keeps
// paceTick rescheduling, and kDrain and kIdle do neither, so the number of candidates on the way
// can only fall.
enum Mode : int { kIdle = 0, kEcho = 1, kPaced = 2, kDrain = 3 };

struct Worker;

// One client connection. Non-atomic members are touched only on the owning worker's thread; the
// atomics are also read or changed from other workers and from main. The connection is set up
// through ws, then its descriptor moves into sock for the rest of the run.
struct Conn {
    Conn(int index, Worker* worker, asio::io_context& ioc)
        : idx(index), w(worker), ws(ioc), sock(ioc.get_executor()), maskState(0x9E3779B9u ^ static_cast<uint32_t>(index)) {}
    int idx;
    Worker* w;
    bool device = false;
    // Used as "from" in every message this connection sends and as "to" in messages addressed to
    // it.
    std::string id;
    websocket::stream<beast::tcp_stream> ws;  // the handshake only
    // Kept so a failed handshake can report the HTTP status the server answered with.
    std::unique_ptr<websocket::response_type> res;  // during the handshake only
    // After the handshake the tool frames messages itself on the bare
    // socket, so that its own cost per message stays well below the
    // server's: one read takes every frame that has arrived, one send takes
    // every frame queued.
    asio::basic_stream_socket<tcp, asio::io_context::executor_type> sock;
    // Grows in doRead and consumeFrames and is never shrunk; only offsets into it are kept across
    // calls, so resizing is harmless.
    std::vector<char> rbuf;
    std::size_t rbeg = 0, rend = 0;  // unread bytes
    std::string partial;             // a fragmented message so far
    std::string wbuf;                // framed, not yet sent
    // Bytes of wbuf already written; wbuf is cleared only when wpos reaches its end.
    std::size_t wpos = 0;
    std::size_t queued = 0;          // messages in wbuf
    bool writing = false;            // waiting for room in the socket
    // Advanced by frame once per frame sent.
    uint32_t maskState = 0;
    // True from the end of the handshake until close; every close path uses exchange(false), so
    // Run::openConns drops exactly once per connection.
    std::atomic<bool> open{false};
    // Raised by the sender, possibly on another worker's thread, and lowered by onCandidate here;
    // runPhase resets it to 0 after each phase. paceTick refuses to send to a connection whose
    // count has reached --window.
    std::atomic<int> inflight{0};  // candidates addressed to this connection, not yet arrived
    // Consoles: the pairs this console offers to.
    std::vector<int> pairs;
    // Only moves forward; a pair that needs another offer gets it from retryTick, not from here.
    std::size_t nextOffer = 0;
    // Offers sent and neither answered nor given up; pumpOffers keeps it at most --window.
    int offersOutstanding = 0;
};

// One console-device pairing. Its plain fields are touched only on the console's worker;
// established is atomic because main and every worker read it.
struct Pair {
    int console = 0;  // connection index
    int device = 0;   // connection index
    std::atomic<bool> established{false};
    // While true the pair counts in its console's offersOutstanding; onAnswer and retryTick clear
    // it and release that slot.
    bool outstanding = false;
    int attempts = 0;
    int64_t lastOfferNs = 0;
};

// One thread running one io_context. Worker k owns the connections whose index % threads == k, and
// every callback of those connections runs here; the alignment keeps each worker's counters on
// their own cache line.
struct alignas(64) Worker {
    // Concurrency hint 1: only this worker's thread runs the context.
    asio::io_context ioc{1};
    // Keeps ioc.run() from returning while no work is queued; main resets it at the end so the
    // thread can finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;

    // Connecting (this thread only, except the atomics).
    std::deque<int> toConnect;
    int connecting = 0;
    int limit = 1;
    // Every finished attempt, success or failure; connectRange, on the main thread, compares it
    // with the expected count.
    std::atomic<int> connectDone{0};
    std::atomic<int> connectOk{0};
    // Failure text to count; merged by main through onEveryWorker and printed as ERROR lines.
    std::map<std::string, int> errors;

    std::vector<int> consoles;  // console connections owned here

    // Traffic.
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    // Written into each candidate's "seq" and its port number.
    uint64_t seq = 0;
    std::vector<int64_t> lat;
    uint64_t latSkipped = 0;
    // Rebuilt at the start of each paced phase from the established pairs.
    std::vector<std::pair<int, int>> flows;  // (from, to) connection indices, senders owned here
    std::size_t rr = 0;
    // This worker's share of the phase rate, in messages per second.
    double rateShare = 0;
    int64_t paceStart = 0;
    // Send slots used so far this phase, sent or not.
    uint64_t paced = 0;
    // windowSkips counts flows passed over for a full window or outbox, unsent slots where no
    // tried flow could take a message, behind slots dropped by the 50 ms burst cap.
    uint64_t windowSkips = 0;
    uint64_t unsent = 0;
    uint64_t behind = 0;
    // pacer is created at the first paced phase; retry is created in main for every worker.
    std::unique_ptr<asio::steady_timer> pacer;
    std::unique_ptr<asio::steady_timer> retry;
};

// State of the whole run. There is one instance, in main, reached through R; the atomics are
// shared between main and the workers.
struct Run {
    Options o;
    tcp::endpoint ep;
    std::string hostHeader;
    // The token goes into the query unescaped; parseOptions only accepts characters that need no
    // escaping.
    std::string consoleTarget;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<Pair> pairs;
    // Candidates per pair in a rate-0 phase, computed in main from --seeds, --window and the
    // busiest connection's pair count.
    int seedsPerPair = 1;

    std::atomic<int> mode{kIdle};
    // Numbered from 1 and stamped into each candidate as "ph"; onCandidate neither counts nor
    // echoes candidates from an earlier phase that arrive late.
    std::atomic<int> phase{0};
    std::atomic<bool> measuring{false};
    // While true, pumpOffers sends and retryTick reschedules itself.
    std::atomic<bool> offerPhase{false};
    // Once set, connections that end are no longer counted as dropped or logged as errors.
    std::atomic<bool> shuttingDown{false};
    std::atomic<int> established{0};
    std::atomic<int> givenUp{0};
    std::atomic<int> openConns{0};
    std::atomic<int> droppedConns{0};
    // -1 until a device list arrives, and also when the list could not be read.
    std::atomic<int> serverDevices{-1};
    std::atomic<bool> listAnswered{false};
};

// Set once at the start of main, before any thread starts; every helper reaches the run through
// it.
Run* R = nullptr;
std::atomic<bool> finished{false};  // read by the watchdog thread

// ---------------------------------------------------------------------------
// Small helpers

[[noreturn]] void die(const std::string& why) {
    // Exit status 2 marks an option or setup error, apart from 1 (incomplete run) and 3
    // (watchdog).
    std::fprintf(stderr, "hub_load: %s\n", why.c_str());
    std::exit(2);
}

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one line to stderr, with the label after the tool name when there is one; messages longer
// than 1023 characters are cut by vsnprintf.
void note(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "hub_load%s%s: %s\n", R && !R->o.label.empty() ? " " : "",
                 R && !R->o.label.empty() ? R->o.label.c_str() : "", buf);
}

long parseLong(std::string_view name, std::string_view v, long lo, long hi) {
    long x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec != std::errc() || p != v.data() + v.size())
        die("option " + std::string(name) + ": '" + std::string(v) + "' is not a whole number");
    if (x < lo || x > hi)
        die("option " + std::string(name) + ": " + std::to_string(x) + " is outside " + std::to_string(lo) + ".." +
            std::to_string(hi));
    return x;
}

// The value of "key" when followed (after optional blanks) by ':' and a
// string; no escapes are expected in the fields read here.
std::string_view stringField(std::string_view text, std::string_view key) {
    // A match needs quotes on both sides of the key, so "type" does not match inside "subtype".
    // The first such key followed by a colon and a string wins; a later or nested one with the
    // same name is not seen. Returns an empty view when there is none or the string is not closed.
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string_view::npos) {
        std::size_t end = pos + key.size();
        if (pos > 0 && text[pos - 1] == '"' && end < text.size() && text[end] == '"') {
            std::size_t i = end + 1;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < text.size() && text[i] == ':') {
                ++i;
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
                if (i < text.size() && text[i] == '"') {
                    std::size_t close = text.find('"', i + 1);
                    if (close == std::string_view::npos) return {};
                    return text.substr(i + 1, close - i - 1);
                }
            }
        }
        pos = end;
    }
    return {};
}

// The value of "key" when it is a whole number; -1 when absent.
int64_t intField(std::string_view text, std::string_view key) {
    // Same quoted-key matching as stringField. A stored -1 cannot be told from an absent key;
    // from_chars stops at the first non-digit, so "ph":3} yields 3.
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string_view::npos) {
        std::size_t end = pos + key.size();
        if (pos > 0 && text[pos - 1] == '"' && end < text.size() && text[end] == '"') {
            std::size_t i = end + 1;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < text.size() && text[i] == ':') {
                ++i;
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
                int64_t v = -1;
                auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
                return ec == std::errc() ? v : -1;
            }
        }
        pos = end;
    }
    return -1;
}

// Connection index of a hub identifier, or -1.
int peerIndex(std::string_view id) {
    // The digits must fill the rest of the text, so "iosClient_7x" gives -1. With 100 devices,
    // "webClient_3" gives 103 and "iosClient_150" gives -1.
    auto number = [](std::string_view digits) -> long {
        long n = -1;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        return ec == std::errc() && p == digits.data() + digits.size() ? n : -1;
    };
    if (id.starts_with(kDevicePrefix)) {
        long n = number(id.substr(kDevicePrefix.size()));
        return n >= 0 && n < R->o.devices ? static_cast<int>(n) : -1;
    }
    if (id.starts_with(kConsolePrefix)) {
        long n = number(id.substr(kConsolePrefix.size()));
        return n >= 0 && n < R->o.consoles ? R->o.devices + static_cast<int>(n) : -1;
    }
    return -1;
}

// The VmRSS line looks like "VmRSS:   12345 kB", giving 12345. Returns -1 for a non-positive pid,
// an unreadable file or a missing line.
long readRssKb(long pid) {
    if (pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream in(line.substr(6));
            long kb = -1;
            in >> kb;
            return kb;
        }
    }
    return -1;
}

// utime + stime of a process in seconds, or -1.
double readCpuSeconds(const std::string& pid) {
    // The process name is in parentheses and may hold spaces or ')', so parsing starts after the
    // last ')' and skips ") " to reach the state field. Clock ticks are divided by the tick rate
    // to get seconds; "self" reads this process.
    std::ifstream f("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Busy CPU time of the whole machine (all cores) in seconds, from /proc/stat.
double machineBusySeconds() {
    // Only the first line, the total over all cores, is read; idle and iowait are left out of the
    // busy time.
    std::ifstream f("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu") return -1;
    return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Nanoseconds to milliseconds with three decimals: 1234567 ns gives "1.235".
std::string fmtMs(double ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", ns / 1e6);
    return b;
}
std::string fmt2(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}
std::string fmt1(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

// Runs f on the worker's thread and waits for it.
template <class F>
void onWorker(Worker& w, F f) {
    // Blocks the caller until f has run on the worker's thread, which is why the lambda may
    // capture locals by reference. It must not be called from that worker's thread, which would
    // wait forever on its own queue.
    std::promise<void> done;
    asio::post(w.ioc, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

template <class F>
void onEveryWorker(F f) {
    // One worker at a time, so f may write to the caller's locals without locking.
    for (auto& w : R->workers) onWorker(*w, [&] { f(*w); });
}

uint64_t sumSent() {
    uint64_t s = 0;
    // Relaxed loads: while traffic flows the total is a snapshot, not a count taken at one
    // instant.
    for (auto& w : R->workers) s += w->sent.load(std::memory_order_relaxed);
    return s;
}
uint64_t sumReceived() {
    uint64_t s = 0;
    for (auto& w : R->workers) s += w->received.load(std::memory_order_relaxed);
    return s;
}

// Waits (polling) until pred() holds or the time is up; true when it held.
template <class P>
bool waitFor(P pred, std::chrono::milliseconds limit) {
    // Polls every 20 ms, so it may return up to about 20 ms after pred became true. pred is
    // checked before the deadline, so a zero limit still returns true when pred already holds.
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Messages

std::string registerMessage(const std::string& id) {
    // The id is inserted without escaping; the ids built in main are a prefix and digits.
    return R"({"type":"register","from":")" + id + R"("})";
}

std::string offerMessage(const std::string& from, const std::string& to) {
    // A fixed body; only "from" and "to" change between offers.
    return R"({"type":"offer","from":")" + from + R"(","to":")" + to +
           R"(","data":{"type":"offer","sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=msid-semantic: WMS\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:bnch\r\na=ice-pwd:benchbenchbenchbenchbench\r\na=mid:0\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n"}})";
}

std::string answerMessage(const std::string& from, std::string_view to) {
    return R"({"type":"answer","from":")" + from + R"(","to":")" + std::string(to) +
           R"(","data":{"type":"answer","sdp":"v=0\r\no=- 1936274462836219473 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:dvce\r\na=ice-pwd:devicedevicedevicedevice\r\na=mid:0\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"}})";
}

std::string candidateMessage(const std::string& from, const std::string& to, int phase, uint64_t seq) {
    // The port in the candidate line is 50000 plus seq modulo 10000, so seq 12345 gives 52345.
    // "ts" is taken at formatting time, just before the message is framed.
    char buf[512];
    int n = std::snprintf(
        buf, sizeof buf,
        R"({"type":"candidate","from":"%s","to":"%s","data":{"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 %u typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag bnch network-cost 999","sdpMid":"0","sdpMLineIndex":0,"ph":%d,"seq":%)" PRIu64
        R"(,"ts":%)" PRId64 "}}",
        from.c_str(), to.c_str(), 50000u + static_cast<unsigned>(seq % 10000), phase, seq, nowNs());
    // snprintf returns the length it wanted, so the clamp keeps the string inside buf when the
    // text is too long, and gives an empty string for a negative result.
    return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// ---------------------------------------------------------------------------
// Connections

void closeSocket(Conn& c) {
    // Before the handshake completes the descriptor belongs to ws's socket; after it, ws's socket
    // has released it and sock holds it.
    boost::system::error_code ignored;
    if (c.sock.is_open())
        c.sock.close(ignored);
    else
        beast::get_lowest_layer(c.ws).socket().close(ignored);
}

void markClosed(Conn& c, const std::string& why) {
    // Only the first caller gets past this, so openConns and droppedConns change once per
    // connection. It runs on the owning worker, which makes the write to errors safe.
    if (!c.open.exchange(false)) return;
    R->openConns.fetch_sub(1);
    if (!R->shuttingDown.load()) {
        R->droppedConns.fetch_add(1);
        c.w->errors["connection lost: " + why]++;
    }
    closeSocket(c);
}

// Appends one masked client frame (final, this opcode) to the send buffer.
void frame(Conn& c, uint8_t opcode, std::string_view payload) {
    // The header is at most 2 + 8 + 4 = 14 bytes. Client frames must be masked. A 300-byte text
    // payload gives 0x81, 0xFE (mask bit plus 126), then 0x01 0x2C as the 16-bit big-endian
    // length, then the mask.
    char head[14];
    std::size_t n = 0;
    head[n++] = static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        head[n++] = static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        head[n++] = static_cast<char>(0x80 | 126);
        head[n++] = static_cast<char>(payload.size() >> 8);
        head[n++] = static_cast<char>(payload.size() & 0xFF);
    } else {
        head[n++] = static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) head[n++] = static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    // A fresh mask per frame (xorshift; masks need not be secret here).
    uint32_t x = c.maskState;
    // Xorshift with shifts 13, 17 and 5; the state never becomes zero once it is nonzero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c.maskState = x;
    char mask[4];
    // Any four bytes make a valid mask; the server unmasks with the bytes exactly as written in
    // the header, so their order in memory does not matter.
    std::memcpy(mask, &x, 4);
    std::memcpy(head + n, mask, 4);
    n += 4;
    c.wbuf.append(head, n);
    std::size_t at = c.wbuf.size();
    c.wbuf.append(payload);
    char* p = c.wbuf.data() + at;
    // Masks the payload in place after copying it into wbuf.
    for (std::size_t i = 0; i < payload.size(); ++i) p[i] ^= mask[i & 3];
}

// Sends what the buffer holds: at once when the socket takes it, else when
// it has room again.
void flush(Conn& c) {
    // Writes directly on the non-blocking socket. When only part is taken, it arms one async_wait
    // and sets writing, so later sends only append to wbuf until the wait fires and calls flush
    // again; that flag also ends the loop. A write error drops all buffered frames and closes the
    // connection.
    while (!c.writing && c.wpos < c.wbuf.size()) {
        boost::system::error_code ec;
        std::size_t n = c.sock.write_some(asio::buffer(c.wbuf.data() + c.wpos, c.wbuf.size() - c.wpos), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            n = 0;
        }
        if (ec) {
            c.wbuf.clear();
            c.wpos = c.queued = 0;
            markClosed(c, "write: " + ec.message());
            return;
        }
        c.wpos += n;
        if (c.wpos == c.wbuf.size()) {
            c.wbuf.clear();
            // queued returns to 0 only here, so it counts messages added since wbuf was last
            // empty.
            c.wpos = c.queued = 0;
            return;
        }
        c.writing = true;
        // c is captured by reference; connections stay in Run::conns until after every worker
        // thread has been joined.
        c.sock.async_wait(tcp::socket::wait_write, [&c](beast::error_code wec) {
            c.writing = false;
            if (wec) {
                markClosed(c, "write: " + wec.message());
                return;
            }
            flush(c);
        });
    }
}

void send(Conn& c, std::string_view message) {
    // A message to a closed connection is dropped here; a candidate has already been counted by
    // sendCandidate, so it shows up as sent and never received.
    if (!c.open.load(std::memory_order_relaxed)) return;
    frame(c, 0x1, message);
    c.queued++;
    flush(c);
}

void sendCandidate(Conn& from, Conn& to, int phase) {
    Worker& w = *from.w;
    // Raised before sending so paceTick sees the slot as taken at once; to may belong to another
    // worker, hence the atomic.
    to.inflight.fetch_add(1, std::memory_order_relaxed);
    w.sent.fetch_add(1, std::memory_order_relaxed);
    send(from, candidateMessage(from.id, to.id, phase, ++w.seq));
}

void sendOffer(Conn& c, Pair& p) {
    // attempts and lastOfferNs drive retryTick's one-second resend and give-up rule;
    // offersOutstanding is left to the caller, so a resend does not count twice.
    p.attempts++;
    p.lastOfferNs = nowNs();
    p.outstanding = true;
    send(c, offerMessage(c.id, R->conns[p.device]->id));
}

// Keeps at most --window offers of this console unanswered.
void pumpOffers(Conn& c) {
    // Established pairs are skipped without using a slot. With --window 4 and 10 pairs, four
    // offers go out, and each answer lets pumpOffers send one more.
    while (R->offerPhase.load() && c.offersOutstanding < R->o.window && c.nextOffer < c.pairs.size()) {
        Pair& p = R->pairs[c.pairs[c.nextOffer++]];
        if (p.established.load()) continue;
        sendOffer(c, p);
        c.offersOutstanding++;
    }
}

void onAnswer(Conn& c, std::string_view from) {
    // Only an answer from one of this console's own devices counts. Retries can bring several
    // answers for one pair; later ones return at the established check, so each pair is counted
    // once. A pair already given up is still established by a late answer, without touching
    // offersOutstanding.
    int dev = peerIndex(from);
    if (dev < 0 || dev >= R->o.devices) return;
    for (int pi : c.pairs) {
        Pair& p = R->pairs[pi];
        if (p.device != dev) continue;
        if (p.established.load()) return;
        p.established.store(true);
        if (p.outstanding) {
            p.outstanding = false;
            c.offersOutstanding--;
        }
        R->established.fetch_add(1);
        pumpOffers(c);
        return;
    }
}

void onCandidate(Conn& c, std::string_view text) {
    Worker& w = *c.w;
    // The count falls before the phase check, so a stale arrival also frees its place; runPhase
    // resets the counts after each phase anyway.
    c.inflight.fetch_sub(1, std::memory_order_relaxed);
    const int phase = R->phase.load(std::memory_order_relaxed);
    // A candidate from an earlier phase is neither counted as received nor echoed.
    if (intField(text, "ph") != phase) return;
    int64_t ts = intField(text, "ts");
    int64_t now = nowNs();
    w.received.fetch_add(1, std::memory_order_relaxed);
    // Latency is one relay, from formatting at the sender to parsing here, including this tool's
    // framing and reading on both ends.
    if (R->measuring.load(std::memory_order_relaxed) && ts > 0) {
        if (w.lat.size() < kMaxSamplesPerWorker)
            w.lat.push_back(now - ts);
        else
            w.latSkipped++;
    }
    if (R->mode.load(std::memory_order_relaxed) == kEcho) {
        int peer = peerIndex(stringField(text, "from"));
        // The reply goes back to the sender and carries this phase, so each pair keeps the same
        // number of candidates moving as it was seeded with.
        if (peer >= 0) sendCandidate(c, *R->conns[peer], phase);
    }
}

void onDeviceList(std::string_view text) {
    // Counts the entries of data.clients: -1 when the text does not parse or has no such field, 0
    // when the field is not an array. The count is stored before listAnswered so the waiting
    // askDeviceCount reads the new value.
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    int n = -1;
    if (!ec && v.is_object()) {
        if (auto* d = v.as_object().if_contains("data"); d && d->is_object()) {
            if (auto* list = d->as_object().if_contains("clients"))
                n = list->is_array() ? static_cast<int>(list->as_array().size()) : 0;
        }
    }
    R->serverDevices.store(n);
    R->listAnswered.store(true);
}

void onMessage(Conn& c, std::string_view text) {
    // Only devices answer offers, addressing the answer to the offer's "from"; only consoles act
    // on answers. Every other type is ignored.
    auto type = stringField(text, "type");
    if (type == "candidate") {
        onCandidate(c, text);
    } else if (type == "offer") {
        if (c.device) send(c, answerMessage(c.id, stringField(text, "from")));
    } else if (type == "answer") {
        if (!c.device) onAnswer(c, stringField(text, "from"));
    } else if (type == "ios_clients_list") {
        onDeviceList(text);
    }
    // Announcements ("ios_client_connected", ...) are not this tool's business.
}

// Handles every whole frame in the read buffer; false when the connection ended.
bool consumeFrames(Conn& c) {
    // Server frames carry no mask key, so the header is 2, 4 or 10 bytes. Length 126 reads a
    // 16-bit length from bytes 2 and 3, and 127 reads a 64-bit length from bytes 2 to 9.
    for (;;) {
        const std::size_t avail = c.rend - c.rbeg;
        const auto* b = reinterpret_cast<const unsigned char*>(c.rbuf.data() + c.rbeg);
        std::size_t head = 2;
        if (avail < head) break;
        uint64_t len = b[1] & 0x7F;
        if (len == 126) head = 4;
        if (len == 127) head = 10;
        if (avail < head) break;
        if (len >= 126) {
            len = 0;
            for (std::size_t i = 2; i < head; ++i) len = (len << 8) | b[i];
        }
        if (avail < head + len) {
            // Room for the whole frame from the start of the buffer.
            std::memmove(c.rbuf.data(), c.rbuf.data() + c.rbeg, avail);
            c.rend = avail;
            c.rbeg = 0;
            if (c.rbuf.size() < head + len) c.rbuf.resize(head + len);
            break;
        }
        const uint8_t opcode = b[0] & 0x0F;
        const bool fin = (b[0] & 0x80) != 0;
        std::string_view payload(reinterpret_cast<const char*>(b + head), static_cast<std::size_t>(len));
        c.rbeg += head + static_cast<std::size_t>(len);
        if (opcode == 0x9) {
            // A ping gets a pong with the same payload; frame copies it into wbuf before rbuf can
            // change.
            frame(c, 0xA, payload);
            flush(c);
        } else if (opcode == 0x8) {
            // The code is the big-endian first two bytes of the close payload; 1005, "no status
            // received", when there are none.
            uint16_t code = payload.size() >= 2 ? static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                                        static_cast<unsigned char>(payload[1]))
                                                : 1005;
            markClosed(c, "closed by the server (code " + std::to_string(code) + ")");
            return false;
        } else if (opcode <= 0x2) {
            if (fin && c.partial.empty()) {
                onMessage(c, payload);
            } else {
                c.partial.append(payload);
                if (fin) {
                    std::string whole = std::move(c.partial);
                    c.partial.clear();
                    onMessage(c, whole);
                }
            }
        }
    }
    // When every byte has been handled the buffer is reused from its start.
    if (c.rbeg == c.rend) c.rbeg = c.rend = 0;
    return true;
}

void doRead(Conn& c) {
    // Keeps at least 1024 free bytes for the next read by doubling, never below 4096: size 4096
    // with rend 3500 leaves 596 free and grows to 8192.
    if (c.rbuf.size() - c.rend < 1024) c.rbuf.resize(std::max<std::size_t>(c.rbuf.size() * 2, 4096));
    // One read at a time per connection; the next starts only after the frames received have been
    // handled.
    c.sock.async_read_some(asio::buffer(c.rbuf.data() + c.rend, c.rbuf.size() - c.rend), [&c](beast::error_code ec, std::size_t n) {
        if (ec) {
            markClosed(c, "read: " + ec.message());
            return;
        }
        c.rend += n;
        if (consumeFrames(c)) doRead(c);
    });
}

void startConnects(Worker& w);

void connectFinished(Conn& c, const std::string& failure) {
    // Called once per attempt, whether it succeeded or failed at any step. It frees a concurrency
    // slot, starts the next queued connect, and counts connectDone last so connectRange sees the
    // attempt fully finished.
    Worker& w = *c.w;
    w.connecting--;
    if (!failure.empty()) {
        w.errors[failure]++;
        beast::get_lowest_layer(c.ws).close();
    } else {
        w.connectOk.fetch_add(1);
    }
    w.connectDone.fetch_add(1);
    startConnects(w);
}

void connectOne(Conn& c) {
    // TCP connect gets 15 s, then the WebSocket handshake its own 15 s. Devices send a key header,
    // consoles a token in the query. After the handshake the descriptor moves to sock in
    // non-blocking mode, reading starts, and the registration goes out.
    auto& s = beast::get_lowest_layer(c.ws);
    s.expires_after(15s);
    s.async_connect(R->ep, [&c](beast::error_code ec) {
        if (ec) return connectFinished(c, "connect: " + ec.message());
        beast::get_lowest_layer(c.ws).expires_never();
        // As browsers and device agents do: no Nagle delay on small messages.
        boost::system::error_code ignored;
        beast::get_lowest_layer(c.ws).socket().set_option(tcp::no_delay(true), ignored);
        // Handshake timeout of 15 s, no idle timeout and no keep-alive pings.
        c.ws.set_option(websocket::stream_base::timeout{15s, websocket::stream_base::none(), false});
        if (c.device) {
            c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                req.set("X-ORX-Device-Key", R->o.deviceKey);
                req.set(beast::http::field::user_agent, "orx-bench-hub");
            }));
        } else {
            c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                req.set(beast::http::field::user_agent, "orx-bench-hub");
            }));
        }
        c.res = std::make_unique<websocket::response_type>();
        c.ws.async_handshake(*c.res, R->hostHeader, c.device ? std::string("/ws") : R->consoleTarget,
                             [&c](beast::error_code hec) {
                                 if (hec) {
                                     std::string why = "handshake: " + hec.message();
                                     if (c.res && c.res->result_int() != 0)
                                         why += " (HTTP " + std::to_string(c.res->result_int()) + ")";
                                     c.res.reset();
                                     return connectFinished(c, why);
                                 }
                                 c.res.reset();
                                 auto& raw = beast::get_lowest_layer(c.ws).socket();
                                 boost::system::error_code sec;
                                 auto protocol = raw.local_endpoint(sec).protocol();
                                 // release makes the beast stream give the descriptor up, and the
                                 // protocol taken just before is needed to assign it to sock.
                                 int fd = sec ? -1 : raw.release(sec);
                                 if (!sec) c.sock.assign(protocol, fd, sec);
                                 if (!sec) c.sock.non_blocking(true, sec);
                                 if (sec) return connectFinished(c, "taking the socket: " + sec.message());
                                 c.rbuf.resize(4096);
                                 c.open.store(true);
                                 R->openConns.fetch_add(1);
                                 doRead(c);
                                 // Reading starts before the registration is sent, so no early
                                 // reply from the server can go unread.
                                 send(c, registerMessage(c.id));
                                 connectFinished(c, {});
                             });
    });
}

void startConnects(Worker& w) {
    // Keeps at most limit attempts running; each completion comes back here through
    // connectFinished to start the next one.
    while (w.connecting < w.limit && !w.toConnect.empty()) {
        int idx = w.toConnect.front();
        w.toConnect.pop_front();
        w.connecting++;
        connectOne(*R->conns[idx]);
    }
}

// Connects connections [first, last); returns false when the deadline passed.
bool connectRange(int first, int last, Clock::time_point deadline) {
    // Connection i goes to worker i % threads, matching the ownership set in main. Progress is the
    // rise in each worker's connectDone since the call began, because the counters accumulate over
    // calls: with 3 workers, [0, 10) expects 4, 3 and 3. Returns false when the deadline passes;
    // attempts still running go on in the background.
    std::vector<int> before;
    for (auto& w : R->workers) before.push_back(w->connectDone.load());
    std::vector<int> expected(R->workers.size(), 0);
    for (int i = first; i < last; ++i) expected[static_cast<std::size_t>(i) % R->workers.size()]++;
    for (std::size_t k = 0; k < R->workers.size(); ++k) {
        Worker& w = *R->workers[k];
        std::vector<int> mine;
        for (int i = first; i < last; ++i)
            if (static_cast<std::size_t>(i) % R->workers.size() == k) mine.push_back(i);
        asio::post(w.ioc, [&w, mine = std::move(mine)] {
            for (int i : mine) w.toConnect.push_back(i);
            startConnects(w);
        });
    }
    auto done = [&] {
        for (std::size_t k = 0; k < R->workers.size(); ++k)
            if (R->workers[k]->connectDone.load() - before[k] < expected[k]) return false;
        return true;
    };
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return waitFor(done, std::max(left, 0ms));
}

// ---------------------------------------------------------------------------
// Offers and traffic

void retryTick(Worker& w) {
    // Runs every 250 ms for the consoles of this worker until offerPhase ends, then stops
    // rescheduling. An offer unanswered for a second is sent again while attempts < 5; the fifth
    // unanswered one gives the pair up and frees its slot for pumpOffers. Sends thus happen about
    // 1, 2, 3 and 4 s after the first, give-up about 5 s after.
    if (!R->offerPhase.load()) return;
    int64_t now = nowNs();
    for (int ci : w.consoles) {
        Conn& c = *R->conns[ci];
        if (!c.open.load()) continue;
        for (int pi : c.pairs) {
            Pair& p = R->pairs[pi];
            if (!p.outstanding || p.established.load() || now - p.lastOfferNs < 1'000'000'000) continue;
            if (p.attempts < kOfferAttempts) {
                sendOffer(c, p);
            } else {
                p.outstanding = false;
                c.offersOutstanding--;
                R->givenUp.fetch_add(1);
            }
        }
        pumpOffers(c);
    }
    w.retry->expires_after(250ms);
    w.retry->async_wait([&w](beast::error_code ec) {
        if (!ec) retryTick(w);
    });
}

void paceTick(Worker& w) {
    // The target is rateShare times the seconds since paceStart. At 1000/s, 0.5 s in and nothing
    // paced yet, the target is 500 and the burst cap 50, so 450 slots count as behind, paced jumps
    // to 450 and this tick sends 50.
    if (R->mode.load() != kPaced) return;
    const int phase = R->phase.load();
    if (!w.flows.empty() && w.rateShare > 0) {
        int64_t now = nowNs();
        auto target = static_cast<uint64_t>(w.rateShare * static_cast<double>(now - w.paceStart) / 1e9);
        // Never catch up more than 50 ms of sending in one go.
        auto maxBurst = static_cast<uint64_t>(std::max(1.0, w.rateShare * 0.05));
        if (target > w.paced + maxBurst) {
            w.behind += target - w.paced - maxBurst;
            w.paced = target - maxBurst;
        }
        while (w.paced < target) {
            bool sentOne = false;
            const std::size_t tries = std::min(w.flows.size(), kPaceTries);
            for (std::size_t t = 0; t < tries; ++t) {
                // Each slot tries up to kPaceTries flows in round-robin order and skips closed
                // ends, a full window at the receiver and a full outbox at the sender; the slot is
                // used up even when nothing goes out.
                auto [fi, ti] = w.flows[w.rr++ % w.flows.size()];
                Conn& from = *R->conns[fi];
                Conn& to = *R->conns[ti];
                if (!from.open.load(std::memory_order_relaxed) || !to.open.load(std::memory_order_relaxed)) continue;
                if (to.inflight.load(std::memory_order_relaxed) >= R->o.window || from.queued >= kMaxOutbox) {
                    w.windowSkips++;
                    continue;
                }
                sendCandidate(from, to, phase);
                sentOne = true;
                break;
            }
            w.paced++;
            if (!sentOne) w.unsent++;
        }
    }
    // The next expiry is the previous one plus 1 ms, so ticks do not drift; a late tick fires at
    // once and catches up through the target computation.
    w.pacer->expires_at(w.pacer->expiry() + 1ms);
    w.pacer->async_wait([&w](beast::error_code ec) {
        if (!ec) paceTick(w);
    });
}

// Latencies are in nanoseconds here and converted to milliseconds by fmtMs on output.
struct PhaseResult {
    long rate = 0;
    double msgsPerS = 0;
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
    uint64_t samples = 0;
    uint64_t sent = 0, received = 0;
    int64_t lost = 0;
    uint64_t windowSkips = 0, unsent = 0, behind = 0;
    double serverCpu = -1, toolCpu = -1;  // cores used during the window
    double otherCpu = -1;                 // cores used by everything else on the machine
};

PhaseResult runPhase(long rate) {
    // Called from main only. In order: a new phase number and mode, per-worker setup, warm-up, the
    // measurement window with CPU readings, draining, then gathering latencies.
    PhaseResult r;
    r.rate = rate;
    // A new number makes any late candidate of an earlier phase be ignored.
    const int phase = R->phase.fetch_add(1) + 1;
    const uint64_t sent0 = sumSent();
    const uint64_t recv0 = sumReceived();
    // Each established pair is two flows, one in each direction.
    const int totalFlows = 2 * R->established.load();

    R->mode.store(rate == 0 ? kEcho : kPaced);
    onEveryWorker([&](Worker& w) {
        w.lat.clear();
        w.latSkipped = 0;
        w.windowSkips = w.unsent = w.behind = 0;
        if (rate == 0) {
            // Console sends the first half of each pair's candidates, the
            // device the rest; from then on every arrival is answered.
            const int fromConsole = (R->seedsPerPair + 1) / 2;
            const int fromDevice = R->seedsPerPair / 2;
            for (auto& p : R->pairs) {
                if (!p.established.load()) continue;
                Conn& console = *R->conns[p.console];
                Conn& device = *R->conns[p.device];
                if (console.w == &w)
                    for (int i = 0; i < fromConsole; ++i) sendCandidate(console, device, phase);
                if (device.w == &w)
                    for (int i = 0; i < fromDevice; ++i) sendCandidate(device, console, phase);
            }
        } else {
            w.flows.clear();
            for (auto& p : R->pairs) {
                if (!p.established.load()) continue;
                if (R->conns[p.console]->w == &w) w.flows.emplace_back(p.console, p.device);
                if (R->conns[p.device]->w == &w) w.flows.emplace_back(p.device, p.console);
            }
            w.rr = 0;
            w.paced = 0;
            // rate 10000 with 200 flows in all, 50 of them on this worker, gives 2500 per second
            // here.
            w.rateShare = totalFlows > 0 ? static_cast<double>(rate) * static_cast<double>(w.flows.size()) / totalFlows : 0;
            w.paceStart = nowNs();
            if (!w.pacer) w.pacer = std::make_unique<asio::steady_timer>(w.ioc);
            w.pacer->expires_after(1ms);
            w.pacer->async_wait([&w](beast::error_code ec) {
                if (!ec) paceTick(w);
            });
        }
    });

    // During warm-up messages flow and are counted as received but give no latency samples; the
    // rate below uses only arrivals inside the window.
    std::this_thread::sleep_for(std::chrono::seconds(R->o.warmup));
    const std::string serverPid = std::to_string(R->o.serverPid);
    double serverCpu0 = R->o.serverPid > 0 ? readCpuSeconds(serverPid) : -1;
    double toolCpu0 = readCpuSeconds("self");
    double machine0 = machineBusySeconds();
    const uint64_t recvA = sumReceived();
    const auto tA = Clock::now();
    R->measuring.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(R->o.duration));
    R->measuring.store(false);
    const uint64_t recvB = sumReceived();
    const auto tB = Clock::now();
    double serverCpu1 = R->o.serverPid > 0 ? readCpuSeconds(serverPid) : -1;
    double toolCpu1 = readCpuSeconds("self");
    double machine1 = machineBusySeconds();
    const double window = std::chrono::duration<double>(tB - tA).count();
    r.msgsPerS = static_cast<double>(recvB - recvA) / window;
    if (serverCpu0 >= 0 && serverCpu1 >= 0) r.serverCpu = (serverCpu1 - serverCpu0) / window;
    if (toolCpu0 >= 0 && toolCpu1 >= 0) r.toolCpu = (toolCpu1 - toolCpu0) / window;
    // The machine's busy cores minus the server's and the tool's, floored at zero.
    if (machine0 >= 0 && machine1 >= 0 && r.serverCpu >= 0 && r.toolCpu >= 0)
        r.otherCpu = std::max(0.0, (machine1 - machine0) / window - r.serverCpu - r.toolCpu);

    // Let what is on the way arrive.
    R->mode.store(kDrain);
    // Stops when everything sent since the phase began has arrived, or after kDrainSeconds.
    waitFor([&] { return sumSent() - sent0 <= sumReceived() - recv0; }, std::chrono::seconds(kDrainSeconds));
    r.sent = sumSent() - sent0;
    r.received = sumReceived() - recv0;
    // Positive when the drain ran out of time or messages went to closed connections.
    r.lost = static_cast<int64_t>(r.sent) - static_cast<int64_t>(r.received);

    std::vector<int64_t> all;
    uint64_t skipped = 0;
    onEveryWorker([&](Worker& w) {
        all.insert(all.end(), w.lat.begin(), w.lat.end());
        w.lat.clear();
        w.lat.shrink_to_fit();
        skipped += w.latSkipped;
        r.windowSkips += w.windowSkips;
        r.unsent += w.unsent;
        r.behind += w.behind;
    });
    if (skipped > 0) note("%" PRIu64 " latency samples beyond the cap were not kept", skipped);
    r.samples = all.size();
    if (!all.empty()) {
        auto at = [&](double q) {
            // With 1001 samples, q = 0.99 gives k = 990. Each call reorders the vector but still
            // places the k-th smallest value correctly.
            auto k = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
            std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
            return static_cast<double>(all[k]);
        };
        r.p50 = at(0.50);
        r.p90 = at(0.90);
        r.p99 = at(0.99);
        r.p999 = at(0.999);
        r.max = static_cast<double>(*std::max_element(all.begin(), all.end()));
    }
    // Clears counts for candidates that never arrived, so they do not narrow the next phase's
    // window.
    for (auto& c : R->conns) c->inflight.store(0);
    R->mode.store(kIdle);
    return r;
}

// Asks the server, through the first open console, how many devices it has.
int askDeviceCount() {
    // The request is posted to the console's worker because send touches state owned by that
    // thread. Returns -1 when no console is open or no list arrives within 10 s.
    Conn* asker = nullptr;
    for (int i = R->o.devices; i < R->o.devices + R->o.consoles; ++i)
        if (R->conns[i]->open.load()) {
            asker = R->conns[i].get();
            break;
        }
    if (!asker) return -1;
    R->listAnswered.store(false);
    R->serverDevices.store(-1);
    asio::post(asker->w->ioc, [asker] {
        send(*asker, R"({"type":"get_ios_clients","from":")" + asker->id + R"("})");
    });
    if (!waitFor([] { return R->listAnswered.load(); }, 10000ms)) return -1;
    return R->serverDevices.load();
}

void usage() {
    std::fprintf(stderr,
                 "usage: orx-bench-hub [--url-host 127.0.0.1] [--port 8080] --devices N --consoles M\n"
                 "                     --device-key HEX --token TOKEN [--duration S] [--warmup S]\n"
                 "                     [--window W] [--seeds S] [--rate R[,R...]] [--server-pid PID] [--threads T]\n"
                 "                     [--concurrency C] [--connect-timeout S] [--label NAME]\n"
                 "  --window: most candidates on the way to one connection (paced phases, and the\n"
                 "  cap for --seeds); --seeds: candidates kept bouncing per pair in a rate-0 phase;\n"
                 "  --rate 0 sends as fast as the seeds allow; a list runs one phase per rate on\n"
                 "  the same connections.\n");
}

Options parseOptions(int argc, char** argv) {
    // Every option except --help takes a value; an option given twice keeps its last value.
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        }
        if (i + 1 >= argc) {
            usage();
            die("option " + std::string(a) + " needs a value");
        }
        std::string_view v = argv[++i];
        if (a == "--url-host" || a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = static_cast<unsigned short>(parseLong(a, v, 1, 65535));
        else if (a == "--devices")
            o.devices = static_cast<int>(parseLong(a, v, 1, 30000));
        else if (a == "--consoles")
            o.consoles = static_cast<int>(parseLong(a, v, 1, 30000));
        else if (a == "--device-key")
            o.deviceKey = v;
        else if (a == "--token")
            o.token = v;
        else if (a == "--duration")
            o.duration = static_cast<int>(parseLong(a, v, 1, 300));
        else if (a == "--warmup")
            o.warmup = static_cast<int>(parseLong(a, v, 0, 60));
        else if (a == "--window")
            o.window = static_cast<int>(parseLong(a, v, 1, 128));
        else if (a == "--seeds")
            o.seeds = static_cast<int>(parseLong(a, v, 1, 128));
        else if (a == "--rate") {
            // "0,5000,20000" gives three phases; an empty item, as in "0,,5" or a trailing comma,
            // fails in parseLong.
            o.rates.clear();
            std::string s(v);
            std::size_t start = 0;
            // start may equal the length, so a trailing comma yields an empty item, which is then
            // rejected.
            while (start <= s.size()) {
                std::size_t comma = s.find(',', start);
                std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                o.rates.push_back(parseLong("--rate", item, 0, 10'000'000));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (o.rates.size() > 4) die("--rate takes at most 4 values");
        } else if (a == "--server-pid")
            o.serverPid = parseLong(a, v, 1, 1L << 30);
        else if (a == "--threads")
            o.threads = static_cast<int>(parseLong(a, v, 1, 8));
        else if (a == "--concurrency")
            o.concurrency = static_cast<int>(parseLong(a, v, 1, 4096));
        else if (a == "--connect-timeout")
            o.connectTimeout = static_cast<int>(parseLong(a, v, 5, 900));
        else if (a == "--label")
            o.label = v;
        else {
            usage();
            die("unknown option " + std::string(a));
        }
    }
    // Exactly 64 characters, digits and lower-case a to f only.
    if (o.deviceKey.size() != 64 || o.deviceKey.find_first_not_of("0123456789abcdef") != std::string::npos)
        die("--device-key must be 64 lower-case hex characters");
    if (o.token.empty()) die("--token is required (any non-empty value for the baseline)");
    // Only characters that need no escaping in a URL, since the token is placed in the query as it
    // is.
    if (o.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~") !=
        std::string::npos)
        die("--token holds characters that would need escaping in a URL");
    return o;
}

void raiseFileLimit(int needed) {
    // Raises the soft limit to the hard limit, then stops the run if that still falls below what
    // is needed.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < static_cast<rlim_t>(needed))
        die("needs " + std::to_string(needed) + " file descriptors, but the limit is " +
            std::to_string(lim.rlim_cur) + " (hard " + std::to_string(lim.rlim_max) + "); raise ulimit -n");
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    R = &run;
    run.o = parseOptions(argc, argv);
    const Options& o = run.o;
    const int total = o.devices + o.consoles;
    raiseFileLimit(total + 64);

    // Loopback only.
    boost::system::error_code aec;
    auto addr = asio::ip::make_address(o.host == "localhost" ? std::string("127.0.0.1") : o.host, aec);
    if (aec) die("--url-host must be a loopback address such as 127.0.0.1 (got '" + o.host + "')");
    if (!addr.is_loopback()) die("--url-host " + o.host + " is not a loopback address; this tool only talks to this machine");
    run.ep = tcp::endpoint(addr, o.port);
    // IPv6 addresses go in brackets, for example "[::1]:8080".
    run.hostHeader = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(o.port);
    run.consoleTarget = "/ws?access_token=" + o.token;

    // Watchdog: the whole run has a budget, whatever happens.
    const int budget = o.connectTimeout + 10 + 60 + 10 +
                       static_cast<int>(o.rates.size()) * (o.warmup + o.duration + kDrainSeconds + 15) + 60;
    std::thread([budget] {
        auto end = Clock::now() + std::chrono::seconds(budget);
        while (!finished.load()) {
            if (Clock::now() >= end) {
                std::fprintf(stderr, "hub_load: the run exceeded its %d s budget; stopping\n", budget);
                std::fflush(stdout);
                // Output already printed is flushed before _exit, which skips destructors and exit
                // handlers.
                _exit(3);
            }
            std::this_thread::sleep_for(100ms);
        }
    }).detach();

    // Workers and connections. Connection k: devices 0..N-1, then consoles;
    // owned by worker k % threads.
    for (int t = 0; t < o.threads; ++t) {
        auto w = std::make_unique<Worker>();
        w->guard.emplace(w->ioc.get_executor());
        // --concurrency 256 over 3 threads gives each worker 85.
        w->limit = std::max(1, o.concurrency / o.threads);
        w->retry = std::make_unique<asio::steady_timer>(w->ioc);
        run.workers.push_back(std::move(w));
    }
    run.conns.reserve(static_cast<std::size_t>(total));
    // Connection k belongs to worker k % threads, the same rule connectRange uses to hand out
    // connects.
    for (int k = 0; k < total; ++k) {
        Worker* w = run.workers[static_cast<std::size_t>(k % o.threads)].get();
        auto c = std::make_unique<Conn>(k, w, w->ioc);
        c->device = k < o.devices;
        c->id = c->device ? std::string(kDevicePrefix) + std::to_string(k)
                          : std::string(kConsolePrefix) + std::to_string(k - o.devices);
        if (!c->device) w->consoles.push_back(k);
        run.conns.push_back(std::move(c));
    }

    // Pairs: console i offers to devices i, i+M, ...; with more consoles than
    // devices, console i also takes device i % N.
    std::vector<std::pair<int, int>> pairList;
    // With 5 devices and 2 consoles, devices 0, 2 and 4 go to console 0 (index 5), devices 1 and 3
    // to console 1 (index 6).
    for (int d = 0; d < o.devices; ++d) pairList.emplace_back(o.devices + d % o.consoles, d);
    // Runs only when there are more consoles than devices; i counts consoles, so with 2 devices
    // and 3 consoles, console 2 (index 4) pairs with device 0.
    for (int i = o.devices; i < o.consoles; ++i) pairList.emplace_back(o.devices + i, i % o.devices);
    run.pairs = std::vector<Pair>(pairList.size());
    std::vector<int> pairsPer(static_cast<std::size_t>(total), 0);
    for (std::size_t i = 0; i < pairList.size(); ++i) {
        run.pairs[i].console = pairList[i].first;
        run.pairs[i].device = pairList[i].second;
        run.conns[pairList[i].first]->pairs.push_back(static_cast<int>(i));
        pairsPer[pairList[i].first]++;
        pairsPer[pairList[i].second]++;
    }
    // Pairs on the busiest connection at either end; in the 5-device, 2-console case, 3 on console
    // 0.
    const int maxPairs = *std::max_element(pairsPer.begin(), pairsPer.end());
    // Seeds are cut so the busiest connection gets at most --window in all, yet never below 1:
    // window 4 with 3 pairs gives 1 per pair.
    run.seedsPerPair = std::max(1, std::min(o.seeds, o.window / std::max(1, maxPairs)));
    if (run.seedsPerPair * maxPairs > 256)
        note("warning: %d pairs on one connection with %d message(s) each exceeds the hub's 256-message queue",
             maxPairs, run.seedsPerPair);

    // Threads start only after every connection and pair exists, so no callback sees half-built
    // state.
    for (auto& w : run.workers) {
        Worker* wp = w.get();
        wp->thread = std::thread([wp] { wp->ioc.run(); });
    }

    note("%d devices + %d consoles -> %s, %d thread(s), window %d, %d candidate(s) per pair at rate 0, %zu pairs",
         o.devices, o.consoles, run.hostHeader.c_str(), o.threads, o.window, run.seedsPerPair, run.pairs.size());

    // --- connect and register ------------------------------------------------
    const long rssBefore = readRssKb(o.serverPid);
    const auto deadline = Clock::now() + std::chrono::seconds(o.connectTimeout);
    const auto t0 = Clock::now();
    // Devices first; consoles start only if the devices finished before the shared deadline.
    bool inTime = connectRange(0, o.devices, deadline);
    const auto t1 = Clock::now();
    int devicesOk = 0;
    for (auto& w : run.workers) devicesOk += w->connectOk.load();
    note("devices: %d of %d connected in %.2f s", devicesOk, o.devices, std::chrono::duration<double>(t1 - t0).count());
    if (inTime) inTime = connectRange(o.devices, total, deadline);
    const auto t2 = Clock::now();
    int connected = 0;
    for (auto& w : run.workers) connected += w->connectOk.load();
    const double connectS = std::chrono::duration<double>(t2 - t0).count();
    note("consoles: %d of %d connected in %.2f s", connected - devicesOk, o.consoles,
         std::chrono::duration<double>(t2 - t1).count());
    if (!inTime) note("connecting did not finish within %d s", o.connectTimeout);

    const int serverDevices = askDeviceCount();
    // Before this read the device count has been asked for and a second has passed.
    std::this_thread::sleep_for(1s);  // let the server settle before reading its memory
    const long rssAfter = readRssKb(o.serverPid);
    const int held0 = run.openConns.load();
    note("server reports %d registered devices; %d connections open", serverDevices, held0);

    // --- offers and answers ----------------------------------------------------
    run.offerPhase.store(true);
    const auto t3 = Clock::now();
    onEveryWorker([](Worker& w) {
        for (int ci : w.consoles) pumpOffers(*R->conns[ci]);
        w.retry->expires_after(250ms);
        w.retry->async_wait([&w](beast::error_code ec) {
            if (!ec) retryTick(w);
        });
    });
    const int pairCount = static_cast<int>(run.pairs.size());
    // Waits up to 60 s for every pair to be established or given up.
    waitFor([&] { return run.established.load() + run.givenUp.load() >= pairCount; }, 60000ms);
    // Stops pumpOffers, and retry timers no longer reschedule.
    run.offerPhase.store(false);
    const double offerS = std::chrono::duration<double>(Clock::now() - t3).count();
    const long rssPaired = readRssKb(o.serverPid);
    note("pairs: %d of %d established in %.2f s (%d given up)", run.established.load(), pairCount, offerS,
         run.givenUp.load());

    // --- traffic -----------------------------------------------------------------
    std::vector<PhaseResult> results;
    if (run.established.load() > 0) {
        for (long rate : o.rates) {
            PhaseResult r = runPhase(rate);
            note("rate %s: %.0f msgs/s, p50 %s ms, p90 %s ms, p99 %s ms, p99.9 %s ms, max %s ms; sent %" PRIu64
                 " received %" PRIu64 " lost %" PRId64 "; cpu server %s tool %s other %s; window skips %" PRIu64
                 ", unsent %" PRIu64 ", behind %" PRIu64,
                 rate == 0 ? "max" : std::to_string(rate).c_str(), r.msgsPerS, fmtMs(r.p50).c_str(),
                 fmtMs(r.p90).c_str(), fmtMs(r.p99).c_str(), fmtMs(r.p999).c_str(), fmtMs(r.max).c_str(), r.sent,
                 r.received, r.lost, fmt2(r.serverCpu).c_str(), fmt2(r.toolCpu).c_str(), fmt2(r.otherCpu).c_str(), r.windowSkips, r.unsent,
                 r.behind);
            results.push_back(r);
        }
    } else {
        note("no pair was established; no traffic phase ran");
    }

    const int held = run.openConns.load();
    const int serverDevicesEnd = askDeviceCount();
    const long rssEnd = readRssKb(o.serverPid);

    // Failures, grouped.
    std::map<std::string, int> errors;
    onEveryWorker([&](Worker& w) {
        for (auto& [k, v] : w.errors) errors[k] += v;
    });
    // ERROR lines also go to stdout, but before RESULT, which stays the last line.
    for (auto& [k, v] : errors) std::printf("ERROR count=%d %s\n", v, k.c_str());

    // --- the result line -----------------------------------------------------------
    std::ostringstream out;
    out << "RESULT";
    if (!o.label.empty()) out << " label=" << o.label;
    // failed counts connections that never came up; ones lost later appear as dropped.
    out << " devices=" << o.devices << " consoles=" << o.consoles << " connections=" << connected
        << " failed=" << (total - connected) << " held=" << held << " dropped=" << run.droppedConns.load()
        << " server_devices=" << serverDevices << " server_devices_end=" << serverDevicesEnd
        << " connect_s=" << fmt2(connectS) << " conns_per_s=" << fmt1(connected / std::max(connectS, 1e-9))
        << " pairs=" << run.established.load() << " pairs_wanted=" << pairCount << " window=" << o.window
        << " seeds_per_pair=" << run.seedsPerPair << " in_flight=" << run.seedsPerPair * run.established.load();
    if (o.serverPid > 0) {
        out << " rss_before_kb=" << rssBefore << " rss_after_kb=" << rssAfter << " rss_paired_kb=" << rssPaired
            << " rss_end_kb=" << rssEnd;
        // Memory growth divided over the connections that came up.
        if (rssBefore >= 0 && rssAfter >= 0 && connected > 0)
            out << " rss_kb_per_conn=" << fmt2(static_cast<double>(rssAfter - rssBefore) / connected);
        if (rssBefore >= 0 && rssPaired >= 0 && connected > 0)
            out << " rss_paired_kb_per_conn=" << fmt2(static_cast<double>(rssPaired - rssBefore) / connected);
    }
    for (const auto& r : results) {
        // The rate-0 phase has no prefix; a paced phase at 5000 gets "rate5000_".
        std::string p = r.rate == 0 ? "" : "rate" + std::to_string(r.rate) + "_";
        out << " " << p << "msgs_per_s=" << static_cast<long long>(r.msgsPerS + 0.5) << " " << p
            << "p50_ms=" << fmtMs(r.p50) << " " << p << "p90_ms=" << fmtMs(r.p90) << " " << p
            << "p99_ms=" << fmtMs(r.p99) << " " << p << "p999_ms=" << fmtMs(r.p999) << " " << p
            << "max_ms=" << fmtMs(r.max) << " " << p << "samples=" << r.samples << " " << p << "sent=" << r.sent
            << " " << p << "lost=" << r.lost << " " << p << "server_cpu=" << fmt2(r.serverCpu) << " " << p
            << "tool_cpu=" << fmt2(r.toolCpu) << " " << p << "other_cpu=" << fmt2(r.otherCpu);
        if (r.rate != 0) out << " " << p << "window_skips=" << r.windowSkips << " " << p << "unsent=" << r.unsent;
    }
    std::printf("%s\n", out.str().c_str());
    std::fflush(stdout);

    // --- closing: consoles first (a console leaving costs the hub one shared
    // message per device, a device leaving one message per console) ----------
    run.shuttingDown.store(true);
    run.mode.store(kIdle);
    onEveryWorker([](Worker& w) {
        for (int ci : w.consoles) {
            Conn& c = *R->conns[ci];
            // open is cleared here, so when the pending read ends with an error, markClosed
            // returns at once.
            if (c.open.exchange(false)) R->openConns.fetch_sub(1);
            closeSocket(c);
        }
    });
    // Consoles on every worker are closed before any device, with 300 ms in between.
    std::this_thread::sleep_for(300ms);
    onEveryWorker([](Worker& w) {
        for (std::size_t k = 0; k < R->conns.size(); ++k) {
            Conn& c = *R->conns[k];
            if (c.w != &w) continue;
            if (c.open.exchange(false)) R->openConns.fetch_sub(1);
            closeSocket(c);
        }
        w.retry->cancel();
        if (w.pacer) w.pacer->cancel();
    });
    // Timers are cancelled and sockets closed first, so with the guard gone each run() returns
    // once its last handlers have finished.
    for (auto& w : run.workers) w->guard.reset();
    for (auto& w : run.workers) w->thread.join();
    // Connections are destroyed only after every thread has joined, since callbacks hold
    // references to them.
    run.conns.clear();
    finished.store(true);

    // 0 only when every connection came up and at least one phase ran; die exits with 2 and the
    // watchdog with 3.
    bool ok = connected == total && !results.empty();
    return ok ? 0 : 1;
}
