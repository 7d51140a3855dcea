// The 16 bytes of .vesk-env on their own: a record is exactly 16 bytes,
// whatever the bytes past its end, and each of its bits has one meaning.
#include <gtest/gtest.h>

#include <cstdint>

#include "format/env_record.h"
#include "vesk.h"

namespace {

TEST(EnvRecord, WrittenReadsBackAsInUseByNobody)
{
	std::uint8_t bytes[vesk::ENV_RECORD_SIZE];
	vesk::write_env_record(bytes);
	bool failed = true;
	EXPECT_EQ(vesk::read_env_record(bytes, failed), 0);
	EXPECT_FALSE(failed);
}

// Cut short or run on, with the bytes of a sound record where a reader
// would look.
TEST(EnvRecord, OfAnyOtherLengthIsCorrupt)
{
	std::uint8_t bytes[vesk::ENV_RECORD_SIZE + 1] = {};
	vesk::write_env_record(
		std::span<std::uint8_t, vesk::ENV_RECORD_SIZE>(bytes, vesk::ENV_RECORD_SIZE));
	for (std::size_t len : {std::size_t(0), std::size_t(4), std::size_t(12),
				vesk::ENV_RECORD_SIZE - 1, vesk::ENV_RECORD_SIZE + 1}) {
		bool failed = false;
		EXPECT_EQ(vesk::read_env_record({bytes, len}, failed), VESK_CORRUPT) << len << " bytes";
	}
}

// Every bit of the 16 counts: "VENV", version 1, flags with the failed
// bit alone, and a zero word.  Flipping any one is a corrupt record, but
// for the failed bit, which reads back as in use by a failed process.
TEST(EnvRecord, AnyOtherBitIsCorrupt)
{
	for (std::size_t byte = 0; byte < vesk::ENV_RECORD_SIZE; byte++)
		for (int bit = 0; bit < 8; bit++) {
			std::uint8_t bytes[vesk::ENV_RECORD_SIZE];
			vesk::write_env_record(bytes);
			bytes[byte] ^= std::uint8_t(1u << bit);
			bool failed = false;
			const int code = vesk::read_env_record(bytes, failed);
			if (byte == 8 && bit == 0) {
				EXPECT_EQ(code, 0);
				EXPECT_TRUE(failed);
			} else {
				EXPECT_EQ(code, VESK_CORRUPT) << "byte " << byte << ", bit " << bit;
			}
		}
}

} // namespace
