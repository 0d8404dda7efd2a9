/*
 * Hands every caller one process-wide thread pool, made on first call and never destroyed.
 */
#include "pipeline_threads.hpp"

#include <algorithm>
#include <thread>

namespace npc {

boost::asio::thread_pool& pipeline_threads() {
  // hardware_concurrency() may return 0, which the clamp raises to 2.
  static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
  return *pool;
}

}  // namespace npc
