#include "gluster.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace support {

namespace {

constexpr long FUSE_MAGIC = 0x65735546;

bool fuse_mounted(const std::string &path)
{
	struct statfs fs;
	return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_MAGIC;
}

// A loopback address of this process's alone, told by its pid: glusterd
// hands the bricks it starts its host and no port, so each test's glusterd
// takes the usual port on an address of its own.
std::string own_address()
{
	const unsigned pid = unsigned(::getpid());
	return "127." + std::to_string((pid >> 14) & 255) + "." + std::to_string((pid >> 6) & 255) +
	       "." + std::to_string(1 + (pid & 63));
}

std::vector<std::string> cmdline_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
	std::vector<std::string> args;
	for (std::string arg; std::getline(in, arg, '\0');)
		args.push_back(arg);
	return args;
}

// The value after option in args, "" where it is not there.
std::string option_of(const std::vector<std::string> &args, const std::string &option)
{
	for (std::size_t i = 0; i + 1 < args.size(); i++)
		if (args[i] == option)
			return args[i + 1];
	return "";
}

bool alive(pid_t pid)
{
	return pid > 0 && ::kill(pid, 0) == 0;
}

// Ends a process the test started but does not parent (a brick, which
// glusterd starts as a daemon): asked first, then killed.
void end(pid_t pid)
{
	if (!alive(pid))
		return;
	::kill(pid, SIGTERM);
	if (!wait_until([&] { return !alive(pid); }, std::chrono::seconds(5))) {
		::kill(pid, SIGKILL);
		wait_until([&] { return !alive(pid); }, std::chrono::seconds(5));
	}
}

// And one it parents: reaped by its Process.
void end(std::unique_ptr<Process> &p)
{
	if (!p)
		return;
	if (p->state() != 'Z') {
		::kill(p->pid(), SIGTERM);
		wait_until([&] { return p->state() == 'Z'; }, std::chrono::seconds(5));
	}
	p.reset();
}

} // namespace

Gluster::Gluster(bool a_acl) : scratch_("vesk-gluster")
{
	if (::geteuid() != 0) {
		why_ = "GlusterFS needs root to serve and mount a volume";
		return;
	}
	for (const char *program : {"glusterd", "gluster", "glusterfs", "glusterfsd"})
		if (system_program(program).empty()) {
			why_ = std::string(program) +
			       " is not installed (glusterfs-server, glusterfs-client)";
			return;
		}
	address_ = own_address();
	volume_ = "vesk_test_" + std::to_string(::getpid());
	run_ = scratch_.file("run");
	brick_ = scratch_.file("brick");
	a_ = scratch_.file("a");
	b_ = scratch_.file("b");
	for (const std::string &dir :
	     {scratch_.file("work"), run_, brick_, a_, b_, scratch_.file("log")})
		if (::mkdir(dir.c_str(), 0755) != 0)
			throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
	// A throw from here on would leave the volume to nobody: what was
	// started is taken down by the destructor.
	try {
		why_ = start_glusterd();
		if (why_.empty())
			why_ = make_volume();
		if (why_.empty())
			why_ = mount_client(a_, a_acl, client_a_);
		if (why_.empty())
			why_ = mount_client(b_, true, client_b_);
	} catch (const std::system_error &e) {
		why_ = e.what();
	}
	if (!why_.empty())
		why_ = "no GlusterFS volume here: " + why_;
}

std::string Gluster::cli(std::vector<std::string> args)
{
	args.insert(args.begin(), {"--mode=script", "--glusterd-sock=" + run_ + "/glusterd.socket",
				   "--log-file=" + scratch_.file("log/cli.log")});
	return run_system("gluster", args);
}

std::string Gluster::log_tail(const std::string &log) const
{
	std::ifstream in(scratch_.file("log/" + log));
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		if (line.find("] E [") != std::string::npos)
			lines.push_back(line);
	std::string tail;
	// The cause comes a few lines before the last, which give up.
	for (std::size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); i++)
		tail += "\n" + lines[i];
	return tail;
}

