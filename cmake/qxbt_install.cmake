# Installing the shared library: versioned with a SONAME, exporting only the
# functions its public headers declare, with the headers, a pkg-config file
# and a CMake package file under the GNUInstallDirs paths of the prefix given
# to `cmake --install . --prefix <dir>`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QXBT_VERSION 0.1.0)
set(QXBT_SOVERSION 0)

# What an application includes: <qxbt/qxbt.h> and what it pulls in.
set(QXBT_PUBLIC_HEADERS
    ${CMAKE_SOURCE_DIR}/product/api/qxbt.h
    ${CMAKE_SOURCE_DIR}/product/api/qxbt_callbacks.h)

# The linker's version script: the functions of the public headers are
# global, every other symbol stays inside the library. It is made again
# whenever a public header changes.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QXBT_PUBLIC_HEADERS})
include(${CMAKE_CURRENT_LIST_DIR}/qxbt_exports.cmake)
qxbt_header_functions(QXBT_EXPORTED_NAMES ${QXBT_PUBLIC_HEADERS})
set(QXBT_VERSION_SCRIPT_TEXT "{\n")
if(QXBT_EXPORTED_NAMES)
  string(APPEND QXBT_VERSION_SCRIPT_TEXT "  global:\n")
  foreach(name ${QXBT_EXPORTED_NAMES})
    string(APPEND QXBT_VERSION_SCRIPT_TEXT "    ${name};\n")
  endforeach()
endif()
string(APPEND QXBT_VERSION_SCRIPT_TEXT "  local:\n    *;\n};\n")
set(QXBT_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/qxbt.map)
file(CONFIGURE OUTPUT ${QXBT_VERSION_SCRIPT} CONTENT "${QXBT_VERSION_SCRIPT_TEXT}")

set_target_properties(qxbt PROPERTIES
  VERSION ${QXBT_VERSION}
  SOVERSION ${QXBT_SOVERSION}
  LINK_DEPENDS ${QXBT_VERSION_SCRIPT})
target_link_options(qxbt PRIVATE -Wl,--version-script=${QXBT_VERSION_SCRIPT})

install(TARGETS qxbt
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${QXBT_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qxbt COMPONENT dev)

# pkg-config: the paths are found from where the .pc file lies, so the file
# holds for any prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix")
endif()
file(RELATIVE_PATH QXBT_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QXBT_PC_TO_PREFIX "${QXBT_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qxbt.pc.in ${CMAKE_BINARY_DIR}/qxbt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qxbt.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake package: find_package(qxbt) gives the imported target qxbt::qxbt.
set(QXBT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxbt)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qxbtConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qxbtConfig.cmake
  INSTALL_DESTINATION ${QXBT_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qxbtConfigVersion.cmake
  VERSION ${QXBT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qxbtConfig.cmake ${CMAKE_BINARY_DIR}/qxbtConfigVersion.cmake
  DESTINATION ${QXBT_CMAKE_DIR} COMPONENT dev)

if(QXBT_TESTS AND NOT QXBT_FUZZ)
  # The library exports exactly what its public headers declare.
  add_test(NAME install_exports
    COMMAND ${CMAKE_COMMAND} -DMODE=check "-DHEADERS=${QXBT_PUBLIC_HEADERS}"
            -DLIBRARY=$<TARGET_FILE:qxbt> -DNM=${CMAKE_NM}
            -P ${CMAKE_CURRENT_LIST_DIR}/qxbt_exports.cmake)
  # What the public headers declare is the interface's list of functions.
  add_test(NAME install_interface_names
    COMMAND ${CMAKE_COMMAND} "-DHEADERS=${QXBT_PUBLIC_HEADERS}"
            -P ${CMAKE_SOURCE_DIR}/tests/install/interface_names.cmake)

  # An installed tree in a prefix of its own, and a C program built against it
  # through pkg-config and through the CMake package, then run. The program
  # is built as an application of this configuration would be (the same
  # sanitizers, the same target).
  set(consumer_flags "")
  if(QXBT_SANITIZE)
    set(consumer_flags "-fsanitize=address,undefined")
  elseif(QXBT_TSAN)
    set(consumer_flags "-fsanitize=thread")
  endif()
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(toolchain "")
  if(CMAKE_TOOLCHAIN_FILE)
    get_filename_component(toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  endif()
  add_test(NAME install_consumer
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/consumer_test.sh)
  set_tests_properties(install_consumer PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QXBT_BUILD_DIR=${CMAKE_BINARY_DIR};QXBT_TEST_TMPDIR=${CMAKE_BINARY_DIR}/tests/tmp/install_consumer;QXBT_CC=${CMAKE_C_COMPILER};QXBT_CC_FLAGS=${consumer_flags};QXBT_EMULATOR=${emulator};QXBT_TOOLCHAIN_FILE=${toolchain};QXBT_LIBDIR=${CMAKE_INSTALL_LIBDIR};QXBT_VERSION=${QXBT_VERSION};QXBT_SOVERSION=${QXBT_SOVERSION};QXBT_READELF=${CMAKE_READELF}")
endif()
