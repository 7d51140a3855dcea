#include "fs/mount_ways.h"

#include <map>
#include <mutex>
#include <utility>

namespace vesk {
namespace {

struct Table {
	std::mutex mutex;
	std::map<std::pair<MountKey, Way>, bool> ways;
	std::map<MountKey, unsigned long long> values;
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

bool known_value(const MountKey &mount, unsigned long long &value)
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	const auto it = t.values.find(mount);
	if (it == t.values.end())
		return false;
	value = it->second;
	return true;
}

void learned_value(const MountKey &mount, unsigned long long value)
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	t.values[mount] = value;
}

void forget_value(const MountKey &mount)
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	t.values.erase(mount);
}

void forget_mount_ways()
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	t.ways.clear();
	t.values.clear();
}

} // namespace vesk
