# One real slot run by the runtime coordinator, in Debian's Chromium and in
# Chromium 109, inside a private network namespace. Screenshots stay in the build
# tree under artifacts/runtime/.
if(TARGET runtime_e2e_host)
  # One run of runtime_slot.mjs as test NAME, with any further arguments.
  function(quavel_runtime_slot_test name)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/runtime_slot.mjs
        --host $<TARGET_FILE:runtime_e2e_host>
        --web ${QUAVEL_STAGE_SHARE}
        ${ARGN}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/runtime
      WORKING_DIRECTORY ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 240)
  endfunction()
  foreach(_browser debian old)
    quavel_runtime_slot_test(e2e_runtime_slot_${_browser} --browser ${_browser})
  endforeach()
  # A page that answers every health challenge 0.8 s after it arrived (within the
  # 1 s window) keeps streaming.
  quavel_runtime_slot_test(e2e_runtime_slot_slow_answers --browser debian --answer-delay 800)
endif()
