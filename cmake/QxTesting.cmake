# qx_add_test(NAME src... [LIBS lib...] [LABELS label...])
# Unit tests live beside their code; each case becomes its own ctest entry so ctest -j spreads them.
function(qx_add_test name)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE QXCommonLibraryForMac GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  # A list must survive being passed through as one property value.
  string(REPLACE ";" "\\;" _labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${_labels}" ENVIRONMENT "QX_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;QX_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
