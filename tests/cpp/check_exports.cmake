# Check the dynamic symbols of the extension module: every exported series
# operation and the field kernel is defined under the mangled name of its C++
# signature (and under no unmangled alias), and the module entry point is
# defined under its C name.
#
# Run as a script:
#   cmake -DMODULE=<module file> -DNM=<nm> -DCXXFILT=<c++filt>
#         -DSIZE_T=<"unsigned long" or "unsigned int"> -P check_exports.cmake

foreach(var MODULE NM CXXFILT SIZE_T)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${MODULE}")
endif()

# Lines "<address> <type> <name>": keep the names of functions (type T).
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(names "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]+ T ([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Demangle all names in one run; c++filt answers one line per argument, in order.
execute_process(COMMAND ${CXXFILT} ${names}
  OUTPUT_VARIABLE demangled_text RESULT_VARIABLE filt_rc)
if(NOT filt_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${CXXFILT} failed")
endif()
string(REGEX REPLACE "\n$" "" demangled_text "${demangled_text}")
string(REPLACE "\n" ";" demangled "${demangled_text}")

set(complex "std::complex<double>")
set(expected
  "create_zel_data(int, ${SIZE_T})"
  "free_zel_data(ZelDataC*)"
  "clone_zel_data(ZelDataC const*)"
  "exponent_compare(int const*, int const*, int)"
  "zel_negate(ZelDataC const*)"
  "zel_add(ZelDataC const*, ZelDataC const*)"
  "zel_multiply(ZelDataC const*, ZelDataC const*)"
  "zel_power(ZelDataC const*, double)"
  "biot_savart_c(int const*, ${complex} const*, int const*, int**, ${complex}**, int**, ${SIZE_T}*)"
  "zel_multiply_truncated(ZelDataC const*, ZelDataC const*, int)"
  "zel_power_truncated(ZelDataC const*, double, int)"
  "biot_savart_truncated_c(int const*, ${complex} const*, int const*, int**, ${complex}**, int**, ${SIZE_T}*, int, bool (*)(void*, unsigned long, unsigned long), void*)"
)

set(failures "")
foreach(signature IN LISTS expected)
  list(FIND demangled "${signature}" at)
  if(at EQUAL -1)
    list(APPEND failures "missing: ${signature}")
  else()
    list(GET names ${at} mangled)
    if(NOT mangled MATCHES "^_Z")
      list(APPEND failures "not mangled: ${signature} as ${mangled}")
    endif()
  endif()
  # No plain C alias of the operation.
  string(REGEX REPLACE "\\(.*" "" bare "${signature}")
  list(FIND names "${bare}" alias)
  if(NOT alias EQUAL -1)
    list(APPEND failures "unmangled alias: ${bare}")
  endif()
endforeach()
list(FIND names "PyInit_zel_c_backend" init)
if(init EQUAL -1)
  list(APPEND failures "missing: PyInit_zel_c_backend")
endif()

if(failures)
  string(REPLACE ";" "\n  " report "${failures}")
  message(FATAL_ERROR "check_exports: ${MODULE}\n  ${report}")
endif()
list(LENGTH expected n_expected)
message(STATUS "check_exports: ${n_expected} operations and PyInit_zel_c_backend exported")
