# The window mode: the application model bound to the windows and the delegate.
target_sources(quavel_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/model_bridge.cc
  ${CMAKE_CURRENT_LIST_DIR}/window_application.cc)
target_link_libraries(quavel_ui PUBLIC quavel_app)
# The model's headers use "slots" as a name; Qt's keyword macros stay out.
target_compile_definitions(quavel_ui PRIVATE QT_NO_KEYWORDS)
