# The application model: slot runtime wrappers, extra slots, the QA state file,
# the permission probe on a display of our own, and the real slot pieces.
find_package(X11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(quavel_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_adapters.cc
  ${CMAKE_CURRENT_LIST_DIR}/slot_components.cc
  ${CMAKE_CURRENT_LIST_DIR}/acknowledged_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_runtime.cc
  ${CMAKE_CURRENT_LIST_DIR}/extra_slot_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/qa_state_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model_start.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model_extra_slots.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model_shutdown.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model_settings.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model_updates.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_model_permissions.cc
  ${CMAKE_CURRENT_LIST_DIR}/real_slot_components.cc
  ${CMAKE_CURRENT_LIST_DIR}/xvfb_permission_probe.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_program.cc)
target_link_libraries(quavel_app PUBLIC quavel_runtime PRIVATE X11::X11 X11::Xext X11::Xtst
  nlohmann_json::nlohmann_json)


quavel_add_test(app_model_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_model_test.cc
  LIBS quavel_app
  LABELS app tsan)
