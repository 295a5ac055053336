# The browser probe tool: plan, probe HTTP server, observation records, and its
# own executable quavel-probe with the probe page staged beside it.
find_package(nlohmann_json 3.11 REQUIRED)

# The HTTP layer and the observation records stand on their own.
target_sources(quavel_probe PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_message.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/strict_json.cc
  ${CMAKE_CURRENT_LIST_DIR}/observation.cc)
target_link_libraries(quavel_probe PUBLIC nlohmann_json::nlohmann_json)

quavel_add_test(probe_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_message_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/observation_test.cc
  LIBS quavel_probe
  LABELS probe tsan)

# The plan and the server read the host through its network snapshot.
if(NOT TARGET quavel_host)
  message(STATUS "quavel-probe: host services not present yet, plan, server and tool skipped")
  return()
endif()
target_sources(quavel_probe PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/spike_plan.cc
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_server.cc)
target_link_libraries(quavel_probe PUBLIC quavel_host)

quavel_add_test(probe_plan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spike_plan_test.cc
  LIBS quavel_probe
  LABELS probe)

# A real server on loopback; inside a private namespace so port 80 can be bound.
quavel_add_test(probe_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_server_test.cc
  LIBS quavel_probe
  LABELS probe tsan
  NETNS)

add_executable(quavel-probe ${CMAKE_CURRENT_LIST_DIR}/probe_main.cc)
target_link_libraries(quavel-probe PRIVATE quavel_probe quavel_options)

quavel_add_test(probe_main_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_main_test.cc
  LIBS quavel_probe
  LABELS probe)
if(TARGET probe_main_test)
  add_dependencies(probe_main_test quavel-probe)
endif()

# The probe page is served from share/quavel/probe, laid out as when installed.
set(QUAVEL_PROBE_PAGE index.html app.js style.css)
set(_probe_staged "")
foreach(_f ${QUAVEL_PROBE_PAGE})
  add_custom_command(OUTPUT ${QUAVEL_STAGE_SHARE}/probe/${_f}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/resources/probe/${_f}
            ${QUAVEL_STAGE_SHARE}/probe/${_f}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/probe/${_f})
  list(APPEND _probe_staged ${QUAVEL_STAGE_SHARE}/probe/${_f})
endforeach()
add_custom_target(quavel_probe_page ALL DEPENDS ${_probe_staged})
add_dependencies(quavel-probe quavel_probe_page)

install(TARGETS quavel-probe RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/probe/ DESTINATION share/quavel/probe)
