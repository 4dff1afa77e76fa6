# Resident size of the programs. Every shared library costs its relocations
# and its start-up code whether used or not, so what Debian also ships as an
# archive is linked in, and the linker drops what nothing reaches.
# OpenSSL, zlib and libcurl stay shared: libcurl's own dependencies need them,
# and two copies of one library in a process would not share state.
option(VANTORO_STATIC_DEPS "Link gRPC, Protobuf, Abseil, c-ares, libnl and Boost.URL statically" ON)

set(VANTORO_SHARED_ONLY ssl crypto z curl dl rt m pthread atomic stdc++ gcc_s systemd)

if(VANTORO_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
  add_link_options(LINKER:--gc-sections LINKER:--as-needed)
endif()

# Points the imported target of pkg_check_modules(<prefix> IMPORTED_TARGET ...)
# at the static archives of what pkg-config --static lists, in its order.
function(vantoro_static_pkg prefix)
  if(NOT VANTORO_STATIC_DEPS)
    return()
  endif()
  set(libs)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    set(archive)
    if(NOT name IN_LIST VANTORO_SHARED_ONLY)
      foreach(dir IN LISTS ${prefix}_STATIC_LIBRARY_DIRS CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
        if(NOT archive AND EXISTS ${dir}/lib${name}.a)
          set(archive ${dir}/lib${name}.a)
        endif()
      endforeach()
    endif()
    if(archive)
      list(APPEND libs ${archive})
    else()
      list(APPEND libs ${name})
    endif()
  endforeach()
  set(flags ${${prefix}_STATIC_LDFLAGS_OTHER})
  list(REMOVE_ITEM flags -Wl,--push-state,--as-needed -Wl,--pop-state)
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs};${flags}")
endfunction()
