# Usage session metering: the bookkeeping behind the opt-in usage reports.
find_package(nlohmann_json 3 REQUIRED)
target_sources(quavel_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usage_session.cc)
target_link_libraries(quavel_session PUBLIC nlohmann_json::nlohmann_json)

quavel_add_test(session_usage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage_session_test.cc
  LIBS quavel_session
  LABELS session)
