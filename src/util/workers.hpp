// Where blocking work runs. Network threads only parse, route and write; a
// coroutine hands anything that may block (password hashing, large copies)
// to the worker pool and SQLite calls to the database thread, and resumes on
// its own executor when the work is done.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <variant>
#include <future>
#include <type_traits>
#include <utility>

namespace orx {

namespace asio = boost::asio;

// The shared pool for CPU-heavy work (two threads: the machine's cores).
asio::thread_pool& workerPool();

// Runs f() on `where` and completes with its result on the awaiting
// coroutine's executor. f must not capture references to the caller's
// temporaries.
template <class Executor, class F>
auto runOn(Executor where, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [where, f = std::move(f)](auto handler) mutable {
        asio::post(where, [f = std::move(f), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<Stored> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    value.emplace();
                } else {
                    value.emplace(f());
                }
            } catch (...) {
                error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                if (error) {
                    handler(error, Stored{});
                } else {
                    handler(nullptr, std::move(*value));
                }
            });
        });
    };
    Stored result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Stored)>(
        std::move(initiate), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return result;
}

// Runs f() on `where` and blocks the calling (non-network) thread until done.
template <class Executor, class F>
auto runBlocking(Executor where, F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(where, [&task] { task(); });
    return fut.get();
}

}  // namespace orx
