# Bad input against the real quavel --autostart while Debian's Chromium streams
# from it, inside a private network namespace: wrong pairing codes by the
# thousand, silent and half-sent connections, oversized heads and bodies,
# malformed WebSocket frames and messages, a second browser on the taken slot.
# product_x_watch comes from product.cmake, included after this file, under the
# same condition; the generator expression resolves it at generation time.
if(TARGET quavel AND TARGET quavel_media)
  find_package(X11 REQUIRED)
  # Keeps the streamed display moving, so the browser's frame count shows the stream.
  add_executable(abuse_painter
    ${PROJECT_SOURCE_DIR}/tests/hosts/abuse_painter.cc
    ${PROJECT_SOURCE_DIR}/tests/hosts/transport_e2e_painter.cc)
  target_include_directories(abuse_painter PRIVATE ${PROJECT_SOURCE_DIR}/tests/hosts)
  target_link_libraries(abuse_painter PRIVATE quavel_media X11::X11 quavel_options)
  set_target_properties(abuse_painter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME e2e_abuse
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/abuse.mjs
      --quavel $<TARGET_FILE:quavel>
      --watcher $<TARGET_FILE:product_x_watch>
      --painter $<TARGET_FILE:abuse_painter>
      --artifacts ${PROJECT_BINARY_DIR}/artifacts/abuse
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # A streaming browser, a painter and thousands of connections at once.
  set_tests_properties(e2e_abuse PROPERTIES LABELS e2e TIMEOUT 420 PROCESSORS 4)
endif()
