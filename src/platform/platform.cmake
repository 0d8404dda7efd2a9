# npc_platform: the bottom layer's seams where Linux and Windows differ: the stop requests, the
# console's bytes, the names a directory may have, and reading a calendar time.
add_library(npc_platform STATIC
  src/platform/stop_signals.cpp
  src/platform/console_output.cpp
  src/platform/file_paths.cpp
  src/platform/calendar.cpp
)
target_include_directories(npc_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_platform PUBLIC Boost::headers)
