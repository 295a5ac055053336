# The windows: main window, address popover, settings window and permission coach
# panel, over the window-model interface that the application model is bound to.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg Test)

# The host name of the product's download site, shown by builds without an update feed.
set(QUAVEL_DOWNLOAD_SITE_HOST "quavel.app" CACHE STRING "host name of the download site shown in the update settings")

# Their own library, linked into quavel_ui: the windows need only the plain value
# types of the lower layers, so their tests build without the host and media code.
add_library(quavel_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/window_model.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_palette.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_fonts.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_symbols.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_views.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_buttons.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_toggles.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_focus.cc
  ${CMAKE_CURRENT_LIST_DIR}/ui_style_layouts.cc
  ${CMAKE_CURRENT_LIST_DIR}/glass_material.cc
  ${CMAKE_CURRENT_LIST_DIR}/address_picker_popover.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_surface.cc
  ${CMAKE_CURRENT_LIST_DIR}/settings_window.cc
  ${CMAKE_CURRENT_LIST_DIR}/permission_coach_panel.cc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/settings_window.cc PROPERTIES
  COMPILE_DEFINITIONS "QUAVEL_DOWNLOAD_SITE_HOST=\"${QUAVEL_DOWNLOAD_SITE_HOST}\"")
target_include_directories(quavel_windows PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Qt's "emit" keyword collides with asio's cancellation_signal::emit.
target_compile_definitions(quavel_windows PRIVATE QT_NO_EMIT)
target_link_libraries(quavel_windows PUBLIC quavel_async quavel_options quavel_session quavel_signaling Qt6::Widgets Qt6::Svg)
target_link_libraries(quavel_ui PUBLIC quavel_windows)

if(QUAVEL_TESTS)
  set(QUAVEL_UI_ARTIFACTS_DIR ${PROJECT_BINARY_DIR}/artifacts/ui)
  quavel_add_test(ui_window_gallery_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_gallery_test.cc
    LIBS quavel_windows
    LABELS ui)
  quavel_add_test(ui_windows_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_surface_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/settings_window_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/permission_coach_panel_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/window_model_test.cc
    LIBS quavel_windows Qt6::Test
    LABELS ui)
  # Minimised by a real window manager (twm on a private Xvfb), on Qt's X11 platform.
  find_package(X11 REQUIRED)
  quavel_add_test(ui_window_minimise_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_surface_minimise_test.cc
    LIBS quavel_windows X11::X11
    LABELS ui)
  foreach(t ui_window_gallery_test ui_windows_test ui_window_minimise_test)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE QUAVEL_UI_ARTIFACTS_DIR="${QUAVEL_UI_ARTIFACTS_DIR}" QT_NO_EMIT)
    endif()
  endforeach()
endif()
