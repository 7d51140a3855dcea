// What the reliability tests share: the built tool and library builds,
// scratch directories, and the checks of rule 1 on a file after a run.
#ifndef FAULTS_HARNESS_H
#define FAULTS_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"
#include "scratch.h"

namespace harness {

// The tool as built, and the directory of the fault-injecting library.
const std::string &tool();
const std::string &faulty_library_dir();

// The tool run on args with the real library (library_dir empty) or the one
// in library_dir.  Sanitizer settings are passed on, so a checked build's
// children report the same way as the test.
support::Command tool_command(const std::vector<std::string> &args,
			      const std::string &library_dir = "",
			      const std::vector<std::string> &env = {});

// The names in dir of the upgrade's temporary files for the file name, in
// either form.
std::vector<std::string> temporaries(const std::string &dir, const std::string &name);

// The bytes of the file at path, read in large blocks (the fixture's reader
// is slow for files of tens of MiB).
std::vector<std::uint8_t> contents(const std::string &path);

// "" when the file at path is a valid format 3 file holding exactly records
// with the given flags, else what is wrong with it.
std::string check_upgraded(const std::string &path,
			   const std::vector<fixture::Record> &records,
			   std::uint32_t flags);

// The exact report of a failed upgrade of file with the given errno.
std::string upgrade_report(const std::string &file, int error);

} // namespace harness

#endif
