# Capture cost per frame over XShm and the CPU share of one paced capture stream.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET quavel_media)
  add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cc)
  target_link_libraries(capture_bench PRIVATE quavel_media benchmark::benchmark quavel_options)
endif()
