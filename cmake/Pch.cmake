# Precompiled headers. Parsing the standard library, fmt, nlohmann/json,
# Beast, Asio and GoogleTest took a third or more of most compiles, once per
# source. Each set below is compiled once per tree by a host target of its
# own, and every target that builds on the same libraries reuses the host's.
# gcc takes a precompiled header only where every macro defined for it is
# defined alike: a host links just the outside libraries whose definitions
# all of its users share (through vantoro_base, GoogleTest or portferry_core).
set(VANTORO_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>)
set(VANTORO_PCH_PORTFERRY ${VANTORO_PCH_STD} <fmt/format.h> <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)
# Beast's header fields only, as base/httpd.hpp has them: the whole of Asio
# brings <netinet/tcp.h>, which the speed-test client's <linux/tcp.h> would
# define again.
set(VANTORO_PCH_SERVER ${VANTORO_PCH_STD} <fmt/format.h> <nlohmann/json.hpp> <boost/beast/http/field.hpp>
  <boost/beast/http/fields.hpp>)
set(VANTORO_PCH_TEST ${VANTORO_PCH_SERVER} <gtest/gtest.h> <gmock/gmock.h>)

function(vantoro_pch_host name headers)
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${${headers}})
endfunction()

# What a target links, directly or through the libraries it links.
function(vantoro_link_closure target out)
  set(seen ${${out}})
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(libs)
    foreach(l IN LISTS libs)
      if(TARGET ${l} AND NOT l IN_LIST seen)
        list(APPEND seen ${l})
        get_target_property(kind ${l} TYPE)
        if(NOT kind STREQUAL "INTERFACE_LIBRARY" AND NOT l MATCHES "::")
          vantoro_link_closure(${l} seen)
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(vantoro_pch_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} TYPE)
    # The generated gRPC code compiles with flags of its own, and gRPC's
    # definitions (NOMINMAX) reach those that include it.
    get_target_property(direct ${t} LINK_LIBRARIES)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^vantoro_pch_" OR t STREQUAL "vantoro_qmbproto"
       OR "vantoro_qmbproto" IN_LIST direct)
      continue()
    endif()
    set(closure ${t})
    vantoro_link_closure(${t} closure)
    if("GTest::gtest" IN_LIST closure)
      target_precompile_headers(${t} REUSE_FROM vantoro_pch_test)
    elseif("vantoro_base" IN_LIST closure)
      target_precompile_headers(${t} REUSE_FROM vantoro_pch_server)
    elseif("portferry_core" IN_LIST closure)
      target_precompile_headers(${t} REUSE_FROM vantoro_pch_portferry)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    vantoro_pch_targets(${d})
  endforeach()
endfunction()

# Called once every target exists.
function(vantoro_precompile_headers)
  set(net fmt::fmt Boost::headers Threads::Threads)
  vantoro_pch_host(vantoro_pch_portferry VANTORO_PCH_PORTFERRY ${net})
  vantoro_pch_host(vantoro_pch_server VANTORO_PCH_SERVER ${net} nlohmann_json::nlohmann_json)
  vantoro_pch_host(vantoro_pch_test VANTORO_PCH_TEST ${net} nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  vantoro_pch_targets(${PROJECT_SOURCE_DIR})
  # With the standard library from a precompiled header, gcc 12 at -O2 no
  # longer holds back its false -Warray-bounds on the inlined copy of a
  # string temporary in these two sources' tables.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/internal/base/boundedfile_test.cpp TARGET_DIRECTORY base_test
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/portferry/gateway_test.cpp TARGET_DIRECTORY portferry_test
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
