# The headless path of scripts/run on the built tree, with Debian's Chromium,
# inside a private network namespace.
if(TARGET quavel)
  add_test(NAME e2e_headless_run
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/headless_run.mjs
      --start ${PROJECT_SOURCE_DIR}/scripts/start-quavel
      --build ${PROJECT_BINARY_DIR}
      --artifacts ${PROJECT_BINARY_DIR}/artifacts/run
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e_headless_run PROPERTIES LABELS e2e TIMEOUT 240)
endif()
