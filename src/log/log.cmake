# npc_log: the logger named "log" and the one writer of the console lines.
add_library(npc_log STATIC
  src/log/log.cpp
  src/log/console.cpp
  src/log/repeat_throttle.cpp
)
target_include_directories(npc_log PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_log PUBLIC npc_spdlog Threads::Threads PRIVATE nlohmann_json::nlohmann_json npc_platform)
