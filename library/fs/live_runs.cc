#include "fs/live_runs.h"

#include <mutex>
#include <set>
#include <utility>

namespace vesk {
namespace {

struct Record {
	std::mutex mutex;
	std::multiset<std::pair<dev_t, ino_t>> files;
	std::multiset<OwnName::Key> names;
};

Record &record()
{
	static Record r;
	return r;
}

template <class Set, class Value> void erase_one(Set &set, const Value &value)
{
	if (auto it = set.find(value); it != set.end())
		set.erase(it);
}

} // namespace

HeldFile &HeldFile::operator=(HeldFile &&other) noexcept
{
	if (this != &other) {
		drop();
		held_ = other.held_;
		dev_ = other.dev_;
		ino_ = other.ino_;
		other.held_ = false;
	}
	return *this;
}

void HeldFile::hold(const struct stat &st)
{
	drop();
	Record &r = record();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.files.insert({st.st_dev, st.st_ino});
	held_ = true;
	dev_ = st.st_dev;
	ino_ = st.st_ino;
}

void HeldFile::drop() noexcept
{
	if (!held_)
		return;
	Record &r = record();
	std::lock_guard<std::mutex> lock(r.mutex);
	erase_one(r.files, std::pair{dev_, ino_});
	held_ = false;
}

void OwnName::hold(const struct stat &dir, const std::string &name, const struct stat &st)
{
	Key key{dir.st_dev, dir.st_ino, name, st.st_dev, st.st_ino};
	keys_.reserve(keys_.size() + 1);
	Record &r = record();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.names.insert(key);
	keys_.push_back(std::move(key));
}

void OwnName::drop() noexcept
{
	if (keys_.empty())
		return;
	Record &r = record();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (const Key &key : keys_)
		erase_one(r.names, key);
	keys_.clear();
}

bool held_here(const struct stat &st)
{
	Record &r = record();
	std::lock_guard<std::mutex> lock(r.mutex);
	return r.files.count({st.st_dev, st.st_ino}) != 0;
}

bool own_name(const struct stat &dir, const std::string &name, const struct stat &st)
{
	const OwnName::Key key{dir.st_dev, dir.st_ino, name, st.st_dev, st.st_ino};
	Record &r = record();
	std::lock_guard<std::mutex> lock(r.mutex);
	return r.names.count(key) != 0;
}

} // namespace vesk
