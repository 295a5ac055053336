# The application model over the real services as a program, for the browser test.
if(TARGET quavel_app)
  add_executable(app_model_e2e_host ${PROJECT_SOURCE_DIR}/tests/hosts/app_model_e2e_host.cc)
  target_link_libraries(app_model_e2e_host PRIVATE quavel_app quavel_options)
  set_target_properties(app_model_e2e_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(TARGET quavel_web_resources)
    add_dependencies(app_model_e2e_host quavel_web_resources)
  endif()
endif()
