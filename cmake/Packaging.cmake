# Packages of what the install rules put in place: `cpack` in the build
# directory writes a .deb and a .tar.gz into packages/ there.
set(CPACK_PACKAGE_NAME zubo)
set(CPACK_PACKAGE_VENDOR "The zubo developers")
set(CPACK_PACKAGE_CONTACT "The zubo developers <zubo@zubo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZUBO_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION
  "zubo compresses one file, or restores one compressed file, per run, in a \
format fixed to the bit: a dictionary coder over a 4096-byte window and two \
static Huffman codes. The package holds the zubo program and its man page, \
the C++20 library with its header, CMake package and pkg-config file, and \
the description of the compressed format.")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program's run-time dependencies (the C and C++ libraries), as
# dpkg-shlibdeps reads them from the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
