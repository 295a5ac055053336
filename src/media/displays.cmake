# Virtual displays and their capture: the portable contracts, capture actor, frame
# mailbox, display factory and recovery, and their Xvfb/XShm realisations.
find_package(X11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(quavel_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/capture_contracts.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_mailbox.cc
  ${CMAKE_CURRENT_LIST_DIR}/screen_display_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/created_display_registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/owned_virtual_display.cc
  ${CMAKE_CURRENT_LIST_DIR}/virtual_display_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/orphan_display_detector.cc)
target_link_libraries(quavel_media PUBLIC quavel_session)

quavel_add_test(media_displays_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_mailbox_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/screen_display_capture_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/virtual_display_factory_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/orphan_display_detector_test.cc
  LIBS quavel_media
  LABELS media tsan)

# The platform's realisation: Xvfb servers, XShm capture, record-based enumeration.
target_sources(quavel_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/x11_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/xvfb_display_provider.cc
  ${CMAKE_CURRENT_LIST_DIR}/x11_capture_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/x11_display_enumerator.cc
  ${CMAKE_CURRENT_LIST_DIR}/xvfb_display_recovery.cc
  ${CMAKE_CURRENT_LIST_DIR}/dual_capture_probe.cc)
target_link_libraries(quavel_media PRIVATE X11::X11 X11::Xext X11::Xdamage nlohmann_json::nlohmann_json)

quavel_add_test(media_xvfb_displays_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/xvfb_displays_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/dual_capture_probe_test.cc
  LIBS quavel_media X11::X11 nlohmann_json::nlohmann_json
  LABELS media xvfb tsan)
