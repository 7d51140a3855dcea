/*
 * Keeps one unsynchronised pointer to the Io in force, filled with the default when first needed.
 */
#include "io.h"

namespace vesk {

static Io *current;

Io &io()
{
	if (current == nullptr)
		current = &default_io();
	return *current;
}

Io *set_io(Io *replacement)
{
	Io *previous = &io();
	current = replacement != nullptr ? replacement : &default_io();
	return previous;
}

} // namespace vesk
