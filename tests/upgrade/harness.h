// What every end-to-end test of the built tool with the real library needs:
// a scratch directory, a run of vesk_upgrade, and snapshots of files.
#ifndef UPGRADE_HARNESS_H
#define UPGRADE_HARNESS_H

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "process.h"
#include "scratch.h"

namespace e2e {

struct Run {
	Run(std::vector<std::string> a, std::string c = "", std::vector<std::string> e = {})
		: args(std::move(a)), cwd(std::move(c)), env(std::move(e)) {}
	std::vector<std::string> args;  // after the program name
	std::string cwd;                // empty: the test's own
	std::vector<std::string> env;   // "NAME=VALUE"
	std::optional<support::User> user;     // run as this user
	std::optional<rlim_t> file_size_limit; // as ulimit -f sets it, in bytes
};

// The command that runs vesk_upgrade against the real library.
support::Command tool_command(const Run &run);

// Runs vesk_upgrade against the real library.  A run that has not ended
// within a minute (a tool blocked on a FIFO, say) is killed and reported as
// killed by SIGKILL.
support::Result run_tool(const Run &run);

// Users and groups nobody else has, for runs as another user.
constexpr uid_t USER_A = 40001, USER_B = 40002;
constexpr gid_t GROUP_A = 40001, GROUP_B = 40002, GROUP_SHARED = 40500;

// Empty when the tool can be run as user here, else why not (the tests run
// as root to switch users; the build tree must be open to others).
std::string cannot_run_as(const support::User &user);

// Everything a file carries besides its bytes, as far as the caller can
// see it: owner, group, permission bits, every extended attribute it may
// list (ACLs included) and the chattr flags a user sets.
struct Carried {
	uid_t uid = 0;
	gid_t gid = 0;
	mode_t mode = 0;
	std::map<std::string, std::string> xattrs;
	int flags = 0;
	bool operator==(const Carried &) const = default;
};
Carried carried(const std::string &path);
void PrintTo(const Carried &c, std::ostream *os);

// What the tool prints when the upgrade of file fails with text.
std::string upgrade_report(const std::string &file, const std::string &text);

// A file's bytes and the identity that a replacement would change.
struct Snapshot {
	std::vector<std::uint8_t> bytes;
	ino_t ino = 0;
	mode_t mode = 0;
	std::int64_t mtime_ns = 0;
	bool operator==(const Snapshot &) const = default;
};
Snapshot snapshot(const std::string &path);
void PrintTo(const Snapshot &s, std::ostream *os);

void write_db(const std::string &path, const fixture::Db &db);
// Empty string and the decoded file, or decode's complaint.
std::string decode_file(const std::string &path, fixture::Db &out);

void set_mtime(const std::string &path, std::int64_t seconds);

} // namespace e2e

#endif
