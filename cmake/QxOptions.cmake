# Compiler warnings and sanitizers shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
# GCC 12 reports overlapping copies inside std::string with optimisation on, where there are none
# (a known false positive of that release); it would stop every Release build under -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(QX_WERROR)
  add_compile_options(-Werror)
endif()

set(_qx_san "${QX_SANITIZE}")
if(_qx_san STREQUAL "" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_qx_san "address,undefined")
endif()
if(_qx_san STREQUAL "none")
  set(_qx_san "")
endif()
if(NOT _qx_san STREQUAL "")
  add_compile_options(-fsanitize=${_qx_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_qx_san})
endif()
set(QX_ACTIVE_SANITIZERS "${_qx_san}")
