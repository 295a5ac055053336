# What users see: glass-to-glass latency, presented frames, the browser side's
# delays, encode time, CPU, bit rate and memory of Quavel's slots (H264 and VP8,
# flat and detailed scenes, 1280x720 and 1920x1080), side by side with x11vnc +
# noVNC on the same kind of Xvfb display with the same painter, three slots at
# once, and a constrained link between two namespaces of the run's own. Prints a
# markdown table and writes a plot; everything runs in a private network namespace.
# Run with: ninja -C BUILD bench_transport (BENCH_ARGS: see bench/transport_latency.mjs)
if(TARGET runtime_e2e_host)
  find_package(X11 REQUIRED)
  add_executable(bench_painter ${CMAKE_CURRENT_LIST_DIR}/bench_painter.cc
    ${PROJECT_SOURCE_DIR}/tests/hosts/transport_e2e_painter.cc)
  target_include_directories(bench_painter PRIVATE ${PROJECT_SOURCE_DIR}/tests/hosts)
  target_link_libraries(bench_painter PRIVATE quavel_media X11::X11 quavel_options)
  set(QUAVEL_BENCH_ARGS "" CACHE STRING "Extra arguments of the transport benchmark")
  separate_arguments(_quavel_bench_args UNIX_COMMAND "${QUAVEL_BENCH_ARGS}")
  add_custom_target(bench_transport
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/transport_latency.mjs
      --host $<TARGET_FILE:runtime_e2e_host> --painter $<TARGET_FILE:bench_painter> --web ${QUAVEL_STAGE_SHARE}
      --out ${PROJECT_BINARY_DIR}/bench-results ${_quavel_bench_args}
    DEPENDS runtime_e2e_host bench_painter
    USES_TERMINAL)
endif()
