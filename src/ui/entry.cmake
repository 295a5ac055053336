# The program entry: the quavel executable and its command-line modes.
target_sources(quavel_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/quavel_app.cc ${CMAKE_CURRENT_LIST_DIR}/single_instance.cc)
target_link_libraries(quavel_ui PUBLIC quavel_host quavel_media)

add_executable(quavel ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(quavel PRIVATE quavel_ui quavel_options)

if(QUAVEL_TESTS)
  quavel_add_test(quavel_entry_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quavel_entry_test.cc
    LIBS quavel_host
    LABELS ui)
  if(TARGET quavel_entry_test)
    add_dependencies(quavel_entry_test quavel)
  endif()
endif()
