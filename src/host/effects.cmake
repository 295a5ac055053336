# Host effects: privileged network-mode commands, network mode, diagnostic
# reports and their upload, usage reports, pointer injection.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUAVEL_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

target_sources(quavel_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/privileged_command_runner.cc
  ${CMAKE_CURRENT_LIST_DIR}/network_mode_netlink.cc
  ${CMAKE_CURRENT_LIST_DIR}/network_mode.cc
  ${CMAKE_CURRENT_LIST_DIR}/curl_https_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_report.cc
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_uploader.cc)
target_link_libraries(quavel_host PRIVATE PkgConfig::QUAVEL_PCRE2 CURL::libcurl OpenSSL::Crypto)

if(QUAVEL_TESTS)
  # A loopback HTTPS server with a CA of its own, for the upload tests.
  add_library(quavel_host_test_https STATIC ${CMAKE_CURRENT_LIST_DIR}/curl_test_https_server.cc)
  target_include_directories(quavel_host_test_https PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quavel_host_test_https PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads quavel_options)
endif()

quavel_add_test(host_network_mode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/privileged_command_runner_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/network_mode_test.cc
  LIBS quavel_host
  LABELS host
  NETNS)

quavel_add_test(host_diagnostic_report_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_report_test.cc
  LIBS quavel_host PkgConfig::QUAVEL_PCRE2
  LABELS host)

quavel_add_test(host_uploads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_uploader_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/usage_report_transport_test.cc
  LIBS quavel_host quavel_host_test_https
  LABELS host tsan
  NETNS)

target_sources(quavel_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/usage_report_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/usage_telemetry.cc)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(quavel_host PUBLIC quavel_session PRIVATE nlohmann_json::nlohmann_json)

quavel_add_test(host_usage_telemetry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage_telemetry_test.cc
  LIBS quavel_host
  LABELS host)

# Pointer injection over XTest on the target display's own X server.
find_package(X11 REQUIRED)
target_sources(quavel_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pointer_injector.cc
  ${CMAKE_CURRENT_LIST_DIR}/xtest_event_poster.cc)
target_link_libraries(quavel_host PRIVATE X11::X11 X11::Xtst)

quavel_add_test(host_pointer_injector_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_injector_test.cc ${CMAKE_CURRENT_LIST_DIR}/pointer_injector_test_watcher.cc
  LIBS quavel_host X11::X11
  LABELS host)
