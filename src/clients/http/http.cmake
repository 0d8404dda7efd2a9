# npc_http_client: outbound HTTP POST over libcurl, blocking and on the multi interface.
add_library(npc_http_client STATIC
  src/clients/http/http_transport.cpp
  src/clients/http/async_http.cpp
  src/clients/http/shown_url.cpp
)
target_include_directories(npc_http_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# Boost.Asio is public: the asynchronous calls return asio awaitables.
target_link_libraries(npc_http_client PUBLIC Boost::headers Threads::Threads npc_threads PRIVATE npc_platform CURL::libcurl)
