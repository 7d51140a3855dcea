// A GlusterFS volume of one brick, mounted twice, as two hosts mount shared
// storage: a() is one host's view of it, b() the other's.  Its glusterd is
// the test's own (a working directory of its own, listening on a loopback
// address no other test process has), and whatever happens it is all taken
// down with the object: both mounts, the volume, the brick, and every
// process it started.  Needs root; where the machine refuses,
// unavailable() says why and the test skips.
#ifndef SUPPORT_GLUSTER_H
#define SUPPORT_GLUSTER_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"

namespace support {

class Gluster {
public:
	// a_acl: A mounts it with POSIX ACLs, as B always does.
	explicit Gluster(bool a_acl = true);
	~Gluster();
	Gluster(const Gluster &) = delete;
	Gluster &operator=(const Gluster &) = delete;

	// Empty when the volume is mounted twice, otherwise why not.
	const std::string &unavailable() const { return why_; }
	const std::string &a() const { return a_; }
	const std::string &b() const { return b_; }
	// Where the files really are, on the server.
	const std::string &brick() const { return brick_; }

	// How long one client may go on showing a file as it was before the
	// other changed it: the kernel's attribute and entry caches and the
	// volume's metadata cache keep what they saw a second each.
	static constexpr std::chrono::milliseconds STALE{2500};

private:
	// "" where the gluster command succeeded, else why not.
	std::string cli(std::vector<std::string> args);
	std::string start_glusterd();
	std::string make_volume();
	std::string mount_client(const std::string &target, bool acl,
				 std::unique_ptr<Process> &client);
	void unmount(const std::string &target, std::unique_ptr<Process> &client);
	// The last error lines of a log of scratch's, for a reason.
	std::string log_tail(const std::string &log) const;

	Scratch scratch_;
	std::string address_, volume_, run_, brick_, a_, b_, why_;
	std::unique_ptr<Process> glusterd_, client_a_, client_b_;
	bool created_ = false;
};

} // namespace support

#endif
