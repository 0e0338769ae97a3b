# ngtcp2 built from Debian's source tree (scripts/setup unpacks it), statically, with the
# controller hook of third_party/ngtcp2/controller-hook.patch and our controller
# (core/quic/cc). Targets: tavrel_ngtcp2 (the library and its public headers) and
# tavrel_ngtcp2_internal (its internal headers too, for the controller's tests).
set(TAVREL_NGTCP2_SOURCE "/var/cache/tavrel/ngtcp2-1.11.0" CACHE PATH
    "ngtcp2 1.11.0 source tree, as scripts/setup unpacks Debian's orig tarball")
if(NOT EXISTS "${TAVREL_NGTCP2_SOURCE}/lib/ngtcp2_conn.c")
  message(FATAL_ERROR "no ngtcp2 source tree at ${TAVREL_NGTCP2_SOURCE}: run scripts/setup")
endif()

# The library's sources are copied into the build tree and patched there: every file that
# includes ngtcp2_conn.h must see the patched one, so none may be compiled where it lies.
set(_hook "${PROJECT_SOURCE_DIR}/third_party/ngtcp2/controller-hook.patch")
set(_copy "${CMAKE_BINARY_DIR}/ngtcp2-patched")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_hook}")
file(SHA256 "${_hook}" _hook_sum)
string(SHA256 _tree_key "${TAVREL_NGTCP2_SOURCE}")
if(NOT EXISTS "${_copy}/.applied-${_hook_sum}-${_tree_key}")
  file(REMOVE_RECURSE "${_copy}")
  file(COPY "${TAVREL_NGTCP2_SOURCE}/lib" "${TAVREL_NGTCP2_SOURCE}/crypto" DESTINATION "${_copy}"
       FILES_MATCHING PATTERN "*.c" PATTERN "*.h")
  find_program(PATCH_PROGRAM patch REQUIRED)
  execute_process(COMMAND ${PATCH_PROGRAM} -p1 --quiet --forward -i "${_hook}"
                  WORKING_DIRECTORY "${_copy}" RESULT_VARIABLE _rv)
  if(NOT _rv EQUAL 0)
    message(FATAL_ERROR "the ngtcp2 controller hook does not apply to ${TAVREL_NGTCP2_SOURCE}")
  endif()
  file(TOUCH "${_copy}/.applied-${_hook_sum}-${_tree_key}")
endif()

include(CheckIncludeFile)
include(CheckSymbolExists)
check_include_file(arpa/inet.h HAVE_ARPA_INET_H)
check_include_file(netinet/in.h HAVE_NETINET_IN_H)
check_include_file(netinet/ip.h HAVE_NETINET_IP_H)
check_include_file(unistd.h HAVE_UNISTD_H)
check_include_file(sys/endian.h HAVE_SYS_ENDIAN_H)
check_include_file(endian.h HAVE_ENDIAN_H)
check_include_file(byteswap.h HAVE_BYTESWAP_H)
check_symbol_exists(be64toh "endian.h" HAVE_DECL_BE64TOH)
check_symbol_exists(bswap_64 "byteswap.h" HAVE_DECL_BSWAP_64)
check_symbol_exists(explicit_bzero "string.h" HAVE_EXPLICIT_BZERO)
set(_config "")
foreach(v HAVE_ARPA_INET_H HAVE_NETINET_IN_H HAVE_NETINET_IP_H HAVE_UNISTD_H HAVE_SYS_ENDIAN_H
          HAVE_ENDIAN_H HAVE_BYTESWAP_H HAVE_EXPLICIT_BZERO)
  if(${v})
    string(APPEND _config "#define ${v} 1\n")
  endif()
endforeach()
foreach(v HAVE_DECL_BE64TOH HAVE_DECL_BSWAP_64)
  if(${v})
    string(APPEND _config "#define ${v} 1\n")
  else()
    string(APPEND _config "#define ${v} 0\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT "${_copy}/config/config.h" CONTENT "${_config}")

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
file(GLOB _lib_sources "${_copy}/lib/*.c")
set(_vendor_sources ${_lib_sources} "${_copy}/crypto/shared.c" "${_copy}/crypto/gnutls/gnutls.c")
add_library(tavrel_ngtcp2 STATIC ${_vendor_sources} "${PROJECT_SOURCE_DIR}/core/quic/cc/tavrel_cc.c")
target_include_directories(tavrel_ngtcp2 BEFORE PUBLIC
  "${_copy}/lib/includes" "${_copy}/crypto/includes" "${PROJECT_SOURCE_DIR}/core/quic/cc")
target_include_directories(tavrel_ngtcp2 BEFORE PRIVATE "${_copy}/config" "${_copy}/lib" "${_copy}/crypto")
target_compile_definitions(tavrel_ngtcp2 PUBLIC NGTCP2_STATICLIB TAVREL_OWN_NGTCP2 PRIVATE BUILDING_NGTCP2 HAVE_CONFIG_H)
# Not our code, so its warnings are not ours to fix (ours, tavrel_cc.c, is built with them).
set_source_files_properties(${_vendor_sources} PROPERTIES COMPILE_OPTIONS "-w")
# Its files share static names, so they are compiled one by one.
set_target_properties(tavrel_ngtcp2 PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
target_link_libraries(tavrel_ngtcp2 PUBLIC PkgConfig::GNUTLS)

# The internal headers, for tests that drive the controller directly.
add_library(tavrel_ngtcp2_internal INTERFACE)
target_include_directories(tavrel_ngtcp2_internal INTERFACE "${_copy}/config" "${_copy}/lib")
target_compile_definitions(tavrel_ngtcp2_internal INTERFACE HAVE_CONFIG_H)
target_link_libraries(tavrel_ngtcp2_internal INTERFACE tavrel_ngtcp2)
