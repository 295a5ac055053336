# Media transport: candidate and codec rules, selected-path reading, and the
# peer connection over libwebrtc.
find_package(tg_owt REQUIRED)
# H.264 is encoded by x264 (GPL-2.0-or-later).
find_package(PkgConfig REQUIRED)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)

# libtgowt is built with its checks on; every file that includes its headers must
# see the same define or object layouts differ.
add_library(quavel_webrtc_flags INTERFACE)
target_compile_definitions(quavel_webrtc_flags INTERFACE DCHECK_ALWAYS_ON)

target_sources(quavel_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transport_rules.cc
  ${CMAKE_CURRENT_LIST_DIR}/selected_path.cc
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/x264_encoder.cc)
target_link_libraries(quavel_media PUBLIC quavel_webrtc_flags quavel_session PRIVATE tg_owt::tg_owt PkgConfig::X264)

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

# The H.264 encoder against the library's decoder.
quavel_add_test(media_x264_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x264_encoder_test.cc
  LIBS quavel_media tg_owt::tg_owt
  LABELS media)
