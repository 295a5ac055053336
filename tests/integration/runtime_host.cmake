# One real slot run by the runtime coordinator, for the browser tests and the benchmark.
if(TARGET quavel_runtime)
  find_package(X11 REQUIRED)
  add_executable(runtime_e2e_host
    ${PROJECT_SOURCE_DIR}/tests/hosts/runtime_e2e_host.cc
    ${PROJECT_SOURCE_DIR}/tests/hosts/transport_e2e_painter.cc
    ${PROJECT_SOURCE_DIR}/tests/hosts/x_watch.cc)
  target_link_libraries(runtime_e2e_host PRIVATE quavel_runtime X11::X11 quavel_options)
  set_target_properties(runtime_e2e_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(TARGET quavel_web_resources)
    add_dependencies(runtime_e2e_host quavel_web_resources)
  endif()
endif()
