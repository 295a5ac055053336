# One real slot run by the runtime coordinator, in Debian's Chromium and in
# Chromium 109, inside a private network namespace. Screenshots stay in the build
# tree under artifacts/runtime/.
if(TARGET runtime_e2e_host)
  foreach(_browser debian old)
    add_test(NAME e2e_runtime_slot_${_browser}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/runtime_slot.mjs
        --host $<TARGET_FILE:runtime_e2e_host>
        --web ${QUAVEL_STAGE_SHARE}
        --browser ${_browser}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/runtime
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_runtime_slot_${_browser} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
  # A page that answers every health challenge 0.8 s after it arrived (within the
  # 1 s window) keeps streaming.
  add_test(NAME e2e_runtime_slot_slow_answers
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/runtime_slot.mjs
      --host $<TARGET_FILE:runtime_e2e_host>
      --web ${QUAVEL_STAGE_SHARE}
      --browser debian
      --answer-delay 800
      --artifacts ${PROJECT_BINARY_DIR}/artifacts/runtime
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e_runtime_slot_slow_answers PROPERTIES LABELS e2e TIMEOUT 240)
endif()
