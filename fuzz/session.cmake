# Browser-message reader: arbitrary bytes in, accepted messages round-tripped. Built
# from the reader's own sources (no coroutine code), so it needs nothing else of the
# session library.
find_package(nlohmann_json 3 REQUIRED)
set(_session_dir ${PROJECT_SOURCE_DIR}/src/session)
quavel_add_fuzzer(fuzz_session ${CMAKE_CURRENT_LIST_DIR}/session_fuzzer.cc LIBS nlohmann_json::nlohmann_json)
target_sources(fuzz_session PRIVATE ${_session_dir}/wire_messages.cc ${_session_dir}/display_sizing.cc
  ${_session_dir}/errors.cc)
target_include_directories(fuzz_session PRIVATE ${PROJECT_SOURCE_DIR}/src)

# Host-message reader, round-tripped through the validating writer.
quavel_add_fuzzer(fuzz_session_host ${CMAKE_CURRENT_LIST_DIR}/session_host_fuzzer.cc LIBS nlohmann_json::nlohmann_json)
target_sources(fuzz_session_host PRIVATE ${_session_dir}/wire_messages.cc ${_session_dir}/display_sizing.cc
  ${_session_dir}/errors.cc)
target_include_directories(fuzz_session_host PRIVATE ${PROJECT_SOURCE_DIR}/src)
