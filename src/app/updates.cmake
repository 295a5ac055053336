# Updates: the update service, its policy, and our own updater (an HTTPS feed,
# archives verified with Ed25519 and kept under $XDG_CACHE_HOME/quavel/updates).
find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

target_sources(quavel_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/update_policy.cc
  ${CMAKE_CURRENT_LIST_DIR}/debian_package.cc
  ${CMAKE_CURRENT_LIST_DIR}/update_check.cc
  ${CMAKE_CURRENT_LIST_DIR}/feed_updater.cc
  ${CMAKE_CURRENT_LIST_DIR}/framework_updater.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_update_service.cc)
target_link_libraries(quavel_app PUBLIC quavel_host
  PRIVATE Qt6::Core CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json ZLIB::ZLIB LibLZMA::LibLZMA PkgConfig::ZSTD)

quavel_add_test(app_update_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_policy_test.cc ${CMAKE_CURRENT_LIST_DIR}/app_update_service_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/debian_package_test.cc
  LIBS quavel_app Qt6::Core OpenSSL::Crypto ZLIB::ZLIB
  LABELS app)

# The updater against a real HTTPS feed on loopback, with a CA of the test's own,
# on an io thread of its own as in the program.
quavel_add_test(app_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_check_test.cc
  LIBS quavel_app quavel_host_test_https Qt6::Core OpenSSL::Crypto
  LABELS app tsan
  NETNS)
