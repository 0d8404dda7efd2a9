# npc_text: the texts the service sends and reads: prompts, record schemas, one-line JSON, timestamps.
add_library(npc_text STATIC
  src/text/prompts.cpp
  src/text/schemas.cpp
  src/text/json_line.cpp
  src/text/json_string.cpp
  src/text/json_text.cpp
  src/text/timestamp.cpp
  src/text/decimal.cpp
)
target_include_directories(npc_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_text PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::UTF8PROC)
