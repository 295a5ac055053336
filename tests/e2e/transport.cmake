# The WebRTC transport streaming a real Xvfb display to Debian's Chromium through
# the runtime coordinator, the real signaling server and gate, once per codec, inside a private network
# namespace. Screenshots stay in the build tree under artifacts/transport/.
if(TARGET runtime_e2e_host)
  foreach(_codec H264 VP8)
    add_test(NAME e2e_transport_${_codec}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/transport.mjs
        --host $<TARGET_FILE:runtime_e2e_host>
        --web ${QUAVEL_STAGE_SHARE}
        --codec ${_codec}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/transport
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_transport_${_codec} PROPERTIES LABELS e2e TIMEOUT 180)
  endforeach()
endif()
