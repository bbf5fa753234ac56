# Helpers shared by every folder's CMakeLists.txt.
#
# kest_library(NAME name [DEPS lib...] [PUBLIC_DEPS lib...])
#   Builds one static library from every .cpp below the current folder except
#   those under tests/ and internal test data. Include paths are rooted at the
#   repository top, so headers are included as "foundation/Format.h".
#   Every tests/*_test.cpp becomes its own GoogleTest executable.
set(KEST_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set_property(GLOBAL PROPERTY KEST_ALL_LIBRARIES "")

function(kest_library)
  cmake_parse_arguments(K "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  if(srcs)
    add_library(${K_NAME} STATIC ${srcs})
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

# kest_tests(LIBS lib...): one executable per tests/*_test.cpp of the current
# folder; tests/*_support.cpp files are linked into each of them.
function(kest_tests)
  cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
  file(RELATIVE_PATH rel ${KEST_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${t} ${support})
    target_link_libraries(${exe} PRIVATE ${K_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      KEST_SOURCE_DIR="${KEST_ROOT}" KEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 300 LABELS ${prefix})
  endforeach()
endfunction()

# kest_executable(NAME name SOURCES ... DEPS ...)
function(kest_executable)
  cmake_parse_arguments(K "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${K_NAME} ${K_SOURCES})
  target_link_libraries(${K_NAME} PRIVATE ${K_DEPS})
endfunction()
