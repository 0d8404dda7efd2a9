# npc_threads: every thread group of the service, and the bridges that hand work to them.
add_library(npc_threads STATIC
  src/threads/handoffs.cpp
  src/threads/thread_groups.cpp
)
target_include_directories(npc_threads PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_threads PUBLIC Boost::headers Threads::Threads)
