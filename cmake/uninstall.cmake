# cmake --build BUILD --target uninstall removes what the last install from
# this build tree put in place: each install rewrites install_manifest.txt,
# so an earlier install elsewhere is no longer known.  It also removes the
# directories that install made (install_directories.txt lists them) and
# the project's own lib/cmake/vesk, where they are left empty.
#
# Included before the first directory that installs anything, since the
# install's first step must see the directories as they were; its last step
# is deferred to the end of the top directory.
set(VESK_INSTALL_DIRECTORIES ${CMAKE_BINARY_DIR}/install_directories.txt)
string(CONFIGURE [[
	include("@CMAKE_CURRENT_LIST_DIR@/install-directories.cmake")
	vesk_note_absent_directories("@CMAKE_BINARY_DIR@")
]] vesk_install_first @ONLY)
install(CODE "${vesk_install_first}")
cmake_language(DEFER CALL install CODE
	"vesk_record_made_directories(\"${VESK_INSTALL_DIRECTORIES}\")")

add_custom_target(uninstall
	COMMAND ${CMAKE_COMMAND}
		-DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
		-DDIRECTORIES=${VESK_INSTALL_DIRECTORIES}
		-DOWN_DIR=${CMAKE_INSTALL_LIBDIR}/cmake/vesk
		-P ${CMAKE_CURRENT_LIST_DIR}/uninstall-script.cmake
	VERBATIM)
