// The file exchange helper: what an agent does with the station's
// "/api/file/upload", "/api/file/list" and "/api/file/download", with the
// device key in "X-ORX-Device-Key". Uploads stream the file from disk.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <iostream>
#include <random>

#include "sim.hpp"

namespace orx::sim {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Unreserved characters are kept, everything else becomes %XX in upper case, e.g. "a b/c" gives
// "a%20b%2Fc".
std::string urlEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
    return out;
}

// Backslash-escapes '"' and '\' and drops CR and LF, so the name cannot end the quoted filename
// parameter or the header line.
std::string quoteParam(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    return out;
}

// The body is printed newline-terminated; the exit code is 0 for any 2xx status, else 1.
int report(int status, const std::string& body) {
    std::cout << body;
    if (!body.empty() && body.back() != '\n') std::cout << '\n';
    return status >= 200 && status < 300 ? 0 : 1;
}

}  // namespace

// Blocking I/O on a private io_context; any exception from resolving, connecting, writing or
// reading ends with exit code 1. o.station is dereferenced without a check.
int runExchange(const Options& o) {
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        stream.connect(resolver.resolve(o.station->host, std::to_string(o.station->port)));
        std::string host = o.station->host + ":" + std::to_string(o.station->port);

        if (o.exchangeAction == "list") {
            http::request<http::empty_body> req(http::verb::get, "/api/file/list?path=" + urlEncode(o.exchangeArg), 11);
            req.set(http::field::host, host);
            req.set("X-ORX-Device-Key", o.deviceKey);
            http::write(stream, req);
            beast::flat_buffer buf;
            http::response<http::string_body> res;
            http::read(stream, buf, res);
            return report(res.result_int(), res.body());
        }

        if (o.exchangeAction == "download") {
            // Without an output name, the file is saved under the base name of the requested file.
            std::string out = o.exchangeOut.empty() ? fs::path(o.exchangeArg).filename().string() : o.exchangeOut;
            http::request<http::empty_body> req(http::verb::get,
                "/api/file/download?filename=" + urlEncode(o.exchangeArg) + "&path=" + urlEncode(o.exchangePath), 11);
            req.set(http::field::host, host);
            req.set("X-ORX-Device-Key", o.deviceKey);
            http::write(stream, req);
            beast::flat_buffer buf;
            // buffer_body with no size limit lets the body stream to disk in chunks instead of
            // being held in memory.
            http::response_parser<http::buffer_body> p;
            p.body_limit(boost::none);
            // The header is read first so that only a 200 opens the output file; a failed download
            // leaves any existing file untouched.
            http::read_header(stream, buf, p);
            bool ok = p.get().result() == http::status::ok;
            std::ofstream file;
            std::string errorBody;
            if (ok) {
                file.open(out, std::ios::binary | std::ios::trunc);
                if (!file) {
                    std::cerr << "cannot write " << out << "\n";
                    return 1;
                }
            }
            std::array<char, 65536> chunk;
            std::uint64_t total = 0;
            while (!p.is_done()) {
                // Each pass points the body at the chunk; size counts down as bytes arrive, so n =
                // chunk.size() - remaining size.
                p.get().body().data = chunk.data();
                p.get().body().size = chunk.size();
                beast::error_code ec;
                http::read(stream, buf, p, ec);
                // need_buffer only means the chunk is full and is expected here; any other error
                // aborts.
                if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
                std::size_t n = chunk.size() - p.get().body().size;
                if (ok) file.write(chunk.data(), static_cast<std::streamsize>(n));
                else errorBody.append(chunk.data(), n);
                total += n;
            }
            if (!ok) return report(p.get().result_int(), errorBody);
            file.close();
            // Checking after close also catches errors from the final flush.
            if (!file) {
                std::cerr << "cannot write " << out << "\n";
                return 1;
            }
            std::cout << "saved " << total << " bytes to " << out << "\n";
            return 0;
        }

        // Upload: a multipart form with "path", "filename" and the file part, streamed.
        std::ifstream in(o.exchangeArg, std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << o.exchangeArg << "\n";
            return 1;
        }
        // The size is taken up front because Content-Length is sent before the file is read.
        std::uint64_t size = fs::file_size(o.exchangeArg);
        std::string name = o.exchangeName.empty() ? fs::path(o.exchangeArg).filename().string() : o.exchangeName;
        std::mt19937_64 rng(std::random_device{}());
        // A random boundary, so it is unlikely to occur inside the file.
        std::string boundary = "orx-device-sim-" + std::to_string(rng());
        std::string head;
        if (!o.exchangePath.empty())
            head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + o.exchangePath + "\r\n";
        head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" + name + "\r\n";
        head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                quoteParam(fs::path(name).filename().string()) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        std::string tail = "\r\n--" + boundary + "--\r\n";
        // Content-Length counts the part headers, the file bytes and the closing boundary;
        // Connection: close makes this a single request.
        std::string header = "POST /api/file/upload HTTP/1.1\r\nHost: " + host + "\r\nX-ORX-Device-Key: " + o.deviceKey +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\nConnection: close\r\n\r\n";
        // The request is hand-built and written to the raw socket so the file can be streamed
        // without loading it into memory.
        asio::write(stream.socket(), asio::buffer(header + head));
        std::array<char, 65536> chunk;
        // The last short read still has a positive gcount and is sent before the stream fails and
        // the loop ends.
        while (in) {
            in.read(chunk.data(), chunk.size());
            if (in.gcount() > 0) asio::write(stream.socket(), asio::buffer(chunk.data(), static_cast<std::size_t>(in.gcount())));
        }
        asio::write(stream.socket(), asio::buffer(tail));
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        return report(res.result_int(), res.body());
    } catch (const std::exception& e) {
        std::cerr << "orx-device-sim: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace orx::sim
