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

# qx_add_python_test(NAME MODULE [LABELS label...] [TIMEOUT s] [ENV VAR=value...])
# A unittest module of this folder run with Debian's python3: python3-oauthlib and
# python3-cryptography are Debian packages that a python3 earlier on PATH (pyenv, venv) may not
# see. The shared helpers of tests/devserver, tests/format and tests/support are importable.
function(qx_add_python_test name module)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;ENV" ${ARGN})
  find_program(QX_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QX_DEBIAN_PYTHON)
    find_program(QX_DEBIAN_PYTHON python3 REQUIRED)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(_path "${PROJECT_SOURCE_DIR}/tests/devserver:${PROJECT_SOURCE_DIR}/tests/format:${PROJECT_SOURCE_DIR}/tests/support")
  add_test(NAME ${name}
    COMMAND ${QX_DEBIAN_PYTHON} -m unittest -v ${module}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "," _labels "${ARG_LABELS}")
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${_path};PYTHONDONTWRITEBYTECODE=1;${ARG_ENV}")
endfunction()
