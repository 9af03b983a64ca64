# Shared build helpers.

# Warnings for every target of the project.
function(kiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KIVPRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kiv_add_test(NAME SOURCES a.cpp ... LIBS x y [THREADED] [PORTABLE] [LABELS l ...] [ENV K=V ...])
# One gtest executable; each test case becomes a ctest test. THREADED marks tests that run
# under ThreadSanitizer in scripts/test (the rest run under ASan+UBSan). PORTABLE marks
# tests that are built for Windows too (run under Wine); the others are Linux's only.
function(kiv_add_test name)
  if(NOT KIVPRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADED;PORTABLE" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(WIN32 AND NOT T_PORTABLE)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  kiv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
  else()
    list(APPEND labels single)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" ENVIRONMENT "${T_ENV}" TIMEOUT 300)
endfunction()

# kiv_add_fuzzer(NAME SOURCES a.cpp ... LIBS x y [CORPUS dir])
# A libFuzzer target, built only with KIVPRO_FUZZ; scripts/test runs each one briefly.
function(kiv_add_fuzzer name)
  if(NOT KIVPRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  if(F_CORPUS)
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${name}.corpus "${F_CORPUS}\n")
  endif()
  set_property(GLOBAL APPEND PROPERTY KIV_FUZZERS ${name})
endfunction()
