#include "util/workers.hpp"

namespace orx {

asio::thread_pool& workerPool() {
    static asio::thread_pool pool(2);
    return pool;
}

}  // namespace orx
