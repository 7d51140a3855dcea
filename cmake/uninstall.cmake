# cmake --build BUILD --target uninstall removes what the last install from
# this build tree put in place: each install rewrites install_manifest.txt,
# so an earlier install elsewhere is no longer known.
add_custom_target(uninstall
	COMMAND ${CMAKE_COMMAND}
		-DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
		-DOWN_DIR=${CMAKE_INSTALL_LIBDIR}/cmake/vesk
		-P ${CMAKE_CURRENT_LIST_DIR}/uninstall-script.cmake
	VERBATIM)
