# quavel_subsystem(<library>): creates the folder's static library when the folder
# has *.cmake fragments, then includes them in name order. A fragment calls
# target_sources(<library> PRIVATE ...), target_link_libraries(<library> ...) and
# quavel_add_test(...).
macro(quavel_subsystem lib)
  file(GLOB _quavel_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _quavel_fragments)
  if(_quavel_fragments)
    add_library(${lib} STATIC)
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC quavel_async quavel_options)
    foreach(_f ${_quavel_fragments})
      include(${_f})
    endforeach()
  endif()
endmacro()
