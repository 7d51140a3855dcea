// The texts of the library's own codes, for vesk_strerror() and for the
// tests' stand-in of the library, which must say the same.
#ifndef VESK_API_ERROR_TEXT_H
#define VESK_API_ERROR_TEXT_H

#include "vesk.h"

namespace vesk {

// The text of 0 or of a library code; null for any other code.
inline const char *library_text(int code)
{
	switch (code) {
	case 0:
		return "success";
#define VESK_TEXT(name, text) \
	case name:            \
		return text;
		VESK_ERROR_CODES(VESK_TEXT)
#undef VESK_TEXT
	}
	return nullptr;
}

} // namespace vesk

#endif
