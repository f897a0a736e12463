# Unity build: a target's units are compiled in batches, each batch one compiler run, so the
# headers (the test framework's, the standard library's, our own) are read and their inline code
# is generated once per batch, not once per unit. A name in an anonymous namespace or a static
# function must therefore be unique across its target's units: the compiler reports a clash as a
# redefinition. A unit that cannot share its batch (a library's macros that leak, say) is kept
# apart by zuv_unity_apart(). On by default in the sanitizer build (./test.sh), whose time to
# build it cuts by a third; other builds compile unit by unit unless asked (-DZUV_UNITY_BUILD=ON),
# as a batch lets the optimizer of a Release build inline across units and warn differently.
option(ZUV_UNITY_BUILD "Compile the units of a target in batches (CMake unity build)" ${ZUV_SANITIZE})
set(ZUV_UNITY_BATCH_SIZE 8 CACHE STRING "Units in one batch of a unity build (0: all of a target's)")

function(zuv_unity name)
  if(NOT ZUV_UNITY_BUILD)
    return()
  endif()
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZUV_UNITY_BATCH_SIZE})
  # A test's fixture in an anonymous namespace is a base of the class its TEST_F makes: fine in
  # a unit of its own, reported only because the batch includes the unit like a header.
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

# Units (paths relative to the calling folder) that are compiled on their own in a unity build.
function(zuv_unity_apart)
  foreach(_src ${ARGN})
    set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# The test programs' own code (tests, fuzz replays, the test tools) in the sanitizer build: -Og in
# place of the build's -O1, as AddressSanitizer's instrumentation optimized at -O1 takes twice as
# long to compile. The code under test, the libraries, keeps the build's flags (and the
# sanitizers); so do the test fixtures' libraries of tests/support, whose clients and servers make
# the tests' load.
# A test program starts once for every test: linked position-dependent, its loader has none of
# the sanitizers' hundreds of thousands of relocations to apply, a fifth of its start.
function(zuv_test_code name)
  if(ZUV_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Og>)
  endif()
  get_target_property(_type ${name} TYPE)
  if(ZUV_SANITIZE AND _type STREQUAL "EXECUTABLE")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
endfunction()

# Programs that no test runs (the benchmarks, the hand-driven player) in the sanitizer build: only
# shown to compile and link there, so their own code is compiled unoptimized and uninstrumented,
# under half its time; they still link the libraries as the tests have them. Their runs that count
# are in a Release build.
function(zuv_untested_program name)
  if(ZUV_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0 -g0 -fno-sanitize=all>)
  endif()
endfunction()

# One library target per source folder. Sources are picked up by glob so that
# adding a unit never means editing a shared list; re-run of cmake happens on
# its own thanks to CONFIGURE_DEPENDS.
# NO_UNITY: its units are compiled one by one even in a unity build.
function(zuv_folder_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "KIND" "" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT ARG_KIND)
    set(ARG_KIND STATIC)
  endif()
  if(_srcs)
    add_library(${name} ${ARG_KIND} ${_srcs})
    if(NOT ARG_NO_UNITY)
      zuv_unity(${name})
    endif()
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
  zuv_unity(${name})
  zuv_test_code(${name})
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
