/*
 * Stores, reads and clears per-device log lines for the log endpoint. POST lines go through one
 * process-wide LogBatcher, which queues each line with a completion callback and posts a flush to
 * the database thread only when none is waiting. The flush inserts the whole queue in one
 * transaction, answers every waiting request, then trims each affected device to its newest 1000
 * rows. GET and DELETE bypass the batcher and run their own statement through db().run. Reading
 * and trimming share the limit of 1000, so a read returns at most what the trim keeps.
 */
#include "api/logs.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <mutex>
#include <set>

#include "api/database.hpp"
#include "api/records_reply.hpp"

namespace orx::api {
namespace bj = boost::json;

namespace {

// Lines that arrive while the database thread is busy are stored together:
// one transaction, so one sync to disk, for all of them. Each request is
// still answered only after its own line is committed. The trims of the
// batch's devices follow, after the answers, in one transaction of their own.
class LogBatcher {
public:
    // Suspends the caller until its own line is committed or has failed, resuming with true only
    // after a successful commit.
    asio::awaitable<bool> store(std::string uuid, std::string line) {
        auto initiate = [this, uuid = std::move(uuid), line = std::move(line)](auto handler) mutable {
            // The completion handler is move-only while std::function needs a copyable callable,
            // so it is held behind a shared_ptr; done posts the call to the handler's associated
            // executor so the coroutine resumes there, not on the database thread.
            auto ex = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto done = [shared, ex](bool ok) { asio::post(ex, [shared, ok]() mutable { (*shared)(ok); }); };
            bool schedule;
            {
                std::lock_guard lock(mu_);
                pending_.push_back({std::move(uuid), std::move(line), std::move(done)});
                // Only a request that finds no flush scheduled posts one. Example: three lines
                // arrive while the database thread is busy; the first posts a flush, the other two
                // only append, and one flush stores all three.
                schedule = !scheduled_;
                scheduled_ = true;
            }
            if (schedule) db().post([this](sqlite3* conn) { flush(conn); });
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate),
                                                                                           asio::use_awaitable);
    }

private:
    struct Pending {
        std::string uuid, line;
        std::function<void(bool)> done;
    };

    // On the database thread.
    void flush(sqlite3* conn) {
        std::vector<Pending> batch;
        {
            std::lock_guard lock(mu_);
            batch.swap(pending_);
            // Clearing the flag under the same lock as the swap means a line queued after this
            // point sees scheduled_ false and posts a new flush, so no line is left waiting.
            scheduled_ = false;
        }
        // Entries stay false if BEGIN fails or the insert does not prepare, so those requests are
        // answered with an insert error.
        std::vector<bool> stored(batch.size(), false);
        if (execSql(conn, "BEGIN")) {
            Statement st(conn, "INSERT INTO device_logs (uuid, log_text) VALUES (?, ?)");
            // Lines stepped before a failure still commit with the rest; only a failed COMMIT
            // turns every entry back to false after the rollback.
            for (std::size_t i = 0; i < batch.size() && st.ok(); ++i) {
                st.reset();
                st.bind(1, batch[i].uuid).bind(2, batch[i].line);
                stored[i] = st.step() == SQLITE_DONE;
            }
            if (!execSql(conn, "COMMIT")) {
                execSql(conn, "ROLLBACK");
                stored.assign(batch.size(), false);
            }
        }
        // A set, so a device with several lines in the batch is trimmed once, in sorted order.
        std::set<std::string> devices;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Answers go out before the trim transaction, so no request waits for trimming.
            batch[i].done(stored[i]);
            if (stored[i]) devices.insert(batch[i].uuid);
        }
        // Trimming: its result and errors are not reported.
        if (devices.empty() || !execSql(conn, "BEGIN")) return;
        // ?1 appears twice, so one bind sets both the outer uuid and the subquery's; every row of
        // that device outside its 1000 highest ids is deleted.
        Statement trim(conn,
                       "DELETE FROM device_logs WHERE uuid = ?1 AND id NOT IN "
                       "(SELECT id FROM device_logs WHERE uuid = ?1 ORDER BY id DESC LIMIT 1000)");
        for (const auto& uuid : devices) {
            if (!trim.ok()) break;
            trim.reset();
            trim.bind(1, uuid);
            trim.step();
        }
        if (!execSql(conn, "COMMIT")) execSql(conn, "ROLLBACK");
    }

