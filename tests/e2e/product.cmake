# The whole program as a user starts it (`quavel --autostart` on an Xvfb of its
# own, no desktop) with real browsers, inside a private network namespace; and the
# X client the tests watch the slots' displays with.
if(TARGET quavel AND TARGET quavel_media)
  find_package(X11 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(product_x_watch
    ${PROJECT_SOURCE_DIR}/tests/hosts/product_x_watch.cc
    ${PROJECT_SOURCE_DIR}/tests/hosts/x_watch.cc)
  target_include_directories(product_x_watch PRIVATE ${PROJECT_SOURCE_DIR}/tests/hosts)
  target_link_libraries(product_x_watch PRIVATE quavel_media X11::X11 nlohmann_json::nlohmann_json quavel_options)
  set_target_properties(product_x_watch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
endif()

if(TARGET quavel AND TARGET product_x_watch)
  # One browser through pairing, input, resize, disconnect and reconnect, in
  # Debian's Chromium and in Chromium 109.
  foreach(_browser debian old)
    add_test(NAME e2e_product_browser_${_browser}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/product_browsers.mjs
        --quavel $<TARGET_FILE:quavel>
        --watcher $<TARGET_FILE:product_x_watch>
        --browser ${_browser}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/product
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_product_browser_${_browser} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()

if(TARGET quavel AND TARGET product_x_watch)
  # Tests that drive the main window read it through the accessibility bus.
  set(_product_tests
    slots     # three slots at once, one browser each
    actions   # the window's reissue and Stop on live sessions
  )
  foreach(_t ${_product_tests})
    add_test(NAME e2e_product_${_t}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/product_${_t}.mjs
        --quavel $<TARGET_FILE:quavel>
        --watcher $<TARGET_FILE:product_x_watch>
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/product
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_product_${_t} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()

if(TARGET quavel AND TARGET product_x_watch)
  # Faults while a browser streams: its tab crashing, the slot's Xvfb killed, the
  # network link going down and up.
  foreach(_fault tab xvfb link)
    add_test(NAME e2e_product_fault_${_fault}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/product_faults.mjs
        --quavel $<TARGET_FILE:quavel>
        --watcher $<TARGET_FILE:product_x_watch>
        --fault ${_fault}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/product
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_product_fault_${_fault} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()
