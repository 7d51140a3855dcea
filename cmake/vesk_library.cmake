# vesk_add_library(NAME [OUTPUT_DIRECTORY DIR] SOURCES...): a build of
# libvesk-3.3.so.  The real library, its fault-injecting build and the
# tests' scripted stand-in are all made here, so that they agree on the
# file's name, the names it exports (only vesk_*) and the link's checks.
# None needs more than system libraries, so none gets a RUNPATH: CMake would
# pad a build one with empty entries (each the current directory) to make
# room for the install RPATH.
set(VESK_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/../library/api/exports.map)

function(vesk_add_library name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "")
	add_library(${name} SHARED ${arg_UNPARSED_ARGUMENTS})
	set_target_properties(${name} PROPERTIES
		OUTPUT_NAME vesk-3.3
		SKIP_BUILD_RPATH ON
		INSTALL_RPATH ""
		LINK_DEPENDS ${VESK_EXPORTS})
	if(arg_OUTPUT_DIRECTORY)
		set_target_properties(${name} PROPERTIES
			LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
	endif()
	target_link_options(${name} PRIVATE -Wl,--version-script=${VESK_EXPORTS})
	# clang leaves the sanitizers' runtime to the program that loads the
	# library, so a checked clang build has it undefined there.
	if(NOT ((VESK_SANITIZE OR VESK_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
		target_link_options(${name} PRIVATE -Wl,--no-undefined)
	endif()
endfunction()
