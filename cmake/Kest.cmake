# Helpers shared by every folder's CMakeLists.txt.
#
# kest_library(NAME name [DEPS lib...] [TEST_DEPS lib...])
#   Builds one static library from every .cpp below the current folder except
#   those under tests/ and internal test data. Include paths are rooted at the
#   repository top, so headers are included as "foundation/Format.h".
#   The folder's tests/*_test.cpp become one GoogleTest executable.
#
# Build-time rule: test code is compiled once. Each folder has at most one test
# executable (<prefix>_tests) and one support library (<prefix>_test_support,
# from tests/*_support.cpp) that other folders' tests may link; every test
# executable shares one precompiled header, and every library another. A new
# test file adds a compile, not a link or a second copy of the support code.
set(KEST_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set_property(GLOBAL PROPERTY KEST_ALL_LIBRARIES "")

function(kest_library)
  cmake_parse_arguments(K "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  # Paths relative to the folder, so a checkout under a "tests" folder works.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(^|/)tests/")
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(srcs)
    add_library(${K_NAME} STATIC ${srcs})
    if(KEST_LIB_PCH)
      target_precompile_headers(${K_NAME} REUSE_FROM kest_lib_pch)
    endif()
    target_include_directories(${K_NAME} PUBLIC ${KEST_ROOT})
    target_link_libraries(${K_NAME} PUBLIC ${K_DEPS} Threads::Threads)
  else()
    add_library(${K_NAME} INTERFACE)
    target_include_directories(${K_NAME} INTERFACE ${KEST_ROOT})
    target_link_libraries(${K_NAME} INTERFACE ${K_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY KEST_ALL_LIBRARIES ${K_NAME})
  if(KEST_TESTS)
    kest_tests(LIBS ${K_NAME} ${K_TEST_DEPS})
  endif()
endfunction()

# kest_test_prefix(VAR): the folder's name with "/" as "_" (remoting_server).
function(kest_test_prefix var)
  file(RELATIVE_PATH rel ${KEST_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  set(${var} ${prefix} PARENT_SCOPE)
endfunction()

# The precompiled header of every test executable: GoogleTest, gmock and the
# standard headers most tests include. Built once, by kest_test_pch.
# Test sources are compiled with KEST_TEST_COMPILE_OPTIONS (set by the top
# CMakeLists.txt) as well: the system's code keeps every sanitizer, while the
# tests' own code drops UndefinedBehaviorSanitizer, whose instrumentation of
# the GoogleTest macro bodies nearly doubled their compile time.
function(kest_use_test_pch target)
  target_compile_options(${target} PRIVATE ${KEST_TEST_COMPILE_OPTIONS})
  if(KEST_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM kest_test_pch)
  endif()
endfunction()

# kest_test_executable(NAME exe SOURCES ... LIBS ... [LABEL label]
#                      [DEFINITIONS ...])
#   One GoogleTest executable; ctest lists each of its cases as one test.
function(kest_test_executable)
  cmake_parse_arguments(K "" "NAME;LABEL" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${K_NAME} ${K_SOURCES})
  target_link_libraries(${K_NAME} PRIVATE ${K_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${K_NAME} PRIVATE
    KEST_SOURCE_DIR="${KEST_ROOT}" KEST_BINARY_DIR="${CMAKE_BINARY_DIR}" ${K_DEFINITIONS})
  # Compiled as the libraries are (-fPIC after CMake's -fPIE), so the shared
  # precompiled header stays valid.
  target_compile_options(${K_NAME} PRIVATE -fPIC)
  # Every case starts the executable anew; linked at a fixed address it needs
  # no start-up relocations (millions under AddressSanitizer), which halves
  # the pages each start touches.
  target_link_options(${K_NAME} PRIVATE -no-pie)
  kest_use_test_pch(${K_NAME})
  gtest_discover_tests(${K_NAME} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 LABELS ${K_LABEL})
endfunction()

# kest_serial_cases(case...): these cases of the folder's test executable run
# alone (they measure throughput or CPU time, which other cases beside them
# on a small machine would distort).
function(kest_serial_cases)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/serial_cases.cmake)
  file(WRITE ${script} "set_tests_properties(${ARGN} PROPERTIES RUN_SERIAL TRUE)\n")
  # Read after the discovered cases' own file, so the cases exist.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kest_tests(LIBS lib...): the folder's tests/*_test.cpp as one executable
# <prefix>_tests; its tests/*_support.cpp as the library <prefix>_test_support.
function(kest_tests)
  cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
  kest_test_prefix(prefix)
  set(libs ${K_LIBS})
  if(support)
    add_library(${prefix}_test_support STATIC ${support})
    target_link_libraries(${prefix}_test_support PUBLIC ${K_LIBS} GTest::gmock GTest::gtest)
    target_compile_definitions(${prefix}_test_support PRIVATE
      KEST_SOURCE_DIR="${KEST_ROOT}" KEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    kest_use_test_pch(${prefix}_test_support)
    list(PREPEND libs ${prefix}_test_support)
  endif()
  if(tests)
    kest_test_executable(NAME ${prefix}_tests SOURCES ${tests} LIBS ${libs} LABEL ${prefix})
  endif()
endfunction()

# kest_executable(NAME name SOURCES ... DEPS ...)
function(kest_executable)
  cmake_parse_arguments(K "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${K_NAME} ${K_SOURCES})
  target_link_libraries(${K_NAME} PRIVATE ${K_DEPS})
endfunction()
