#include "threads/worker_pool.hpp"

namespace npc {

boost::asio::thread_pool& worker_pool() {
  // Never destroyed: at exit, calls still in flight must not be joined (they may wait on the
  // network for minutes), and every stored memory is already durable.
  static auto* pool = new boost::asio::thread_pool(WORKER_THREADS);
  return *pool;
}

}  // namespace npc
