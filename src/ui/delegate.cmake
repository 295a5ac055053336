# The application delegate: launch sequence, menus and the quit handshake.
target_sources(quavel_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/app_delegate.cc)
target_compile_definitions(quavel_ui PRIVATE QT_NO_EMIT)
if(QUAVEL_TESTS)
  quavel_add_test(ui_delegate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_delegate_test.cc ${CMAKE_CURRENT_LIST_DIR}/app_delegate.cc
    LIBS quavel_windows quavel_host Qt6::Test
    LABELS ui)
  if(TARGET ui_delegate_test)
    target_compile_definitions(ui_delegate_test PRIVATE QT_NO_EMIT QUAVEL_UI_ARTIFACTS_DIR="${PROJECT_BINARY_DIR}/artifacts/ui")
  endif()
endif()
