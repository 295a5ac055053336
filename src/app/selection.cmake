# Vehicle address selection, the network-mode and diagnostics actions and the
# usage consent: the window-free pieces the model holds and forwards to.
find_package(Qt6 REQUIRED COMPONENTS Core)

set(_quavel_selection_sources
  ${CMAKE_CURRENT_LIST_DIR}/vehicle_addresses.cc
  ${CMAKE_CURRENT_LIST_DIR}/network_mode_actions.cc
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_actions.cc
  ${CMAKE_CURRENT_LIST_DIR}/usage_consent.cc)
target_sources(quavel_app PRIVATE ${_quavel_selection_sources})

# Built from the sources themselves (with the settings store and the adapters) so
# the tests do not wait on the rest of the application library.
quavel_add_test(app_selection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vehicle_addresses_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/network_mode_actions_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/diagnostics_actions_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/usage_consent_test.cc
          ${_quavel_selection_sources}
          ${CMAKE_CURRENT_LIST_DIR}/app_settings.cc
          ${CMAKE_CURRENT_LIST_DIR}/app_adapters.cc
  LIBS quavel_host quavel_host_test_https Qt6::Core
  LABELS app tsan)
if(TARGET app_selection_test)
  target_include_directories(app_selection_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
