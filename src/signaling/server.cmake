# Local signaling server: HTTP/1.1 on llhttp over Asio, our own WebSocket framing,
# the packaged web client, and the server actor.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# llhttp ships as C sources; strict mode refuses the lenient forms (bare LF, spaces
# before colons, ...) that let two parsers disagree about one request.
if(NOT TARGET quavel_llhttp)
  file(GLOB _llhttp_sources /usr/share/llhttp/*.c)
  add_library(quavel_llhttp STATIC ${_llhttp_sources})
  target_include_directories(quavel_llhttp SYSTEM PUBLIC /usr/share/include/llhttp)
  target_compile_definitions(quavel_llhttp PUBLIC LLHTTP_STRICT_MODE=1)
  set_target_properties(quavel_llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# The readers of outside input (HTTP requests, WebSocket frames, the route bodies)
# need no event loop, so the fuzzers link them alone.
add_library(quavel_signaling_readers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/signaling_types.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_request.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_routes.cc
  ${CMAKE_CURRENT_LIST_DIR}/websocket_frame.cc)
target_include_directories(quavel_signaling_readers PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quavel_signaling_readers
  PUBLIC nlohmann_json::nlohmann_json quavel_options
  PRIVATE quavel_llhttp OpenSSL::Crypto)

# The server actor, one file per path through it; local_signaling_server_internal.h
# is what they share.
target_sources(quavel_signaling PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/native_resources.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server_listener.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server_http.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server_socket.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server_wire.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server_stop.cc)
target_link_libraries(quavel_signaling
  PUBLIC quavel_session quavel_signaling_readers nlohmann_json::nlohmann_json
  PRIVATE OpenSSL::Crypto)

# The web client is staged beside the binaries the way it is installed:
# PREFIX/share/quavel/web/.
set(_quavel_web_files index.html app.js style.css wallpaper.png quavel-mark.svg)
set(_quavel_web_outputs "")
foreach(_f ${_quavel_web_files})
  add_custom_command(
    OUTPUT ${QUAVEL_STAGE_SHARE}/web/${_f}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUAVEL_STAGE_SHARE}/web
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/resources/web/${_f} ${QUAVEL_STAGE_SHARE}/web/${_f}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/web/${_f}
    VERBATIM)
  list(APPEND _quavel_web_outputs ${QUAVEL_STAGE_SHARE}/web/${_f})
endforeach()
add_custom_target(quavel_web_resources ALL DEPENDS ${_quavel_web_outputs})
add_dependencies(quavel_signaling quavel_web_resources)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/web/ DESTINATION share/quavel/web)

quavel_add_test(signaling_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_rules_test.cc ${CMAKE_CURRENT_LIST_DIR}/local_signaling_server_test.cc
  LIBS quavel_signaling OpenSSL::Crypto
  LABELS signaling tsan)
if(TARGET signaling_test)
  add_dependencies(signaling_test quavel_web_resources)
endif()

# The host of the web client's browser test (tests/e2e/signaling*.mjs).
if(QUAVEL_TESTS)
  add_executable(signaling_test_host ${CMAKE_CURRENT_LIST_DIR}/signaling_test_host.cc)
  target_link_libraries(signaling_test_host PRIVATE quavel_signaling quavel_options)
  set_target_properties(signaling_test_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_dependencies(signaling_test_host quavel_web_resources)
endif()
