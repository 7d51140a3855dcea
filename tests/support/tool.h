// The built vesk_upgrade, vesk_inspect and vesk_upgrade_tree as their users
// run them, vesk_upgrade against
// one of the builds of the library: the real one, the fault-injecting one
// (VESK_FAULT) or the scripted one (VESK_SCRIPT).
#ifndef SUPPORT_TOOL_H
#define SUPPORT_TOOL_H

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

namespace support {

enum class Library { real, faulty, scripted };

struct ToolRun {
	std::vector<std::string> args = {}; // after the program name
	std::string cwd = {};               // empty: the test's own
	std::vector<std::string> env = {};  // "NAME=VALUE"
	Library library = Library::real;
	std::optional<User> user = {};      // run as this user
	std::optional<rlim_t> file_size_limit = {}; // as ulimit -f sets it, in bytes
	std::vector<int> ignored_signals = {};      // SIG_IGN when it starts
};

// The command that runs vesk_upgrade so.  Sanitizer settings are passed on,
// so that a checked build's children report as the test does.
Command tool_command(const ToolRun &run);

// Runs it to its end.  A run that has not ended within a minute (blocked on
// a FIFO, say) is killed and reported as killed by SIGKILL.
Result run_tool(const ToolRun &run);

// The command that runs vesk_inspect with args in cwd, as user where given.
Command inspect_command(const std::vector<std::string> &args, const std::string &cwd = "",
			const std::optional<User> &user = {});

// And vesk_upgrade_tree, with the real library.
Command tree_command(const std::vector<std::string> &args, const std::string &cwd = "",
		     const std::optional<User> &user = {});

// What the tool prints when the upgrade of file fails with text, or with
// the text of an errno value.
std::string upgrade_report(const std::string &file, const std::string &text);
std::string upgrade_report(const std::string &file, int error);
// And with what the library says the upgrade was doing, its DETAIL.
std::string upgrade_report(const std::string &file, const std::string &text,
			   const std::string &detail);

// Is err that report, with a DETAIL that matches detail, a regular
// expression?
bool report_matches(const std::string &err, const std::string &file, const std::string &text,
		    const std::string &detail);

// Empty where text, written for a person, cannot drive a terminal: well-formed
// UTF-8 with no control character but the line break, none of C1 above
// all; else what the first byte that could is, and where.
std::string terminal_problems(const std::string &text);

// The name pattern of a temporary file of the upgrade of name, for a
// regular expression, and any text as one.
std::string temporary_pattern(const std::string &name);
std::string quoted_for_regex(const std::string &text);

// Users and groups nobody else has, for runs as another user.
constexpr uid_t USER_A = 40001, USER_B = 40002;
constexpr gid_t GROUP_A = 40001, GROUP_B = 40002, GROUP_SHARED = 40500;

// Empty when the tool can be run as user here, else why not (switching
// users needs root).  Run as another user, the tool and the real library
// are copies where anyone may run them.
std::string cannot_run_as(const User &user);

// Who runs a program, and who planted files under names of the library's
// own beside a file of owner (neither being the other): the owner with
// another user planting, root with another user planting, the owner with
// root planting.
struct PlantCase {
	const char *who;
	std::optional<User> caller; // root where empty
	uid_t planter;
};
std::vector<PlantCase> plant_cases(const User &owner);

// A folder top/shop that anyone may write (01777, top made enterable),
// holding db (bytes, owner's, 0644) and beside it one file of each Plant
// that planter made under the library's names; their names, in byte order,
// with their lines' words and JSON objects as vesk_inspect and
// vesk_upgrade_tree write them ("file of another user, uid N (NAME), SIZE
// bytes; not read, left alone", and the owner in JSON, NAME where the
// system has one).
struct Planted {
	std::string name, line, json;
};
std::vector<Planted> plant_beside_db(const std::string &top, const Bytes &bytes,
				     const User &owner, uid_t planter);

} // namespace support

#endif
