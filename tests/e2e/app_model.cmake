# The application model's three slots with Debian's Chromium pairing with the
# second one, inside a private network namespace.
if(TARGET app_model_e2e_host)
  add_test(NAME e2e_app_model
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/app_model.mjs
      --host $<TARGET_FILE:app_model_e2e_host>
      --web ${QUAVEL_STAGE_SHARE}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e_app_model PROPERTIES LABELS e2e TIMEOUT 180)
  # "권한 요청" pressed while the browser streams, its probe taking the whole budget.
  add_test(NAME e2e_app_model_permission_request
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_LIST_DIR}/app_model.mjs
      --host $<TARGET_FILE:app_model_e2e_host>
      --web ${QUAVEL_STAGE_SHARE}
      --slow-permission-request
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e_app_model_permission_request PROPERTIES LABELS e2e TIMEOUT 180)
endif()
