// The data-channel commands of a session: screen and input, sound, device
// management, file browsing, uploads ("file_req" and binary frames),
// downloads in 12288-byte chunks, shells and screenshots. Every command is
// written to the observation log before it is handled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "sim.hpp"
#include "util/json.hpp"

namespace orx::sim {

namespace {

// A missing key and a value of another JSON type both give an empty string, so callers cannot tell
// an absent field from an empty one.
std::string text(const bj::object& m, std::string_view k) {
    auto* v = m.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Any JSON number, integer or floating, comes back as a double. Anything else is nullopt, and
// callers pick their default with value_or.
std::optional<double> num(const bj::object& m, std::string_view k) {
    auto* v = m.if_contains(k);
    if (!v || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

// A key that is present but not a boolean, such as the string "true", also yields def.
bool flag(const bj::object& m, std::string_view k, bool def = false) {
    auto* v = m.if_contains(k);
    return v && v->is_bool() ? v->as_bool() : def;
}

// The sizes are in bytes. kReadChunk counts bytes of file text per reply, not characters.
constexpr std::size_t kReadChunk = 16384;          // text per "read_file_resp"
// 16u << 20 is 16777216 bytes (16 MiB). The limit is checked before reading, because read_file
// loads the whole file into memory.
constexpr std::uint64_t kReadLimit = 16u << 20;    // larger files are refused by "read_file"
constexpr std::size_t kDownloadChunk = 12288;      // bytes per "download_file_resp"
constexpr std::size_t kSnapshotFrame = 16384;      // bytes per screenshot frame

// stat follows symbolic links, so a link shows its target's time. The stamp is in local time with
// no zone, and an empty string stands for a failed stat, such as a dangling link.
std::string modifiedTime(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return "";
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Uploads are written to "<target>.orx-part" and renamed over the target only once every byte has
// arrived. Folder listings hide names with this ending.
constexpr std::string_view kPartSuffix = ".orx-part";

// A cut that does not split a UTF-8 sequence.
std::size_t utf8Cut(std::string_view s, std::size_t at) {
    // A cut at or past the end gives the size. Otherwise it steps back over continuation bytes
    // (10xxxxxx) to the lead byte: with a three-byte character at 16383..16385 and at = 16384, the
    // result is 16383.
    if (at >= s.size()) return s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

// A copy of a command for the log, with long texts cut.
bj::value forLog(const bj::value& v) {
    // A string over 4096 bytes keeps its first 4096 bytes plus a marker with the full length.
    // Objects are copied key by key under the same rule, while arrays and other values are
    // returned unchanged.
    if (v.is_string() && v.as_string().size() > 4096) {
        std::string s(v.as_string().subview(0, 4096));
        return bj::value(s + "…(" + std::to_string(v.as_string().size()) + " bytes)");
    }
    if (v.is_object()) {
        bj::object o;
        for (auto& kv : v.as_object()) o[kv.key()] = forLog(kv.value());
        return o;
    }
    return v;
}

}  // namespace

// Replies that pass here can all be suppressed by the "silent" misbehaviour. Code that calls send
// directly bypasses it.
void Session::reply(bj::object message) {
    if (device_->misbehaves("silent")) return;
    send(message);
}

void Session::onText(std::string textMessage) {
    // Messages that arrive after the session closed are dropped without being logged.
    if (closed_) return;
    // webrtcbin hands an empty binary message to the string signal; while a
    // file is being received it is the one frame of an empty file.
    if (textMessage.empty() && upload_) {
        onBinary({});
        return;
    }
    // Input that is not JSON, or JSON whose top level is not an object, is logged with only its
    // first 200 bytes and gets no reply.
    auto parsed = json::parseDocument(textMessage);
    if (!parsed || !parsed->is_object()) {
        device_->observe(peer_, {{"dir", "in"}, {"invalid", textMessage.substr(0, 200)}});
        return;
    }
    // The command is logged before it is handled, so one that fails still appears in the log.
    device_->observe(peer_, {{"dir", "in"}, {"msg", forLog(*parsed)}});
    handleCommand(parsed->as_object());
}

void Session::onBinary(std::vector<std::uint8_t> bytes) {
    if (closed_) return;
    device_->observe(peer_, {{"dir", "in"}, {"binary", bytes.size()}});
    handleUploadBytes(bytes);
}

void Session::handleCommand(const bj::object& m) {
    std::string type = text(m, "type");
    Screen& screen = device_->screen();
    if (type == "PushFlow") {
        // The framerate is truncated, so 29.97 becomes 29. A PushFlow without "state" turns
        // pushing on.
        if (auto f = num(m, "framerate")) setFramerate(static_cast<int>(*f));
        if (auto c = num(m, "clarity")) setClarity(*c);
        setPushing(flag(m, "state", true));
    } else if (type == "setFramerate") {
        if (auto f = num(m, "value")) setFramerate(static_cast<int>(*f));
    } else if (type == "setClarity") {
        if (auto c = num(m, "value")) setClarity(*c);
    } else if (type == "rotate") {
        screen.setLandscape(flag(m, "isLandscape"));
    } else if (type == "touchDown" || type == "touchMove" || type == "touchUp") {
        // A missing finger id or coordinate counts as 0, and fractional values are truncated
        // toward zero.
        screen.touch(type, static_cast<int>(num(m, "fingerId").value_or(0)), static_cast<int>(num(m, "x").value_or(0)),
                     static_cast<int>(num(m, "y").value_or(0)));
    } else if (type == "keyboard") {
        // An absent keyCode is logged as -1, and an absent or non-boolean state as UP.
        screen.note("KEY " + std::to_string(static_cast<int>(num(m, "keyCode").value_or(-1))) + (flag(m, "state") ? " DOWN" : " UP"));
    } else if (type == "sendText") {
        screen.typed(text(m, "content"));
    } else if (type == "home" || type == "lock" || type == "unlock" || type == "volume_up" || type == "volume_down") {
        if (type == "lock" || type == "unlock") screen.setLocked(type == "lock");
        // Each press moves the volume by 0.0625, clamped to [0, 1]; from 0.5, eight presses reach
        // 1.
        if (type == "volume_up") device_->volume = std::min(1.0, device_->volume + 0.0625);
        if (type == "volume_down") device_->volume = std::max(0.0, device_->volume - 0.0625);
        std::string label = type;
        // The note is the command name in upper case, for example "VOLUME_UP".
        std::transform(label.begin(), label.end(), label.begin(), ::toupper);
        screen.note(label);
    } else if (type == "readClipboard") {
        reply({{"type", "readClipboard"}, {"content", device_->clipboard}});
    } else if (type == "audio_control") {
        bool enabled = flag(m, "enabled");
        std::string requestId = text(m, "requestId");
        // setAudio runs for both directions, and its result says whether the session has an audio
        // track. Under "audio-fail" the request is passed on as a switch-off, and the reply
        // reports failure.
        bool has = setAudio(enabled && !device_->misbehaves("audio-fail"));
        if (!enabled) return;   // switching off needs no reply
        bj::object r{{"type", "audio_state"}, {"requestId", requestId}};
        // The simulated failure is checked before the missing track, so it wins when both apply.
        if (device_->misbehaves("audio-fail")) r["success"] = false, r["enabled"] = false, r["error"] = "模拟的声音采集失败";
        else if (!has) r["success"] = false, r["enabled"] = false, r["error"] = "会话没有音轨";
        else r["success"] = true, r["enabled"] = true;
        reply(std::move(r));
    } else if (type == "rename") {
        std::string name = text(m, "name");
        // An empty or missing name leaves the device name unchanged.
        if (!name.empty()) device_->rename(name);
    } else if (type == "run_script") {
        device_->runScript(m);
    } else if (type == "stop_script") {
        device_->stopScript("stop");
    } else if (type == "set_brightness" || type == "set_volume") {
        // A missing or non-numeric value counts as 0.5, and anything outside [0, 1] is clamped, so
        // 1.7 is noted as 1.00.
        double v = std::clamp(num(m, "value").value_or(0.5), 0.0, 1.0);
        (type == "set_brightness" ? device_->brightness : device_->volume) = v;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s %.2f", type == "set_brightness" ? "BRIGHTNESS" : "VOLUME", v);
        screen.note(buf);
    } else if (type == "shutdown" || type == "reboot" || type == "respring") {
        device_->powerCycle(type);
    } else if (type == "browse_folder" || type == "read_file" || type == "write_file" || type == "create_folder" || type == "rename_item" ||
               type == "delete_item") {
        handleFileBrowsing(type, m);
    } else if (type == "file_req") {
        handleFileReq(m);
    } else if (type == "download_file") {
        handleDownload(m);
    } else if (type == "snapshot_req") {
        handleSnapshot(m);
    } else if (type.starts_with("shell_")) {
        handleShell(type, m);
    } else if (type == "execute_shell") {
        handleExecuteShell(m);
    }
    // Anything else is recorded in the log and otherwise ignored.
}

void Session::handleFileBrowsing(const std::string& type, const bj::object& m) {
    // Maps the six request types that handleCommand routes here to their reply types. at() would
    // throw for any other type.
    static const std::map<std::string, std::string> replies = {
        {"browse_folder", "folder_content"}, {"read_file", "read_file_resp"},     {"write_file", "write_file_resp"},
        {"create_folder", "create_folder_resp"}, {"rename_item", "rename_item_resp"}, {"delete_item", "delete_item_resp"}};
    const std::string& replyType = replies.at(type);
    std::string path = text(m, "path");
    bj::object r{{"type", replyType}};
    // "rename_item_resp" must not carry "path": the console would never match it.
    if (type != "rename_item" || device_->misbehaves("rename-with-path")) r["path"] = type == "rename_item" ? text(m, "oldPath") : path;
    // failWith moves r into the reply, so it must be the last use of r on its branch.
    auto failWith = [&](std::string why) {
        r["error"] = std::move(why);
        reply(std::move(r));
    };
    std::error_code ec;
    Sandbox& box = device_->sandbox();
    if (type == "rename_item") {
        // Both ends are resolved through the sandbox before anything is touched, and a failed
        // resolve reports its own message.
        auto from = box.resolve(text(m, "oldPath"));
        auto to = box.resolve(text(m, "newPath"));
        if (!from) return failWith(from.error().message);
        if (!to) return failWith(to.error().message);
        if (*from == box.root()) return failWith("不能重命名根目录");
        // symlink_status is used so that a dangling symlink still counts as existing, both as a
        // source and as an occupied destination.
        if (!fs::exists(fs::symlink_status(*from, ec))) return failWith("文件不存在");
        if (fs::exists(fs::symlink_status(*to, ec))) return failWith("目标已存在");
        fs::rename(*from, *to, ec);
        if (ec) return failWith("重命名失败: " + ec.message());
        return reply(std::move(r));
    }
    auto host = box.resolve(path);
    if (!host) return failWith(host.error().message);
    if (type == "browse_folder") {
        if (!fs::is_directory(*host, ec)) return failWith("目录不存在");
        bj::array files;
        // ec is shared with the per-entry checks below. A failure in is_directory or file_size, as
        // well as in the iteration itself, therefore ends in the error reply instead of a listing.
        for (auto& e : fs::directory_iterator(*host, ec)) {
            std::string name = e.path().filename().string();
            if (name.ends_with(kPartSuffix)) continue;   // unfinished uploads
            bool dir = e.is_directory(ec);
            // Folders report a fixed size of 4096. Entries that are neither folders nor regular
            // files report 0.
            std::uint64_t size = dir ? 4096 : e.is_regular_file(ec) ? e.file_size(ec) : 0;
            files.push_back({{"name", name}, {"type", dir ? "folder" : "file"}, {"size", size}, {"modifiedTime", modifiedTime(e.path())}});
        }
        if (ec) return failWith("无法读取目录: " + ec.message());
        r["files"] = std::move(files);
        return reply(std::move(r));
    }
    if (type == "read_file") {
        if (!fs::is_regular_file(*host, ec)) return failWith("文件不存在");
        if (fs::file_size(*host, ec) > kReadLimit) return failWith("文件过大，请下载后查看");
        std::ifstream in(*host, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        int index = 0;
        // A do-while, so an empty file still yields one reply with empty content, chunkIndex 0 and
        // isEOF true. A 40000-byte ASCII file gives three replies, cut at 16384 and 32768, and
        // only the last has isEOF true.
        do {
            std::size_t cut = utf8Cut(all, at + kReadChunk);
            // If no lead byte is found after at (only continuation bytes), the raw cut is used so
            // the loop always advances.
            if (cut <= at) cut = std::min(all.size(), at + kReadChunk);
            bj::object part{{"type", replyType}, {"path", path}, {"content", all.substr(at, cut - at)}, {"chunkIndex", index++}, {"isEOF", cut >= all.size()}};
            reply(std::move(part));
            at = cut;
        } while (at < all.size());
        return;
    }
    if (type == "write_file") {
        // Parent folders are created as needed and the file is truncated. Failure is detected from
        // the stream state after close, which also covers a failed open.
        if (fs::is_directory(*host, ec)) return failWith("目标是目录");
        fs::create_directories(host->parent_path(), ec);
        std::ofstream out(*host, std::ios::binary | std::ios::trunc);
        std::string content = text(m, "content");
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) return failWith("写入失败");
        return reply(std::move(r));
    }
    if (type == "create_folder") {
        // An existing folder is accepted and reported as success, because create_directories does
        // not treat it as an error.
        if (fs::exists(fs::symlink_status(*host, ec)) && !fs::is_directory(*host, ec)) return failWith("同名文件已存在");
        fs::create_directories(*host, ec);
        if (ec) return failWith("创建失败: " + ec.message());
        return reply(std::move(r));
    }
    if (type == "delete_item") {
        // remove_all deletes a folder with all its contents. Only the sandbox root is refused.
        if (*host == box.root()) return failWith("不能删除根目录");
        if (!fs::exists(fs::symlink_status(*host, ec))) return failWith("文件不存在");
        fs::remove_all(*host, ec);
        if (ec) return failWith("删除失败: " + ec.message());
        return reply(std::move(r));
    }
}

// ---------------------------------------------------------------- uploads

void Session::handleFileReq(const bj::object& m) {
    // An unfinished upload's descriptor is closed but its part file is kept, so this request may
    // resume it if it names the same target.
    if (upload_) {
        // A new request replaces an unfinished upload; its part file stays for a resume.
        if (upload_->fd >= 0) ::close(upload_->fd);
        upload_.reset();
    }
    // Every failure answers with a file_ack that carries an error and no offset, and leaves no
    // upload active.
    auto nack = [&](std::string why) { reply({{"type", "file_ack"}, {"error", std::move(why)}}); };
    auto size = num(m, "size");
    // The size must be a whole, non-negative number: 10.5 and -1 are refused, while 0 is accepted.
    if (!size || *size < 0 || *size != std::floor(*size)) return nack("文件大小无效");
    auto folder = device_->sandbox().resolve(text(m, "savePath"));
    if (!folder) return nack(folder.error().message);
    // The name is resolved under the requested folder through the sandbox rather than simply
    // joined to it.
    auto target = device_->sandbox().resolveUnder(*folder, text(m, "name"));
    if (!target) return nack(target.error().message);
    if (device_->misbehaves("ack-error")) return nack("模拟的上传失败");
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec || fs::is_directory(*target, ec)) return nack("无法创建目标文件");
    Upload up;
    up.target = *target;
    up.part = target->string() + std::string(kPartSuffix);
    up.size = static_cast<std::uint64_t>(*size);
    // Resume: an unfinished part of this file that is not longer than the file.
    std::uint64_t have = fs::is_regular_file(up.part, ec) ? fs::file_size(up.part, ec) : 0;
    // O_NOFOLLOW makes the open fail if the part path is a symbolic link.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (have > up.size || have == 0) flags |= O_TRUNC, have = 0;
    up.fd = ::open(up.part.c_str(), flags, 0644);
    if (up.fd < 0) return nack(std::string("无法写入文件: ") + std::strerror(errno));
    ::lseek(up.fd, static_cast<off_t>(have), SEEK_SET);
    up.received = have;
    // The offset tells the client where to continue. Under "ack-bad-offset" it is set one past the
    // size instead.
    std::uint64_t offset = device_->misbehaves("ack-bad-offset") ? up.size + 1 : have;
    upload_ = std::move(up);
    reply({{"type", "file_ack"}, {"offset", offset}});
    device_->observe(peer_, {{"event", "upload_start"}, {"path", upload_->target.string()}, {"offset", offset}});
    // An already complete part would otherwise wait for bytes that never come, so the empty call
    // runs the completion path at once. A zero-size upload is not finished here; it waits for the
    // empty frame that onText forwards.
    if (upload_->size > 0 && upload_->received == upload_->size) handleUploadBytes({});   // nothing left to send
}

void Session::handleUploadBytes(std::span<const std::uint8_t> bytes) {
    // Binary frames that arrive with no upload in progress are refused with a message and
    // discarded.
    if (!upload_) {
        reply({{"type", "message"}, {"message", "收到意外的文件数据"}, {"state", false}});
        return;
    }
    Upload& up = *upload_;
    // A frame that would push the total past the announced size ends the upload and deletes its
    // part file, so a later request starts from zero.
    if (up.received + bytes.size() > up.size) {
        ::close(up.fd);
        std::error_code ec;
        fs::remove(up.part, ec);
        upload_.reset();
        reply({{"type", "message"}, {"message", "上传数据超出文件大小"}, {"state", false}});
        return;
    }
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop repeats until the whole frame is
    // written, retrying after EINTR.
    while (done < bytes.size()) {
        ssize_t n = ::write(up.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // On a write failure the part file is kept with whatever was written.
        if (n <= 0) {
            ::close(up.fd);
            upload_.reset();
            reply({{"type", "message"}, {"message", std::string("写入文件失败: ") + std::strerror(errno)}, {"state", false}});
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    up.received += bytes.size();
    // The upload stays open until received equals the announced size exactly.
    if (up.received < up.size) return;
    ::close(up.fd);
    up.fd = -1;
    std::error_code ec;
    // The rename replaces an existing file at the target. A failed rename is reported, but the
    // completion is still logged and the upload ended.
    fs::rename(up.part, up.target, ec);
    if (ec) reply({{"type", "message"}, {"message", "保存文件失败: " + ec.message()}, {"state", false}});
    device_->observe(peer_, {{"event", "upload_complete"}, {"path", up.target.string()}, {"size", up.size}});
    upload_.reset();
}

// ---------------------------------------------------------------- downloads

void Session::handleDownload(const bj::object& m) {
    std::string requestId = text(m, "requestId");
    // The same object serves both success and error replies, so both carry the requestId.
    bj::object r{{"type", "download_file_resp"}, {"requestId", requestId}};
    auto failWith = [&](std::string why) {
        r["error"] = std::move(why);
        reply(std::move(r));
    };
    auto host = device_->sandbox().resolve(text(m, "path"));
    if (!host) return failWith(host.error().message);
    // The file is opened once and then checked with fstat, so the type and size describe the same
    // file that is read.
    int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWith("文件不存在");
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failWith("只能下载普通文件");
    }
    auto total = static_cast<std::uint64_t>(st.st_size);
    double wantOffset = num(m, "offset").value_or(0);
    // The offset must be a whole number from 0 to the file size. An offset equal to the size is
    // allowed and yields an empty, final chunk.
    if (wantOffset < 0 || wantOffset != std::floor(wantOffset) || wantOffset > static_cast<double>(total)) {
        ::close(fd);
        return failWith("偏移量无效");
    }
    auto offset = static_cast<std::uint64_t>(wantOffset);
    std::size_t chunk = kDownloadChunk;
    // A requested chunkSize can only lower the chunk below 12288, and fractions are truncated, so
    // 1.9 gives one byte per reply.
    if (auto c = num(m, "chunkSize"); c && *c >= 1) chunk = std::min(chunk, static_cast<std::size_t>(*c));
    // Example: with total 30000, offset 24576 and the default chunk, n = min(12288, 5424) = 5424,
    // and eof holds because 24576 + 5424 reaches 30000.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - offset));
    std::vector<std::uint8_t> buf(n);
    // A zero-length read skips pread. A short read counts as a failure, so no reply carries fewer
    // bytes than n.
    ssize_t got = n ? ::pread(fd, buf.data(), n, static_cast<off_t>(offset)) : 0;
    ::close(fd);
    if (got < 0 || static_cast<std::size_t>(got) != n) return failWith("读取文件失败");
    bool eof = offset + n >= total;
    // The misbehaviour switches below alter an otherwise correct reply after the read.
    if (device_->misbehaves("download-oversize")) buf.resize(n + chunk + 1, 0x5a);
    if (device_->misbehaves("download-empty-chunk") && total > 0) buf.clear(), eof = false;
    r["offset"] = device_->misbehaves("download-bad-offset") ? offset + 1 : offset;
    r["totalSize"] = total;
    r["isEOF"] = eof;
    r["content"] = base64Encode(buf);
    r["name"] = host->filename().string();
    reply(std::move(r));
}

// ---------------------------------------------------------------- screenshots

void Session::handleSnapshot(const bj::object& m) {
    // This method calls send directly, so "silent" has to be checked here.
    if (device_->misbehaves("silent")) return;
    int orient = static_cast<int>(num(m, "orient").value_or(0));
    // The image goes out as a start text frame, binary frames of at most 16384 bytes, and an end
    // text frame. A 40000-byte PNG gives frames of 16384, 16384 and 7232 bytes; under
    // "snapshot-empty" only start and end are sent.
    send({{"type", "snapshot_resp"}, {"status", "start"}});
    if (!device_->misbehaves("snapshot-empty")) {
        auto png = device_->screen().png(orient);
        for (std::size_t at = 0; at < png.size(); at += kSnapshotFrame)
            sendBinary(std::span(png).subspan(at, std::min(kSnapshotFrame, png.size() - at)));
    }
    send({{"type", "snapshot_resp"}, {"status", "end"}});
}

// ---------------------------------------------------------------- shells

void Session::handleShell(const std::string& type, const bj::object& m) {
    std::string id = text(m, "sessionId");
    // Shell messages without a sessionId are ignored without a reply.
    if (id.empty()) return;
    auto it = shells_.find(id);
    if (type == "shell_open") {
        if (it != shells_.end()) return reply({{"type", "shell_error"}, {"sessionId", id}, {"message", "终端会话已存在"}});
        // Under "shell-no-ready" the open request gets no reply and creates no shell.
        if (device_->misbehaves("shell-no-ready")) return;
        // The shell holds only a weak reference, so it does not keep the session alive.
        auto sh = std::make_shared<Shell>(weak_from_this(), id, device_->io());
        // Missing sizes default to 80 by 24, and sizes are clamped to 2..1000 both here and on
        // resize.
        int cols = static_cast<int>(num(m, "cols").value_or(80)), rows = static_cast<int>(num(m, "rows").value_or(24));
        if (auto ok = sh->start(*device_, std::clamp(cols, 2, 1000), std::clamp(rows, 2, 1000)); !ok)
            return reply({{"type", "shell_error"}, {"sessionId", id}, {"message", ok.error().message}});
        // The shell is registered only after start succeeds, so a failed open leaves no entry and
        // the same id can be tried again.
        shells_[id] = sh;
        reply({{"type", "shell_ready"}, {"sessionId", id}});
        return;
    }
    // Other shell messages for an unknown id are ignored without a reply.
    if (it == shells_.end()) return;
    auto sh = it->second;
    if (type == "shell_input") {
        auto bytes = base64Decode(text(m, "data"));
        // Base64 that does not decode, or that decodes to more than 4096 bytes, is dropped
        // silently.
        if (!bytes || bytes->size() > 4096) return;   // not what the console sends; dropped
        sh->input(*bytes);
    } else if (type == "shell_resize") {
        sh->resize(std::clamp(static_cast<int>(num(m, "cols").value_or(80)), 2, 1000), std::clamp(static_cast<int>(num(m, "rows").value_or(24)), 2, 1000));
    } else if (type == "shell_ack") {
        // A missing sequence counts as 0, and the number is truncated to a 64-bit integer.
        sh->ack(static_cast<std::int64_t>(num(m, "sequence").value_or(0)));
    } else if (type == "shell_close") {
        // The entry is removed first. The shell is then closed through the local copy sh, which
        // keeps it alive during close.
        shells_.erase(it);
        sh->close();
    }
    // "shell_ping" keeps nothing alive here: a shell lives until it exits, is closed or the session ends.
}

void Session::handleExecuteShell(const bj::object& m) {
    std::string requestId = text(m, "requestId");
    auto* cv = m.if_contains("command");
    std::string command = cv && cv->is_string() ? std::string(cv->as_string()) : "";
    // Refusals use the same reply shape as results, with timedOut and truncated false and no
    // output.
    auto refuse = [&](std::string why) {
        reply({{"type", "execute_shell_resp"}, {"requestId", requestId}, {"success", false}, {"error", std::move(why)}, {"timedOut", false}, {"truncated", false}});
    };
    // Checks run in order: empty, longer than 8192 bytes, then containing a NUL byte.
    if (command.empty()) return refuse("命令不能为空");
    if (command.size() > 8192) return refuse("命令超过 8192 字节");
    if (command.find('\0') != std::string::npos) return refuse("命令不能包含 NUL 字符");
    // The callback holds only a weak reference and a copy of requestId. A result that arrives
    // after the session has ended or closed is discarded.
    runCommand(device_->io(), *device_, command, [w = weak_from_this(), requestId](CommandResult res) {
        auto s = w.lock();
        if (!s || s->closed_) return;
        // success needs the command to have started, finished in time and exited with code 0.
        bj::object r{{"type", "execute_shell_resp"}, {"requestId", requestId}, {"success", res.started && !res.timedOut && res.exitCode == 0},
                     {"timedOut", res.timedOut}, {"truncated", res.truncated}, {"output", res.output}};
        // exitCode is included only when it is not negative.
        if (res.exitCode >= 0) r["exitCode"] = res.exitCode;
        if (!res.error.empty()) r["error"] = res.error;
        s->reply(std::move(r));
    });
}

}  // namespace orx::sim
