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

# One test of the whole program: NAME runs SCRIPT with the program, the watcher and
# any further arguments.
function(quavel_product_test name script)
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script}
      --quavel $<TARGET_FILE:quavel>
      --watcher $<TARGET_FILE:product_x_watch>
      ${ARGN}
      --artifacts ${PROJECT_BINARY_DIR}/artifacts/product
    WORKING_DIRECTORY ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 240)
endfunction()

if(TARGET quavel AND TARGET product_x_watch)
  # One browser through pairing, input, resize, disconnect and reconnect, in
  # Debian's Chromium and in Chromium 109.
  foreach(_browser debian old)
    quavel_product_test(e2e_product_browser_${_browser} product_browsers.mjs --browser ${_browser})
  endforeach()
  # Tests that drive the main window read it through the accessibility bus:
  # three slots at once, one browser each; the window's reissue and Stop on live
  # sessions.
  foreach(_t slots actions)
    quavel_product_test(e2e_product_${_t} product_${_t}.mjs)
  endforeach()
  # Three browsers, three displays and their encoders at once.
  set_tests_properties(e2e_product_slots PROPERTIES PROCESSORS 6)
  # Faults while a browser streams: its tab crashing, the slot's Xvfb killed, the
  # network link going down and up.
  foreach(_fault tab xvfb link)
    quavel_product_test(e2e_product_fault_${_fault} product_faults.mjs --fault ${_fault})
  endforeach()
endif()
