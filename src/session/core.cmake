# Session contract and gate: wire messages, display sizing, pairing, effect leases,
# the session gate and media/input authorisation.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(quavel_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/errors.cc
  ${CMAKE_CURRENT_LIST_DIR}/display_sizing.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire_messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/secure_random.cc
  ${CMAKE_CURRENT_LIST_DIR}/pairing.cc
  ${CMAKE_CURRENT_LIST_DIR}/effect_lease.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_gate.cc)
target_link_libraries(quavel_session PUBLIC nlohmann_json::nlohmann_json PRIVATE OpenSSL::Crypto)

quavel_add_test(session_contract_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_sizing_test.cc ${CMAKE_CURRENT_LIST_DIR}/wire_messages_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/pairing_test.cc
  LIBS quavel_session
  LABELS session)

quavel_add_test(session_gate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_gate_test.cc
  LIBS quavel_session
  LABELS session tsan)
