# The coordinator over the real session gate and the real signaling server.
if(TARGET quavel_runtime)
  quavel_add_test(runtime_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/coordinator_server_test.cc
    LIBS quavel_runtime
    LABELS runtime tsan)
  quavel_add_test(runtime_gate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/coordinator_gate_test.cc
    LIBS quavel_runtime
    LABELS runtime)
  if(TARGET runtime_server_test AND TARGET quavel_web_resources)
    add_dependencies(runtime_server_test quavel_web_resources)
  endif()
endif()
