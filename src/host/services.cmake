# Host services: network snapshot, command line and host check, permissions,
# file log, device identity.
find_package(X11 REQUIRED)
find_package(OpenSSL REQUIRED)

target_sources(quavel_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/netlink_interfaces.cc
  ${CMAKE_CURRENT_LIST_DIR}/network_snapshot.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_identity.cc
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cc
  ${CMAKE_CURRENT_LIST_DIR}/x11_permission_probe.cc)
target_link_libraries(quavel_host PRIVATE OpenSSL::Crypto X11::X11 X11::Xext X11::Xtst)

quavel_add_test(host_services_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/network_snapshot_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/file_log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/device_identity_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cc
  LIBS quavel_host
  LABELS host)
