# Media transport: candidate and codec rules, selected-path reading, and the
# peer connection over libwebrtc.
find_package(tg_owt REQUIRED)

# libtgowt is built with its checks on; every file that includes its headers must
# see the same define or object layouts differ.
add_library(quavel_webrtc_flags INTERFACE)
target_compile_definitions(quavel_webrtc_flags INTERFACE DCHECK_ALWAYS_ON)

target_sources(quavel_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transport_rules.cc
  ${CMAKE_CURRENT_LIST_DIR}/selected_path.cc
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_transport.cc)
target_link_libraries(quavel_media PUBLIC quavel_webrtc_flags quavel_session PRIVATE tg_owt::tg_owt)

quavel_add_test(media_transport_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_rules_test.cc
  LIBS quavel_media
  LABELS media tsan)

# The state rules against a second, in-process peer connection on loopback.
quavel_add_test(media_webrtc_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_transport_test.cc
  LIBS quavel_media tg_owt::tg_owt
  LABELS media
  NETNS)

# Host of the browser end-to-end test and the benchmark (tests only).
if(QUAVEL_TESTS AND TARGET quavel_signaling)
  find_package(X11 REQUIRED)
  add_executable(transport_e2e_host
    ${CMAKE_CURRENT_LIST_DIR}/transport_e2e_host.cc
    ${CMAKE_CURRENT_LIST_DIR}/transport_e2e_painter.cc)
  target_link_libraries(transport_e2e_host PRIVATE quavel_media quavel_signaling X11::X11 quavel_options)
  set_target_properties(transport_e2e_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(TARGET quavel_web_resources)
    add_dependencies(transport_e2e_host quavel_web_resources)
  endif()
endif()
