# The Python side of the build: where the modules and the package go, staged
# in the build tree and installed into a wheel or a prefix, from one
# description.
#
# ZEL_PYTHON_STAGE (<build>/python) mirrors the installed layout: every
# extension module at the place of its import name, beside a copy of the
# package zel_field and the stub, refreshed on every build. Putting it on
# PYTHONPATH imports the built modules and the source's package together.
#
# ZEL_PYTHON_INSTALL_DIR is the same layout's root under the install prefix:
# the wheel's root in a scikit-build-core build, site-packages otherwise.

set(ZEL_PYTHON_STAGE "${CMAKE_BINARY_DIR}/python")
if(SKBUILD)
  set(zel_python_install_default ".")
else()
  set(zel_python_install_default
      "lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/site-packages")
endif()
set(ZEL_PYTHON_INSTALL_DIR "${zel_python_install_default}" CACHE STRING
    "Directory under the install prefix for the extension modules and zel_field")

# zel_add_python_module(<target> NAME <import name> SOURCES <file>...): a
# pybind11 module over the core, built into the stage and installed at the
# place of its import name: NAME zel_c_backend at the root, NAME
# zel_field._series inside the package.
function(zel_add_python_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME" "SOURCES")
  if(NOT arg_NAME OR NOT arg_SOURCES)
    message(FATAL_ERROR "zel_add_python_module(${target}): NAME and SOURCES are required")
  endif()
  string(REPLACE "." ";" parts "${arg_NAME}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" package_dir)
  pybind11_add_module(${target} MODULE ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE zel_core zel_warnings)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${ZEL_PYTHON_STAGE}/${package_dir}")
  add_dependencies(${target} zel_python_stage)
  install(TARGETS ${target} LIBRARY DESTINATION "${ZEL_PYTHON_INSTALL_DIR}/${package_dir}"
          COMPONENT python)
endfunction()

# The package's Python files and the stub, copied into the stage on every
# build (files gone from the source go from the stage too).
add_custom_target(zel_python_stage ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/python -DSTAGE=${ZEL_PYTHON_STAGE}
          -P ${PROJECT_SOURCE_DIR}/cmake/stage_package.cmake
  COMMENT "Staging zel_field in ${ZEL_PYTHON_STAGE}"
  VERBATIM)
