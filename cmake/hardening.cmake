# The distribution's hardening for every build that ships or is tested as shipped:
# what `dpkg-buildflags` adds with DEB_BUILD_MAINT_OPTIONS=hardening=+all over
# hardening=-all (_FORTIFY_SOURCE, the strong stack protector, format checks,
# RELRO with BINDNOW), read once at configure time, and position-independent
# executables. Optimisation, debug information and path mapping stay with the
# build type. The sanitizer and fuzz builds are left as they are: they check the
# code, they do not ship it, and _FORTIFY_SOURCE would hide faults from
# AddressSanitizer's own checks. Without dpkg-buildflags (not a Debian system)
# only PIE is asked for.
include_guard(GLOBAL)
if(KAVREL_SANITIZE OR KAVREL_SANITIZE_THREAD OR KAVREL_FUZZ)
  return()
endif()

# Debian's compiler makes PIE by default, so dpkg-buildflags leaves it out; it is
# asked for here all the same. Every object, the libraries' included, is built as
# for an executable (-fPIE, not the -fPIC of POSITION_INDEPENDENT_CODE, which would
# cost the static libraries inlining).
add_compile_options(-fPIE)
add_link_options(-pie)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: no distribution hardening flags beyond PIE")
  return()
endif()

# The flags of `variable` under DEB_BUILD_MAINT_OPTIONS=`options`, as a list.
function(kavrel_dpkg_flags out variable options)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options} ${DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

set(KAVREL_HARDENING_FLAGS "")
foreach(variable CPPFLAGS CXXFLAGS LDFLAGS)
  kavrel_dpkg_flags(with ${variable} hardening=+all)
  kavrel_dpkg_flags(without ${variable} hardening=-all)
  if(without)
    list(REMOVE_ITEM with ${without})
  endif()
  if(variable STREQUAL "LDFLAGS")
    add_link_options(${with})
  else()
    add_compile_options(${with})
  endif()
  list(APPEND KAVREL_HARDENING_FLAGS ${with})
endforeach()
list(JOIN KAVREL_HARDENING_FLAGS " " shown)
message(STATUS "Hardening flags from dpkg-buildflags: ${shown}")
