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
    # How the client answers every host message and close code, and recovers from a drop.
    add_test(NAME e2e_signaling_client_recovery_${_browser}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/signaling_client_recovery.mjs
        --host $<TARGET_FILE:signaling_test_host>
        --web ${QUAVEL_STAGE_SHARE}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/signaling
        --browser ${_browser}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_signaling_client_recovery_${_browser} PROPERTIES LABELS e2e TIMEOUT 300)
  endforeach()
  # Strangers flooding the server while a paired browser keeps its health window.
  add_test(NAME e2e_signaling_under_load
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/signaling_under_load.mjs
      --host $<TARGET_FILE:signaling_test_host>
      --web ${QUAVEL_STAGE_SHARE}
      --artifacts ${PROJECT_BINARY_DIR}/artifacts/signaling
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # A browser in session and hundreds of strangers' connections at once.
  set_tests_properties(e2e_signaling_under_load PROPERTIES LABELS e2e TIMEOUT 240 PROCESSORS 4)
endif()
