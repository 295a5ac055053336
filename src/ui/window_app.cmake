# The window mode: the application model bound to the windows and the delegate.
target_sources(quavel_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/main_thread_hop.cc
  ${CMAKE_CURRENT_LIST_DIR}/model_bridge.cc
  ${CMAKE_CURRENT_LIST_DIR}/window_application.cc)
target_link_libraries(quavel_ui PUBLIC quavel_app)
if(QUAVEL_TESTS)
  quavel_add_test(ui_main_thread_hop_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_thread_hop_test.cc ${CMAKE_CURRENT_LIST_DIR}/main_thread_hop.cc
    LIBS Qt6::Core
    LABELS ui tsan)
endif()
# The model's headers use "slots" as a name; Qt's keyword macros stay out.
target_compile_definitions(quavel_ui PRIVATE QT_NO_KEYWORDS)
