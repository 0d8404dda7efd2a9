# The dependencies of the Windows build, from the prefix that scripts/build-windows fills
# (NPC_WINDOWS_PREFIX): static SQLite, libcurl (Schannel) and utf8proc, GoogleTest's own package
# files, and the header-only libraries through the prefix's include links. Each target carries
# the name the Linux build's find_package() gives it, so the fragments under src/ stay the same.
if(NOT NPC_WINDOWS_PREFIX)
  message(FATAL_ERROR "the Windows build needs NPC_WINDOWS_PREFIX: run scripts/build-windows")
endif()
set(_prefix_include ${NPC_WINDOWS_PREFIX}/include)
set(_prefix_lib ${NPC_WINDOWS_PREFIX}/lib)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${_prefix_include})
# Windows 10's socket and file APIs; Asio's Windows support links Winsock.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${_prefix_include})

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${_prefix_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog INTERFACE ${_prefix_include})
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${_prefix_lib}/libsqlite3.a
                                                 INTERFACE_INCLUDE_DIRECTORIES ${_prefix_include})

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${_prefix_lib}/libcurl.a
                                               INTERFACE_INCLUDE_DIRECTORIES ${_prefix_include}
                                               INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
# Schannel's TLS, the certificate store, and the socket and name-resolution APIs libcurl calls.
target_link_libraries(CURL::libcurl INTERFACE ws2_32 secur32 crypt32 bcrypt advapi32 normaliz wldap32 iphlpapi)

add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES IMPORTED_LOCATION ${_prefix_lib}/libutf8proc.a
                                                     INTERFACE_INCLUDE_DIRECTORIES ${_prefix_include}
                                                     INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
