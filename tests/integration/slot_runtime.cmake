# The runtime wrapper over a real coordinator whose neighbours are stand-ins.
if(TARGET quavel_app)
  quavel_add_test(slot_runtime_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_runtime_test.cc
    LIBS quavel_app
    LABELS app tsan)
endif()
