# npc_platform: what differs between operating systems, each behind one small seam with its
# POSIX and Windows forms side by side: the stop requests, the console's bytes, the names a
# directory may have, reading a calendar time, the memory the process may use, the process's
# descriptor budget, and what a game that starts the service as its child relies on (the store
# directory's lock, the watch on standard input, the ready file's whole replacement). The
# bottom layer: it includes nothing of the project.
add_library(npc_platform STATIC
  src/platform/stop_signals.cpp
  src/platform/console_output.cpp
  src/platform/file_paths.cpp
  src/platform/calendar.cpp
  src/platform/system_memory.cpp
  src/platform/descriptor_shares.cpp
  src/platform/descriptor_budget.cpp
  src/platform/store_lock.cpp
  src/platform/input_watch.cpp
  src/platform/file_replace.cpp
)
target_include_directories(npc_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_platform PUBLIC Boost::headers Threads::Threads)
