if(TARGET quavel_host)
  quavel_add_fuzzer(fuzz_host_inputs ${CMAKE_CURRENT_LIST_DIR}/host_inputs_fuzzer.cc LIBS quavel_host)
endif()
