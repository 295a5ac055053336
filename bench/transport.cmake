# Glass-to-glass latency, frame rate, encode time, host CPU and bit rate of the
# WebRTC transport through the runtime coordinator to Debian's Chromium, at 1280x720 and 1920x1080 (60 fps).
# Run with: ninja -C BUILD bench_transport (inside a private network namespace).
if(TARGET runtime_e2e_host)
  add_custom_target(bench_transport
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/transport_latency.mjs
      --host $<TARGET_FILE:runtime_e2e_host> --web ${QUAVEL_STAGE_SHARE}
    DEPENDS runtime_e2e_host
    USES_TERMINAL)
endif()
