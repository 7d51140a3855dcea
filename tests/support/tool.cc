#include "tool.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <system_error>

#include "scratch.h"
#include "vesk.h"

namespace support {

namespace {

// The programs and the real library copied where any user may run them:
// the build tree may lie in a directory others cannot enter, a home.
struct OpenCopy {
	// Must stay the first member: members are initialised in declaration order, and the paths
	// below are built from dir.
	Scratch dir{"vesk-tool"};
	std::string tool = dir.file("vesk_upgrade"), inspect = dir.file("vesk_inspect"),
		    tree = dir.file("vesk_upgrade_tree"), library_dir = dir.file("lib");
	OpenCopy()
	{
		namespace fs = std::filesystem;
		fs::create_directory(library_dir);
		fs::copy_file(VESK_UPGRADE_PATH, tool);
		fs::copy_file(VESK_INSPECT_PATH, inspect);
		fs::copy_file(VESK_UPGRADE_TREE_PATH, tree);
		fs::copy_file(std::string(VESK_LIBRARY_DIR) + "/libvesk-3.3.so",
			      library_dir + "/libvesk-3.3.so");
		// This is mode 0755. The scratch directory itself is in the list because mkdtemp makes it
		// 0700, which would shut other users out of everything inside.
		const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
				  fs::perms::others_read | fs::perms::others_exec;
		for (const auto &p : {dir.path(), library_dir, tool, inspect, tree})
			fs::permissions(p, open);
	}
};

const OpenCopy &open_copy()
{
	// Copied once, at the first call, and removed at program exit. If a copy fails the exception
	// reaches the caller, and the next call tries again.
	static const OpenCopy copy;
	return copy;
}

} // namespace

Command tool_command(const ToolRun &run)
{
	Command c;
	c.program = VESK_UPGRADE_PATH;
	c.argv = {"vesk_upgrade"};
	c.argv.insert(c.argv.end(), run.args.begin(), run.args.end());
	switch (run.library) {
	case Library::real:
		c.library_dir = VESK_LIBRARY_DIR;
		break;
	case Library::faulty:
		c.library_dir = VESK_FAULTY_LIBRARY_DIR;
		break;
	case Library::scripted:
		c.library_dir = VESK_SCRIPTED_LIBRARY_DIR;
		break;
	}
	// Just the real library has a copy, so a user run with the faulty or scripted one still uses
	// the build tree paths.
	if (run.user && run.library == Library::real) {
		c.program = open_copy().tool;
		c.library_dir = open_copy().library_dir;
	}
	c.cwd = run.cwd;
	// The child starts from a minimal environment, so these have to be handed over by name; unset
	// ones are left out.
	for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
		if (const char *value = std::getenv(name))
			c.env.push_back(std::string(name) + '=' + value);
	c.env.insert(c.env.end(), run.env.begin(), run.env.end());
	c.user = run.user;
	c.file_size_limit = run.file_size_limit;
	c.ignored_signals = run.ignored_signals;
	return c;
}

Result run_tool(const ToolRun &run)
{
	// Nothing reads the pipes until wait(), so a run that prints more than a pipe holds blocks and
	// is killed after the minute. The child stays visible as a zombie because wait() is what reaps
	// it.
	Process p(tool_command(run));
	// A zombie has ended; its pipes are at their end too.
	if (!wait_until([&] { return p.state() == 'Z'; }, std::chrono::minutes(1)))
		p.send(SIGKILL);
	return p.wait();
}

namespace {

Command program_command(const char *name, const std::string &built, const std::string &copy,
			const std::vector<std::string> &args, const std::string &cwd,
			const std::optional<User> &user)
{
	Command c;
	c.program = user ? copy : built;
	c.library_dir = user ? open_copy().library_dir : VESK_LIBRARY_DIR;
	c.user = user;
	c.argv = {name};
	c.argv.insert(c.argv.end(), args.begin(), args.end());
	c.cwd = cwd;
	for (const char *variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
		if (const char *value = std::getenv(variable))
			c.env.push_back(std::string(variable) + '=' + value);
	return c;
}

} // namespace

Command inspect_command(const std::vector<std::string> &args, const std::string &cwd,
			const std::optional<User> &user)
{
	// open_copy() is called just when a user is given, so ordinary runs do not pay for the
	// copying.
	return program_command("vesk_inspect", VESK_INSPECT_PATH, user ? open_copy().inspect : "",
			       args, cwd, user);
}

Command tree_command(const std::vector<std::string> &args, const std::string &cwd,
		     const std::optional<User> &user)
{
	return program_command("vesk_upgrade_tree", VESK_UPGRADE_TREE_PATH,
			       user ? open_copy().tree : "", args, cwd, user);
}

std::string upgrade_report(const std::string &file, const std::string &text)
{
	return "vesk_upgrade: VESK->upgrade: " + file + ": " + text + "\n";
}

std::string upgrade_report(const std::string &file, int error)
{
	return upgrade_report(file, std::strerror(error));
}

std::string upgrade_report(const std::string &file, const std::string &text,
			   const std::string &detail)
{
	return upgrade_report(file, text + " (" + detail + ")");
}

std::string terminal_problems(const std::string &text)
{
	const auto b = [&](std::size_t i) {
		return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
	};
	for (std::size_t i = 0; i < text.size();) {
		const unsigned c = b(i);
		const auto at = [&](const char *what) {
			char hex[8];
			std::snprintf(hex, sizeof hex, "0x%02x", c);
			return std::string(what) + " " + hex + " at byte " + std::to_string(i) + " of " +
			       text;
		};
		if (c < 0x80) {
			if ((c < 0x20 && c != '\n') || c == 0x7f)
				return at("control character");
			i++;
			continue;
		}
		const std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
		std::uint32_t point = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
		for (std::size_t k = 1; k < n; k++) {
			if ((b(i + k) & 0xc0) != 0x80)
				return at("byte that is no part of a character");
			point = point << 6 | (b(i + k) & 0x3f);
		}
		const std::uint32_t least = n == 4 ? 0x10000 : n == 3 ? 0x800 : 0x80;
		if (n == 0 || point < least || point > 0x10ffff || (point >= 0xd800 && point < 0xe000))
			return at("byte that is no part of a character");
		if (point <= 0x9f)
			return at("C1 control");
		i += n;
	}
	return "";
}

std::string quoted_for_regex(const std::string &text)
{
	std::string quoted;
	for (char c : text) {
		if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
			quoted += '\\';
		quoted += c;
	}
	return quoted;
}

std::string temporary_pattern(const std::string &name)
{
	// For "a.vesk" this gives \.a\.vesk\.vesk-upgrade\.[A-Za-z0-9]{6}, where the name's own dot
	// matches a dot alone.
	return "\\." + quoted_for_regex(name) + "\\.vesk-upgrade\\.[A-Za-z0-9]{6}";
}

bool report_matches(const std::string &err, const std::string &file, const std::string &text,
		    const std::string &detail)
{
	// upgrade_report ends its line with a newline, so head is the wanted prefix up to "(" plus one
	// character, dropped below. With a head of 41 characters and an err of 45, the detail starts
	// at 40 and is 45 - 41 - 1 = 3 long, without the closing ")\n". The two checks before substr
	// guarantee that this length is not negative.
	const std::string head = upgrade_report(file, text + " (");
	return err.starts_with(head.substr(0, head.size() - 1)) && err.ends_with(")\n") &&
	       std::regex_match(err.substr(head.size() - 1, err.size() - head.size() - 1),
				std::regex(detail));
}

std::string cannot_run_as(const User &user)
{
	if (::geteuid() != 0)
		return "running the tool as another user needs root";
	ToolRun probe{{"-V"}};
	probe.user = user;
	std::string why = "the built tool does not run as uid " + std::to_string(user.uid) + ": ";
	// Copying the programs and starting the child both throw kinds of std::system_error, so either
	// failure becomes a reason instead of ending the test.
	try {
		Result r = run_tool(probe);
		if (r.exit_code == 0 && r.out == VESK_VERSION_STRING "\n")
			return "";
		return why + describe(r);
	} catch (const std::system_error &e) {
		return why + e.what();
	}
}

std::vector<PlantCase> plant_cases(const User &owner)
{
	return {
		{"the owner, another user planting", owner, USER_B},
		{"root, another user planting", std::nullopt, USER_B},
		{"the owner, root planting", owner, 0},
	};
}

std::vector<Planted> plant_beside_db(const std::string &top, const Bytes &bytes,
				     const User &owner, uid_t planter)
{
	const std::string shop = top + "/shop";
	if (::chmod(top.c_str(), 0755) != 0 || ::mkdir(shop.c_str(), 0755) != 0 ||
	    ::chmod(shop.c_str(), 01777) != 0)
		throw std::system_error(errno, std::generic_category(), "making " + shop);
	write_file(shop + "/db", bytes);
	if (::chmod((shop + "/db").c_str(), 0644) != 0 ||
	    ::chown((shop + "/db").c_str(), owner.uid, owner.gid) != 0)
		throw std::system_error(errno, std::generic_category(), "giving " + shop + "/db");
	const passwd *pw = ::getpwuid(planter);
	const std::string whose = "uid " + std::to_string(planter) +
				  (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : "");
	const std::string json_owner = "{\"uid\": " + std::to_string(planter) +
				       (pw != nullptr ? std::string(", \"user\": \"") + pw->pw_name + "\"" : "") +
				       "}";
	// A regular file of zeros, which told would be an incomplete new file.
	const struct {
		const char *name;
		Plant kind;
		const char *size;
	} plants[] = {
		{".db.vesk-changed.Plant3", Plant::fifo, "0"},
		{".db.vesk-check.Plant2", Plant::symlink, "2"},
		{".db.vesk-upgrade.Plant1", Plant::regular, "8192"},
	};
	std::vector<Planted> planted;
	for (const auto &p : plants) {
		plant(shop + "/" + p.name, p.kind, planter, planter);
		planted.push_back({p.name,
				   "file of another user, " + whose + ", " + p.size +
					   " bytes; not read, left alone",
				   std::string("{\"name\": \"") + p.name + "\", \"size\": " + p.size +
					   ", \"kind\": \"unknown\", \"owner\": " + json_owner + "}"});
	}
	return planted;
}

} // namespace support