std::string Gluster::start_glusterd()
{
	// Its state, its sockets and its log in the scratch directory, not the
	// machine's; on loopback only, as are the bricks, which take its
	// address.
	const std::string volfile = scratch_.file("glusterd.vol");
	std::ofstream(volfile) << "volume management\n"
			       << "    type mgmt/glusterd\n"
			       << "    option working-directory " << scratch_.file("work") << "\n"
			       << "    option run-directory " << run_ << "\n"
			       << "    option glusterd-sockfile " << run_ << "/glusterd.socket\n"
			       << "    option transport-type socket\n"
			       << "    option transport.socket.bind-address " << address_ << "\n"
			       << "    option ping-timeout 0\n"
			       << "    option event-threads 1\n"
			       << "end-volume\n";
	Command c;
	c.program = system_program("glusterd");
	c.argv = {"glusterd", "--no-daemon", "--volfile=" + volfile,
		  "--log-file=" + scratch_.file("log/glusterd.log")};
	glusterd_ = std::make_unique<Process>(c);
	std::string why;
	if (!wait_until([&] {
		    if (glusterd_->state() == 'Z')
			    return true;
		    why = cli({"volume", "list"});
		    return why.empty();
	    }, std::chrono::seconds(20)) ||
	    glusterd_->state() == 'Z')
		return "glusterd on " + address_ + " did not start: " + why +
		       log_tail("glusterd.log");
	return "";
}

std::string Gluster::make_volume()
{
	// force: the brick is a plain directory on the machine's own disk.
	if (std::string why = cli({"volume", "create", volume_, address_ + ":" + brick_, "force"});
	    !why.empty())
		return why + log_tail("glusterd.log");
	created_ = true;
	if (std::string why = cli({"volume", "start", volume_}); !why.empty())
		return why + log_tail("glusterd.log");
	return "";
}

std::string Gluster::mount_client(const std::string &target, bool acl,
				  std::unique_ptr<Process> &client)
{
	const std::string log =
		"client-" + std::filesystem::path(target).filename().string() + ".log";
	Command c;
	c.program = system_program("glusterfs");
	c.argv = {"glusterfs", "--no-daemon", "--volfile-server=" + address_,
		  "--volfile-id=" + volume_, "--log-file=" + scratch_.file("log/" + log), target};
	if (acl)
		c.argv.insert(c.argv.begin() + 1, "--acl");
	client = std::make_unique<Process>(c);
	if (!wait_until([&] { return client->state() == 'Z' || fuse_mounted(target); },
			std::chrono::seconds(20)) ||
	    !fuse_mounted(target))
		return "the client did not mount " + volume_ + " at " + target + log_tail(log);
	return "";
}

void Gluster::unmount(const std::string &target, std::unique_ptr<Process> &client)
{
	if (fuse_mounted(target) && ::umount2(target.c_str(), 0) != 0)
		::umount2(target.c_str(), MNT_DETACH);
	end(client);
}

Gluster::~Gluster()
{
	unmount(b_, client_b_);
	unmount(a_, client_a_);
	if (created_) {
		// The brick's pid, socket and log are known to its command line
		// alone, and the socket and log lie in the machine's directories.
		pid_t brick = -1;
		std::error_code ec;
		const std::string pids = run_ + "/vols/" + volume_;
		for (const auto &e : std::filesystem::directory_iterator(pids, ec))
			if (e.path().extension() == ".pid")
				std::ifstream(e.path()) >> brick;
		const auto args = alive(brick) ? cmdline_of(brick) : std::vector<std::string>{};
		cli({"volume", "stop", volume_, "force"});
		cli({"volume", "delete", volume_});
		// Still the brick, not a process that took its pid since.
		if (!args.empty() && cmdline_of(brick) == args)
			end(brick);
		for (const char *option : {"-S", "-l"})
			if (const std::string path = option_of(args, option);
			    path.ends_with(".socket") || path.ends_with(".log"))
				::unlink(path.c_str());
	}
	end(glusterd_);
}

} // namespace support
