# Build settings of the library for every target it is built for, and its
# install and export rules. Included by the top-level CMakeLists.txt before
# the library's targets are defined.

# The large-file interfaces on 32-bit targets: off_t, ino_t and directory
# offsets are 64-bit, so stat and readdir do not fail with EOVERFLOW on a
# large file or on a filesystem with 64-bit inode numbers or directory hashes.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# The install and export rules attach to the library's targets, so they run
# once the top-level file has defined them (the call's arguments are read
# then too).
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/cmake/qxbt_install.cmake)
