# qx_add_test(NAME src... [LIBS lib...] [LABELS label...])
# Unit tests live beside their code; each case becomes its own ctest entry so ctest -j spreads them.
function(qx_add_test name)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE QXCommonLibraryForMac GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  # Discovered tests take a property list only as one value: join the labels into one label,
  # which ctest -L still finds, since it matches a regular expression.
  string(REPLACE ";" "," _labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${_labels}" ENVIRONMENT "QX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
