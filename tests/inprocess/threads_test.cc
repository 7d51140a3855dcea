// Threads on one environment, each with a database handle of its own,
// upgrading different files of one directory at once: the environment's
// buffers go to one upgrade at a time, so that every file ends with its
// own records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

TEST(Threads, OnOneEnvironmentUpgradeDifferentFilesAtOnce)
{
	constexpr int threads = 2, files = 8;
	support::Scratch dir;
	// Each a little more than the buffer holds, with sorted duplicates, so
	// that every buffer of an upgrade is in use.
	std::vector<std::vector<fixture::Record>> recs;
	for (int i = 0; i < threads * files; i++) {
		recs.push_back(fixture::records(std::size_t(22000 + 100 * i), 3, 40, std::uint32_t(i + 1)));
		support::write_db(dir.file("db" + std::to_string(i)), fixture::make(1, 4096, recs.back()));
	}
	support::Session s(dir.path());
	std::atomic<int> ready = 0;
	std::vector<int> codes(recs.size(), -1);
	std::vector<std::thread> running;
	for (int t = 0; t < threads; t++) {
		running.emplace_back([&, t] {
			vesk_db *db = nullptr;
			if (vesk_create(&db, s.env(), 0) != 0)
				return;
			// As close to the same moment as threads come.
			ready++;
			while (ready < threads)
				std::this_thread::yield();
			for (int i = t; i < threads * files; i += threads)
				codes[i] = vesk_db_upgrade(db, ("db" + std::to_string(i)).c_str(),
							   VESK_UPGRADE_SORTED_DUPS);
			vesk_db_close(db, 0);
		});
	}
	for (auto &thread : running)
		thread.join();
	for (std::size_t i = 0; i < recs.size(); i++) {
		EXPECT_EQ(codes[i], 0) << "db" << i << ": " << vesk_strerror(codes[i]);
		EXPECT_EQ(support::check_upgraded(dir.file("db" + std::to_string(i)), recs[i],
						  fixture::FLAG_DUPS_SORTED),
			  "")
			<< "db" << i;
	}
	EXPECT_EQ(dir.entries().size(), recs.size());
}

} // namespace
