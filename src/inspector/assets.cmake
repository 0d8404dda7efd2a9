# The inspector's page, stylesheet, script and icon, and the OpenAPI document, compiled into the
# service, so the binary serves them wherever it is installed. Regenerated when any of them changes.
set(NPC_INSPECTOR_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/inspector.css
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/inspector.js
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/turns.js
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/pair_list.js
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/saves.js
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/icon.svg
)
set(NPC_OPENAPI_FILE ${CMAKE_CURRENT_SOURCE_DIR}/docs/openapi.json)
set(NPC_INSPECTOR_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/inspector_assets.cpp)
list(JOIN NPC_INSPECTOR_FILES "|" npc_inspector_files_arg)
add_custom_command(
  OUTPUT ${NPC_INSPECTOR_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DFILES=${npc_inspector_files_arg} -DOPENAPI=${NPC_OPENAPI_FILE}
          -DOUTPUT=${NPC_INSPECTOR_ASSETS_CPP} -P ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/embed_assets.cmake
  DEPENDS ${NPC_INSPECTOR_FILES} ${NPC_OPENAPI_FILE} ${CMAKE_CURRENT_SOURCE_DIR}/src/inspector/embed_assets.cmake
  COMMENT "Embedding the inspector's files and the OpenAPI document"
  VERBATIM)
target_sources(npc_inspector PRIVATE ${NPC_INSPECTOR_ASSETS_CPP})
