# The web client's handling of the host's candidates (before, after and between
# offers, bounded) and the logged pairing lock-out, against the real gate and
# signaling server, in Debian's Chromium and in Chromium 109.
if(TARGET signaling_test_host)
  foreach(_browser debian old)
    add_test(NAME e2e_web_client_candidates_${_browser}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/web_client_candidates.mjs
        --host $<TARGET_FILE:signaling_test_host>
        --web ${QUAVEL_STAGE_SHARE}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/web_client
        --browser ${_browser}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_web_client_candidates_${_browser} PROPERTIES LABELS e2e TIMEOUT 180)
  endforeach()
endif()
