# The command line needs the signaling server's address rule, so the fuzzer is
# built together with the host's command-line parser.
if(TARGET quavel_host AND TARGET quavel_signaling AND EXISTS ${PROJECT_SOURCE_DIR}/src/signaling/signaling_types.cc)
  quavel_add_fuzzer(fuzz_host_inputs ${CMAKE_CURRENT_LIST_DIR}/host_inputs_fuzzer.cc LIBS quavel_host)
endif()
