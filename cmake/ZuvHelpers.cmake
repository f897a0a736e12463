# One library target per source folder. Sources are picked up by glob so that
# adding a unit never means editing a shared list; re-run of cmake happens on
# its own thanks to CONFIGURE_DEPENDS.
function(zuv_folder_library name)
  cmake_parse_arguments(ARG "" "KIND" "" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT ARG_KIND)
    set(ARG_KIND STATIC)
  endif()
  if(_srcs)
    add_library(${name} ${ARG_KIND} ${_srcs})
    set(${name}_SCOPE PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
  endif()
endfunction()

# Links a folder library whether it already has sources (PUBLIC) or not yet (INTERFACE).
function(zuv_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# One GoogleTest executable per test folder, from every *_test.cpp in it.
function(zuv_folder_tests name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs} ${CMAKE_SOURCE_DIR}/tests/TestEnvironment.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The folders reach the tests through the program itself: a list of variables in a
  # discovered test's ENVIRONMENT property would be split apart.
  target_compile_definitions(${name} PRIVATE
    ZUV_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZUV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZUV_TEST_SHARED_DIR="${ZUV_SHARED_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60)
endfunction()

# The voice library's tests of time rules (gtest filter) once more, with its 32-bit millisecond
# clock started 10 s before its wrap: named "wrap:<test>", labelled "wrap".
function(zuv_wrap_tests name filter)
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/xqjserver/common/WrapRun.cpp)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "wrap:"
    TEST_FILTER "${filter}"
    PROPERTIES ENVIRONMENT ZUV_TEST_CLOCK_WRAP=1 LABELS wrap)
endfunction()
