# Project-wide compile options: warnings, sanitizers, a fast linker.
add_library(quavel_options INTERFACE)
target_compile_options(quavel_options INTERFACE -Wall -Wextra)
target_compile_definitions(quavel_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT)

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUAVEL_HAVE_LLD)
if(QUAVEL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QUAVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUAVEL_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  # clang 14 cannot instrument coroutines with the function sanitizer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUAVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  # Asio's std::atomic reference counts pair a release decrement with a standalone
  # acquire fence, which ThreadSanitizer cannot see; its fallback counts are plain
  # read-modify-writes that it understands.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

# quavel_add_test(name SOURCES a_test.cc ... LIBS lib ... [LABELS l ...] [NETNS])
# Each test executable is registered with CTest through gtest_discover_tests.
# LABELS become CTest labels: "tsan" puts the test in the ThreadSanitizer run,
# "e2e" marks browser end-to-end tests, "nosan" keeps a test out of the ASan run.
# NETNS runs the executable (discovery and tests) inside a private network namespace
# of its own: required for anything that runs a browser or a peer connection.
function(quavel_add_test name)
  cmake_parse_arguments(T "NETNS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUAVEL_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quavel_test_support GTest::gtest GTest::gmock GTest::gtest_main quavel_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QUAVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUAVEL_STAGE_DIR="${QUAVEL_STAGE_DIR}")
  if(T_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns)
  endif()
  if("tsan" IN_LIST T_LABELS)
    if(NOT TARGET quavel_tsan_tests)
      add_custom_target(quavel_tsan_tests)
    endif()
    add_dependencies(quavel_tsan_tests ${name})
  endif()
  if(T_LABELS)
    # gtest_discover_tests keeps only one label, so the labels are joined into one;
    # ctest -L/-LE take regular expressions and still select by each part.
    string(JOIN "_" label ${T_LABELS})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
