# The per-slot runtime coordinator: the one place where the session gate, the
# signaling server, displays, capture, transport and pointer injection meet.
target_sources(quavel_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/repeat_collapser.cc
  ${CMAKE_CURRENT_LIST_DIR}/assigned_host_addresses.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_lane.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_evaluation.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_bringup.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_resize.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_frames.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_input.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_stop.cc)
target_link_libraries(quavel_runtime PUBLIC quavel_session quavel_signaling quavel_media quavel_host)

quavel_add_test(runtime_coordinator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/repeat_collapser_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/assigned_host_addresses_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_coordinator_test.cc
  LIBS quavel_runtime
  LABELS runtime tsan)
