/*
 * Returns the version string and fills in whichever number pointers are not null.
 */
#include "api/boundary.h"

extern "C" const char *vesk_version(int *major, int *minor, int *patch)
{
	if (major != nullptr)
		*major = VESK_VERSION_MAJOR;
	if (minor != nullptr)
		*minor = VESK_VERSION_MINOR;
	if (patch != nullptr)
		*patch = VESK_VERSION_PATCH;
	return VESK_VERSION_STRING;
}
