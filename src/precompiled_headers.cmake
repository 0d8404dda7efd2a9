# Precompiled headers for the heavy third-party headers (Boost.Asio/Beast, nlohmann/json, and for
# tests GoogleTest/GoogleMock), compiled once per build tree and reused by every C++ target:
#   - npc_pch_code: the carrier for the service's libraries and programs;
#   - npc_pch_tests: the same headers plus gtest/gmock, for every target that links GoogleTest.
# npc_apply_precompiled_headers(), called once after every target is defined, points each
# target of this directory at one of the two, so targets added later need nothing of their own.
# NPC_PCH=OFF builds without them. It is on by default only with GCC for a non-Windows target,
# where the scheme is built and checked (on Windows, Asio's <windows.h> would bring its macros
# into every file); -DNPC_PCH=ON asks for it elsewhere.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  set(npc_pch_default ON)
else()
  set(npc_pch_default OFF)
endif()
option(NPC_PCH "Precompile the heavy third-party headers once and reuse them in every target" ${npc_pch_default})

# ccache caches a compile that uses a precompiled header only with these sloppiness settings.
if(NPC_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(npc_pch_code_headers
  <algorithm> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <stdexcept> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/read.hpp> <boost/asio/write.hpp> <boost/asio/connect.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp> <boost/beast/http.hpp>)

function(npc_pch_carrier name)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers' carrier: it compiles them and nothing else.\n")
  add_library(${name} STATIC ${source})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

if(NPC_PCH)
  npc_pch_carrier(npc_pch_code ${npc_pch_code_headers})
  target_link_libraries(npc_pch_code PRIVATE Boost::headers nlohmann_json::nlohmann_json)
endif()

# Points every C++ library and program of this directory at a carrier: npc_pch_tests for those
# that link GoogleTest, npc_pch_code for the others. Only after every target is defined.
function(npc_apply_precompiled_headers)
  if(NOT NPC_PCH)
    return()
  endif()
  if(TARGET GTest::gtest)
    npc_pch_carrier(npc_pch_tests ${npc_pch_code_headers} <gtest/gtest.h> <gmock/gmock.h>)
    target_link_libraries(npc_pch_tests PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  endif()
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target MATCHES "^npc_pch_" OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "GTest::" AND TARGET npc_pch_tests)
      set(carrier npc_pch_tests)
      set(header_libs Boost::headers nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    else()
      set(carrier npc_pch_code)
      set(header_libs Boost::headers nlohmann_json::nlohmann_json)
    endif()
    # The carrier's include directories, so that the headers resolve the same way here.
    target_link_libraries(${target} PRIVATE ${header_libs})
    target_precompile_headers(${target} REUSE_FROM ${carrier})
  endforeach()
endfunction()
