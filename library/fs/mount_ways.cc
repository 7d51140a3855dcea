#include "fs/mount_ways.h"

#include <map>
#include <mutex>
#include <utility>

namespace vesk {
namespace {

struct Table {
	std::mutex mutex;
	std::map<std::pair<MountKey, Way>, bool> ways;
};

Table &table()
{
	static Table t;
	return t;
}

} // namespace

Learned known(const MountKey &mount, Way way)
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	if (auto it = t.ways.find({mount, way}); it != t.ways.end())
		return it->second ? Learned::works : Learned::fails;
	return Learned::not_yet;
}

void learned(const MountKey &mount, Way way, bool works)
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	t.ways[{mount, way}] = works;
}

void forget_mount_ways()
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	t.ways.clear();
}

} // namespace vesk
