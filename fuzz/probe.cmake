# Fuzzers of the probe tool's parsers of outside input. They compile the few
# sources they exercise directly rather than link quavel_probe, which would pull
# the coroutine runtime into an instrumented build for nothing.
find_package(nlohmann_json 3.11 REQUIRED)
set(_probe ${PROJECT_SOURCE_DIR}/src/probe)

quavel_add_fuzzer(fuzz_probe_http ${CMAKE_CURRENT_LIST_DIR}/probe_http_fuzzer.cc)
target_sources(fuzz_probe_http PRIVATE ${_probe}/http_message.cc)

quavel_add_fuzzer(fuzz_probe_observation ${CMAKE_CURRENT_LIST_DIR}/probe_observation_fuzzer.cc
  LIBS nlohmann_json::nlohmann_json)
target_sources(fuzz_probe_observation PRIVATE ${_probe}/http_message.cc ${_probe}/strict_json.cc
  ${_probe}/observation.cc)

if(EXISTS ${PROJECT_SOURCE_DIR}/src/host/network_snapshot.cc)
  quavel_add_fuzzer(fuzz_probe_configuration ${CMAKE_CURRENT_LIST_DIR}/probe_configuration_fuzzer.cc
    LIBS nlohmann_json::nlohmann_json)
  target_sources(fuzz_probe_configuration PRIVATE ${_probe}/spike_plan.cc ${_probe}/strict_json.cc
    ${PROJECT_SOURCE_DIR}/src/host/network_snapshot.cc ${PROJECT_SOURCE_DIR}/src/host/netlink_interfaces.cc
    ${PROJECT_SOURCE_DIR}/src/host/networkmanager_dbus.cc)
  # The snapshot asks NetworkManager over D-Bus (sd-bus).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUAVEL_FUZZ_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  target_link_libraries(fuzz_probe_configuration PRIVATE PkgConfig::QUAVEL_FUZZ_SYSTEMD)
endif()

foreach(_t fuzz_probe_http fuzz_probe_observation fuzz_probe_configuration)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  endif()
endforeach()
