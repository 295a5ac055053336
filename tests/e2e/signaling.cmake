# The web client against the real gate and signaling server (signaling_test_host),
# in Debian's Chromium and in Chromium 109 as in-car browsers run it. The pairing
# form's screenshots stay in the build tree under artifacts/signaling/.
if(TARGET signaling_test_host)
  foreach(_browser debian old)
    add_test(NAME e2e_signaling_web_client_${_browser}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/signaling_web_client.mjs
        --host $<TARGET_FILE:signaling_test_host>
        --web ${QUAVEL_STAGE_SHARE}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/signaling
        --browser ${_browser}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_signaling_web_client_${_browser} PROPERTIES LABELS e2e TIMEOUT 180)
  endforeach()
endif()
