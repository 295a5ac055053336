# Settings and Info keys: the user's settings through QSettings, and the
# application's Info keys from PREFIX/share/quavel/Info.json.
find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(nlohmann_json 3 REQUIRED)

target_sources(quavel_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_object.cc
  ${CMAKE_CURRENT_LIST_DIR}/host_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_settings.cc)
target_link_libraries(quavel_app PUBLIC quavel_signaling PRIVATE Qt6::Core nlohmann_json::nlohmann_json)

# The Info file is made from resources/Info.json at configure time; an empty
# value leaves that service unconfigured.
set(QUAVEL_DIAGNOSTIC_ENDPOINT "" CACHE STRING "https endpoint of diagnostic report uploads")
set(QUAVEL_USAGE_SERVER "" CACHE STRING "https base URL of the opt-in usage reports")
set(QUAVEL_UPDATE_FEED_URL "" CACHE STRING "https URL of the update feed")
set(QUAVEL_UPDATE_PUBLIC_KEY "" CACHE STRING "standard base64 of the 32-byte Ed25519 key that signs update archives")
set(QUAVEL_INFO_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/resources/Info.json ${QUAVEL_STAGE_SHARE}/Info.json @ONLY)
install(FILES ${QUAVEL_STAGE_SHARE}/Info.json DESTINATION share/quavel)

quavel_add_test(app_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_settings_test.cc
  LIBS quavel_app Qt6::Core
  LABELS app)
