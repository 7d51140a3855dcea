# `cpack -G DEB` in the build tree: one package with the programs, the
# library and what builds against it, under /usr.
set(VESK_PACKAGE_MAINTAINER
	"Seed 8ef55b92 maintainers <maintainers@users.noreply.c-seed-8ef55b92.example>"
	CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
	"upgrade vesk database files to the current format in place")
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
# Depends is what the binaries link, as dpkg-shlibdeps finds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# CPack reads only SONAMEs of the form libNAME.so.N, so the shlibs entry
# through which other packages come to depend on this one is written here.
# A program built against vesk.h expects exactly this release.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/shlibs
	CONTENT "libvesk 3.3 vesk (= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/shlibs)

include(CPack)
