/*
 * Builds one process-wide spdlog logger whose distribution sink passes each line to standard error
 * and, after openFile, to a file sink over a raw descriptor. The state is created on first use.
 * openFile and closeFile swap the file sink under fileMu, so at most one file is attached at a
 * time.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orx::log {
namespace {

// A sink over a raw descriptor: spdlog's file sinks open files with the
// process umask, and the log file must be 0600.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override { ::close(fd_); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* p = buf.data();
        size_t left = buf.size();
        // The loop is needed because write may take only part of the buffer. An interrupted call
        // is retried, and any other failure drops the rest of the line.
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // write failures are ignored
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // Nothing is buffered here; each line has already gone to the descriptor.
    void flush_() override {}

private:
    int fd_;
};

struct State {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> targets = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> file;
    std::shared_ptr<spdlog::logger> logger;

    State() {
        targets->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        logger = std::make_shared<spdlog::logger>("orx", targets);
        logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
        // Every message passes the level filter and is flushed at once.
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
    }
};

State& state() {
    static State s;
    return s;
}

std::mutex fileMu;

}  // namespace

void line(std::string_view text) { state().logger->info("{}", text); }

Status openFile(const std::string& path) {
    std::lock_guard lock(fileMu);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    auto sink = std::make_shared<FdSink>(fd);
    // A sink added after the logger's pattern was set does not receive that pattern, so the file
    // sink sets the same one itself.
    sink->set_pattern("%Y/%m/%d %H:%M:%S %v");
    auto& s = state();
    if (s.file) s.targets->remove_sink(s.file);
    s.file = sink;
    s.targets->add_sink(sink);
    return {};
}

void closeFile() {
    std::lock_guard lock(fileMu);
    auto& s = state();
    if (!s.file) return;
    s.targets->remove_sink(s.file);
    s.file.reset();
}

}  // namespace orx::log
