# Host services: network snapshot, command line and host check, permissions,
# file log, device identity.
find_package(X11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(quavel_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/netlink_interfaces.cc
  ${CMAKE_CURRENT_LIST_DIR}/network_snapshot.cc
  ${CMAKE_CURRENT_LIST_DIR}/networkmanager_dbus.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_identity.cc
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cc
  ${CMAKE_CURRENT_LIST_DIR}/x11_permission_probe.cc)
target_link_libraries(quavel_host PRIVATE OpenSSL::Crypto X11::X11 X11::Xext X11::Xtst nlohmann_json::nlohmann_json)
# NetworkManager's hotspots and shared connections, over D-Bus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUAVEL_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(quavel_host PRIVATE PkgConfig::QUAVEL_SYSTEMD)

set(_quavel_host_services_tests
  ${CMAKE_CURRENT_LIST_DIR}/network_snapshot_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_log_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_identity_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cc)

# The command line checks addresses with the signaling server's rule, and the
# start binding is the server's value type.
target_sources(quavel_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_configuration.cc
  ${CMAKE_CURRENT_LIST_DIR}/host_check.cc)
target_link_libraries(quavel_host PUBLIC quavel_signaling)
list(APPEND _quavel_host_services_tests ${CMAKE_CURRENT_LIST_DIR}/host_configuration_test.cc)

quavel_add_test(host_services_test
  SOURCES ${_quavel_host_services_tests}
  LIBS quavel_host
  LABELS host)

# Builds interfaces in a namespace of its own; never runs outside one.
quavel_add_test(host_network_netns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_snapshot_netns_test.cc
  LIBS quavel_host
  LABELS host
  NETNS)
if(TARGET host_network_netns_test)
  # A stand-in NetworkManager that the test runs on a private bus of its own.
  add_executable(networkmanager_test_service ${CMAKE_CURRENT_LIST_DIR}/networkmanager_test_service.cc)
  target_link_libraries(networkmanager_test_service PRIVATE PkgConfig::QUAVEL_SYSTEMD quavel_options)
  add_dependencies(host_network_netns_test networkmanager_test_service)
  target_compile_definitions(host_network_netns_test PRIVATE
    QUAVEL_NM_TEST_SERVICE="$<TARGET_FILE:networkmanager_test_service>")
endif()
