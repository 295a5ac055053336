# The probe page in a real browser against the real quavel-probe, on loopback
# inside a private network namespace.
if(TARGET quavel-probe)
  foreach(_variant debian old)
    set(_args "")
    if(_variant STREQUAL "old")
      set(_args --old-chromium)
    endif()
    add_test(NAME probe_page_e2e_${_variant}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/probe_page.mjs
              $<TARGET_FILE:quavel-probe> ${QUAVEL_STAGE_SHARE}/probe ${_args})
    set_tests_properties(probe_page_e2e_${_variant} PROPERTIES
      LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 180)
  endforeach()
  # Strangers that trickle or stay silent, and reopen whatever the server ends,
  # for a minute beside a browser that keeps loading the page and posting. The
  # strangers, the server and the browser each keep a core busy.
  add_test(NAME probe_under_load_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/probe_under_load.mjs
            $<TARGET_FILE:quavel-probe> ${QUAVEL_STAGE_SHARE}/probe)
  set_tests_properties(probe_under_load_e2e PROPERTIES
    LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 240 PROCESSORS 3)
endif()
