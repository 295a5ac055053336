# The application model over the real services (gate, signaling server, Xvfb
# displays, XShm capture, WebRTC transport, XTest), with no desktop display.
if(TARGET quavel_app)
  quavel_add_test(app_model_headless_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_model_headless_test.cc
    LIBS quavel_app quavel_host_test_https
    LABELS app
    NETNS)
  if(TARGET app_model_headless_test)
    target_compile_definitions(app_model_headless_test PRIVATE QUAVEL_TEST_SHARE="${QUAVEL_STAGE_SHARE}")
    if(TARGET quavel_web_resources)
      add_dependencies(app_model_headless_test quavel_web_resources)
    endif()
  endif()
endif()
