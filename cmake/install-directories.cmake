# Run by the install, so that the uninstall can remove the directories the
# install made and no other.  Its first step notes which of the directories
# it will install to, and their parents, do not exist yet; its last one
# keeps those that now hold a file it installed, with those that the
# install before it from this build tree made (a second install into the
# same prefix finds them there, and they are still the project's), and
# writes them, deepest first, to LIST beside install_manifest.txt.
#
# The install scripts set no policies; these functions want today's.
cmake_policy(VERSION 3.25)

# vesk_note_absent_directories(BUILD_DIR): the destinations are those of
# the install scripts CMake wrote for BUILD_DIR and its subdirectories.
function(vesk_note_absent_directories build_dir)
	set(scripts "${build_dir}/cmake_install.cmake")
	set(absent)
	while(scripts)
		list(POP_FRONT scripts script)
		file(READ "${script}" text)
		string(REGEX MATCHALL "include\\(\"[^\"]*/cmake_install\\.cmake\"\\)" included "${text}")
		foreach(line IN LISTS included)
			string(REGEX REPLACE "^include\\(\"(.*)\"\\)$" "\\1" line "${line}")
			list(APPEND scripts "${line}")
		endforeach()
		string(REGEX MATCHALL "file\\(INSTALL DESTINATION \"[^\"]*\"" destinations "${text}")
		foreach(dir IN LISTS destinations)
			string(REGEX REPLACE "^file\\(INSTALL DESTINATION \"(.*)\"$" "\\1" dir "${dir}")
			string(REPLACE "\${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_PREFIX}" dir "${dir}")
			if(dir MATCHES "\\\${")
				continue()
			endif()
			# As file(INSTALL) takes it: from the current directory, under DESTDIR.
			get_filename_component(dir "${dir}" ABSOLUTE)
			set(dir "$ENV{DESTDIR}${dir}")
			while(NOT IS_DIRECTORY "${dir}" AND NOT dir IN_LIST absent)
				list(APPEND absent "${dir}")
				get_filename_component(dir "${dir}" DIRECTORY)
			endwhile()
		endforeach()
	endwhile()
	set_property(GLOBAL PROPERTY vesk_absent_directories "${absent}")
endfunction()

# vesk_record_made_directories(LIST): after the last file is installed.
function(vesk_record_made_directories list)
	get_property(absent GLOBAL PROPERTY vesk_absent_directories)
	set(earlier)
	if(EXISTS "${list}")
		file(STRINGS "${list}" earlier)
	endif()
	set(holding)
	foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
		get_filename_component(dir "${file}" DIRECTORY)
		while(NOT dir IN_LIST holding AND NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
			list(APPEND holding "${dir}")
			get_filename_component(dir "${dir}" DIRECTORY)
		endwhile()
	endforeach()
	set(made)
	foreach(dir IN LISTS absent earlier)
		if(dir IN_LIST holding)
			list(APPEND made "${dir}")
		endif()
	endforeach()
	list(REMOVE_DUPLICATES made)
	# A directory sorts before every one below it.
	list(SORT made ORDER DESCENDING)
	list(JOIN made "\n" made)
	file(WRITE "${list}" "${made}")
endfunction()
