# mirelok_add_test(NAME name SOURCES ... LIBS ...)
# One GoogleTest executable; its cases are listed when ctest runs, not at build time.
function(mirelok_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT MIRELOK_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    MIRELOK_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    MIRELOK_LIB_DIR="${PROJECT_BINARY_DIR}/lib"
    MIRELOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_NAME}."
    PROPERTIES ENVIRONMENT "MIRELOK_BIN_DIR=${PROJECT_BINARY_DIR}/bin;MIRELOK_LIB_DIR=${PROJECT_BINARY_DIR}/lib")
endfunction()
