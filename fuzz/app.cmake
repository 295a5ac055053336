if(TARGET quavel_app)
  quavel_add_fuzzer(fuzz_app_inputs ${CMAKE_CURRENT_LIST_DIR}/app_inputs_fuzzer.cc LIBS quavel_app)
endif()
