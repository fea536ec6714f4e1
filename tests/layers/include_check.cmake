# Compiles one-line probes `#include "<header>"` with the include folders of a
# layer target and checks that each header is reachable, or not, as the
# layering says. A forbidden probe passes only when the compiler could not
# find the header; an allowed probe must compile.
#   cmake -DCXX=<compiler> -DLAYERS_DIR=<build>/layers -DWORK_DIR=<dir>
#         -DUPPER_HEADERS=<file listing the headers of main, stack, bta, btif, product>
#         -P include_check.cmake

# target | header | allowed or forbidden
set(PROBES
  # The OS layer is below the kernel; the vendor library sees the transport's
  # vendor interface only.
  "qxbt_osi|gki.h|forbidden"
  "qxbt_vendor|hci.h|forbidden"
  # The link manager calls L2CAP's link services, never its internals.
  "qxbt_stack_btm|l2c_int.h|forbidden"
  "qxbt_stack_btm|l2c_link_api.h|allowed"
  # One protocol's internals are not another's.
  "qxbt_stack_l2cap|btm_acl_int.h|forbidden"
  "qxbt_stack_sdp|btm_int.h|forbidden"
  # The ground floor is everyone's, and each layer sees those below it.
  "qxbt_osi|bt_types.h|allowed"
  "qxbt_gki|bt_trace.h|allowed"
  "qxbt_gki|bt_os_callouts.h|allowed"
  "qxbt_gki|qx_diag.h|allowed"
  "qxbt_gki|qx_log.h|allowed"
  "qxbt_hci|gki.h|allowed"
  "qxbt_vendor|bt_vendor_lib.h|allowed"
  # The headers granted by name across layers.
  "qxbt_main|bt_hci_lib.h|allowed"
  "qxbt_stack_btu|bta_sys_upcall.h|allowed"
  "qxbt_stack_btu|bta_api.h|forbidden"
)

# The kernel, the OS layer, the transport and the vendor library see no
# header of the layers above them.
file(STRINGS ${UPPER_HEADERS} upper_headers)
if(NOT upper_headers)
  message(FATAL_ERROR "no headers listed in ${UPPER_HEADERS}")
endif()
foreach(target qxbt_gki qxbt_osi qxbt_hci qxbt_vendor)
  foreach(h ${upper_headers})
    get_filename_component(name ${h} NAME)
    list(APPEND PROBES "${target}|${name}|forbidden")
  endforeach()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
set(refused 0)
set(n 0)
foreach(probe ${PROBES})
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 target)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  set(flags_file ${LAYERS_DIR}/${target}.includes)
  if(NOT EXISTS ${flags_file})
    string(APPEND failures "${target}: no include list at ${flags_file}\n")
    continue()
  endif()
  file(STRINGS ${flags_file} dirs)
  set(flags "")
  foreach(d ${dirs})
    list(APPEND flags "-I${d}")
  endforeach()
  math(EXPR n "${n} + 1")
  set(src ${WORK_DIR}/probe_${n}.cc)
  file(WRITE ${src} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${src}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "allowed")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${target} cannot include ${header}:\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${target} can include ${header}, which is above it or private to another\n")
  elseif(NOT err MATCHES "${header}: No such file|'${header}' file not found")
    string(APPEND failures "${target} including ${header} failed for another reason than a missing header:\n${err}\n")
  else()
    math(EXPR refused "${refused} + 1")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "include direction:\n${failures}")
endif()
message(STATUS "include direction: ${n} probes as expected, ${refused} of them refused")
