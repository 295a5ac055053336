# Diagnostic-report scrubbing cost against line length.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET quavel_host)
  add_executable(diagnostic_report_bench ${CMAKE_CURRENT_LIST_DIR}/diagnostic_report_bench.cc)
  target_link_libraries(diagnostic_report_bench PRIVATE quavel_host benchmark::benchmark quavel_options)
endif()
