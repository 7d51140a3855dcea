// The full read-only check of a database file, data pages included, with no
// lock taken and nothing written.
#ifndef VESK_VERIFY_H
#define VESK_VERIFY_H

#include <string>

#include "format.h"

namespace vesk {

// Fills meta when every page of the file at path is as its format says.
int verify_file(const std::string &path, Meta &meta);

} // namespace vesk

#endif
