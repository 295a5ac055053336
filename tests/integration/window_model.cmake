# The main window over the real application model and services.
if(TARGET quavel_ui AND TARGET quavel_app)
  quavel_add_test(window_real_model_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_real_model_test.cc
    LIBS quavel_ui
    LABELS ui
    NETNS)
  if(TARGET window_real_model_test)
    target_compile_definitions(window_real_model_test PRIVATE QUAVEL_TEST_SHARE="${QUAVEL_STAGE_SHARE}" QT_NO_KEYWORDS QT_NO_EMIT)
    if(TARGET quavel_web_resources)
      add_dependencies(window_real_model_test quavel_web_resources)
    endif()
  endif()
endif()
