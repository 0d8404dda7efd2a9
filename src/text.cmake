add_library(npc_text STATIC
  src/prompts.cpp
  src/schemas.cpp
  src/json_line.cpp
  src/timestamp.cpp
  src/memory_text.cpp
)
target_include_directories(npc_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_text PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::UTF8PROC)
