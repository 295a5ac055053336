# The main window over the real application model and services; also run under
# ThreadSanitizer (the model on its io thread, the windows on the Qt thread).
if(TARGET quavel_ui AND TARGET quavel_app)
  find_package(OpenSSL REQUIRED)
  quavel_add_test(window_real_model_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_real_model_test.cc
    LIBS quavel_ui quavel_host_test_https OpenSSL::Crypto
    LABELS ui tsan
    NETNS)
  if(TARGET window_real_model_test)
    target_compile_definitions(window_real_model_test PRIVATE QUAVEL_TEST_SHARE="${QUAVEL_STAGE_SHARE}" QT_NO_KEYWORDS QT_NO_EMIT)
    if(TARGET quavel_web_resources)
      add_dependencies(window_real_model_test quavel_web_resources)
    endif()
  endif()
endif()
