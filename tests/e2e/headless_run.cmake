# The headless path of scripts/run on the built tree, inside a private network
# namespace: in a car's layout on a host without a default route (it listens, and
# Debian's Chromium pairs and sees video), and starts that are refused (the reason
# printed at once, status 1, the line in the log).
if(TARGET quavel)
  foreach(_case pair refused)
    add_test(NAME e2e_headless_run_${_case}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/headless_run.mjs
        --start ${PROJECT_SOURCE_DIR}/scripts/start-quavel
        --build ${PROJECT_BINARY_DIR}
        --case ${_case}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/run
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_headless_run_${_case} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()