    std::mutex mu_;
    std::vector<Pending> pending_;
    bool scheduled_ = false;
};

// A function-local static, built on first use; C++ runs its initialisation once even with
// concurrent callers.
LogBatcher& batcher() {
    static LogBatcher b;
    return b;
}

asio::awaitable<http::Reply> read(http::Exchange& ex) {
    std::string uuid = ex.query("uuid");
    if (uuid.empty()) co_return http::plainError(ex.req, http::status::bad_request, "uuid is required");
    // The inner query takes the newest 1000 rows by id; the outer one returns them in ascending
    // order of their local-time text.
    auto query = [uuid](sqlite3* conn) -> std::optional<bj::array> {
        Statement st(conn,
                     "SELECT log_text, created_at FROM (SELECT log_text, datetime(created_at, 'localtime') AS "
                     "created_at FROM device_logs WHERE uuid = ? ORDER BY id DESC LIMIT 1000) ORDER BY created_at ASC");
        if (!st.ok()) return std::nullopt;
        st.bind(1, uuid);
        bj::array out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            auto text = st.text(0), at = st.text(1);
            if (!text || !at) continue;  // a NULL time: left out
            bj::object o;
            o["log_text"] = *text;
            o["created_at"] = *at;
            out.push_back(std::move(o));
        }
        if (rc != SQLITE_DONE) return std::nullopt;
        return out;
    };
    auto rows = co_await db().run(std::move(query));
    if (!rows) co_return http::plainError(ex.req, http::status::internal_server_error, "Database query error");
    bj::object body;
    body["logs"] = std::move(*rows);
    body["success"] = true;
    co_return jsonOk(ex.req, body);
}

asio::awaitable<http::Reply> store(http::Exchange& ex) {
    std::string uuid, line;
    auto doc = json::parseFirstValue(ex.req.body());
    bool ok = doc.has_value();
    if (ok) {
        auto f = json::Fields::of(*doc, "LogRequest");
        ok = f && f->text("uuid", uuid) && f->text("log", line);
    }
    if (!ok) co_return http::plainError(ex.req, http::status::bad_request, "Invalid request body");
    // An empty uuid or log is a false outcome, not a 400.
    if (uuid.empty() || line.empty()) co_return outcome(ex.req, false, "uuid and log are required");
    if (!co_await batcher().store(std::move(uuid), std::move(line)))
        co_return http::plainError(ex.req, http::status::internal_server_error, "Database insert error");
    co_return outcome(ex.req, true);
}

asio::awaitable<http::Reply> clear(http::Exchange& ex) {
    std::string uuid = ex.query("uuid");
    if (uuid.empty()) co_return http::plainError(ex.req, http::status::bad_request, "uuid is required");
    // Removes every line of the device; a uuid with no lines still succeeds.
    auto del = [uuid](sqlite3* conn) {
        Statement st(conn, "DELETE FROM device_logs WHERE uuid = ?");
        if (!st.ok()) return false;
        st.bind(1, uuid);
        return st.step() == SQLITE_DONE;
    };
    if (!co_await db().run(std::move(del)))
        co_return http::plainError(ex.req, http::status::internal_server_error, "Database delete error");
    co_return outcome(ex.req, true);
}

}  // namespace

http::Handler LogsHandler() {
    return [](http::Exchange& ex) -> asio::awaitable<http::Reply> {
        switch (ex.req.method()) {
            case http::verb::get: co_return co_await read(ex);
            case http::verb::post: co_return co_await store(ex);
            case http::verb::delete_: co_return co_await clear(ex);
            default: co_return http::plainError(ex.req, http::status::method_not_allowed, "Method not allowed");
        }
    };
}

}  // namespace orx::api
