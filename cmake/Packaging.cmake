# Packages of what the install rules put in place: `cpack` in the build
# directory writes a .deb and a .tar.gz into packages/ there.
set(CPACK_PACKAGE_NAME zubo)
set(CPACK_PACKAGE_VENDOR "The zubo developers")
set(CPACK_PACKAGE_CONTACT "The zubo developers <zubo@zubo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZUBO_SUMMARY}")
# Lines of at most 80 columns, as the package's control file wants them.
set(CPACK_PACKAGE_DESCRIPTION [[
zubo compresses one file, or restores one compressed file, per run, in a
format fixed to the bit: a dictionary coder over a 4096-byte window and two
static Huffman codes. The package holds the zubo program; zb (with unzb and
zbcat), which writes the same bytes with the options and pipes of the shell's
other compressors; the library for C++20 and C99 (shared and static, with
headers, CMake package and pkg-config file), the Python module zubo, the
manual pages and the description of the compressed format.]])
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program's run-time dependencies (the C and C++ libraries), as
# dpkg-shlibdeps reads them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python module is built for one version of the interpreter.
if(TARGET zubo_python)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" python_version "${ZUBO_PYTHON_VERSION}")
  math(EXPR python_next "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= ${python_version}), python3 (<< ${CMAKE_MATCH_1}.${python_next})")
endif()
# What a package that links libzubo.so.1 depends on (shlibs), and the
# trigger that has ldconfig find the library once it is installed.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/shlibs ${CMAKE_CURRENT_LIST_DIR}/../packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Binaries ship without their symbol tables and debug information.
set(CPACK_STRIP_FILES ON)

include(CPack)
