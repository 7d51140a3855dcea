#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "api/boundary.h"
#include "api/handles.h"
#include "check.h"
#include "context.h"
#include "leftovers.h"
#include "upgrade.h"

namespace {

constexpr std::uint32_t UPGRADE_FLAGS = VESK_UPGRADE_SORTED_DUPS | VESK_UPGRADE_DROP_HIDDEN;
constexpr std::uint32_t CHECK_FLAGS = UPGRADE_FLAGS | VESK_CHECK_PAGES | VESK_CHECK_UPGRADE;

// file as the caller gave it, taken against the home; "" where it names
// nothing (joined to the home, an empty name would name the home).
std::string path_of(const vesk_db *db, const char *file)
{
	// With home "data", "a.db" becomes "data/a.db", while "/tmp/a.db" stays as it is.
	if (*file == '\0')
		return "";
	// untested: the other ways gcov counts here are an exception's clean-up
	return file[0] == '/' ? std::string(file) : db->env->home + "/" + file;
}

// One name in the directory dirfd, which must not lead out of it: a path
// would be walked again from dirfd, which is what the caller holds dirfd
// against.
int name_in(int dirfd, const char *name, vesk::Name &out)
{
	if (name == nullptr || std::strchr(name, '/') != nullptr)
		return EINVAL;
	if (*name == '\0')
		return ENOENT;
	out = vesk::Name(dirfd, name);
	return 0;
}

int name_of(const vesk_db *db, const char *file, vesk::Name &out)
{
	if (file == nullptr)
		return EINVAL;
	out = path_of(db, file);
	return out.path.empty() ? ENOENT : 0;
}

vesk::Context context_of(vesk_db *db)
{
	return {db->env->locking, &db->env->buffers, &db->buffers,
		{db->progress, db->progress_arg, &db->interrupted}, &db->env->names};
}

int upgrade(vesk_db *db, const vesk::Name &name, std::uint32_t flags, std::string &detail)
{
	vesk::Context ctx = context_of(db);
	const int code = vesk::upgrade_file(name, flags, ctx, db->outcome, detail);
	db->upgraded = code == 0;
	return code;
}

int check(vesk_db *db, const vesk::Name &name, std::uint32_t flags, vesk_file_info *info,
	  std::string &detail)
{
	vesk::Context ctx = context_of(db);
	return vesk::check_file(name, flags, ctx, info, detail);
}

// Every upgrade and check ends so: a stop that came too late for the call
// is not left for the next one.
int ended(vesk_db *db, int code)
{
	db->interrupted = false;
	return code;
}

int leftovers(vesk_db *db, const vesk::Name &name, int (*fn)(void *, const vesk_leftover *),
	      void *arg, std::string &detail)
{
	return vesk::leftovers_of(name, &db->env->buffers, &db->buffers, &db->env->names,
				  [&](const vesk::Leftover &left) {
		const vesk_leftover l = {left.name.c_str(), left.size, left.kind};
		return fn(arg, &l);
	}, detail);
}

} // namespace

extern "C" {

int vesk_create(vesk_db **dbp, vesk_env *env, uint32_t flags)
{
	// Past this test *dbp is cleared before anything else can fail, so the caller finds null after
	// an error, not a stale pointer.
	if (dbp == nullptr)
		return EINVAL;
	*dbp = nullptr;
	if (env == nullptr || !env->opened || flags != 0)
		return EINVAL;
	*dbp = new (std::nothrow) vesk_db;
	if (*dbp == nullptr)
		return ENOMEM;
	(*dbp)->env = env;
	return 0;
}

void vesk_db_set_error_stream(vesk_db *db, FILE *stream)
{
	if (db != nullptr)
		db->reporter.set_stream(stream);
}

void vesk_db_set_error_prefix(vesk_db *db, const char *prefix)
{
	if (db != nullptr)
		db->reporter.set_prefix(prefix);
}

int vesk_db_upgrade(vesk_db *db, const char *file, uint32_t flags)
{
	if (db == nullptr)
		return EINVAL;
	db->upgraded = false;
	return ended(db, vesk::noted(db->reporter, [&](std::string &detail) {
		vesk::Name name("");
		const int code = (flags & ~UPGRADE_FLAGS) != 0 ? EINVAL : name_of(db, file, name);
		return code != 0 ? code : upgrade(db, name, flags, detail);
	}));
}

int vesk_db_upgrade_at(vesk_db *db, int dirfd, const char *file, uint32_t flags)
{
	if (db == nullptr)
		return EINVAL;
	db->upgraded = false;
	return ended(db, vesk::noted(db->reporter, [&](std::string &detail) {
		vesk::Name name("");
		const int code = (flags & ~UPGRADE_FLAGS) != 0 ? EINVAL : name_in(dirfd, file, name);
		return code != 0 ? code : upgrade(db, name, flags, detail);
	}));
}

int vesk_db_upgrade_outcome(const vesk_db *db, int *from, vesk_file_info *info)
{
	if (db == nullptr || !db->upgraded)
		return EINVAL;
	if (from != nullptr)
		*from = static_cast<int>(db->outcome.found.version);
	if (info != nullptr)
		*info = vesk::file_info(db->outcome.left);
	return 0;
}

int vesk_db_check(vesk_db *db, const char *file, uint32_t flags, vesk_file_info *info)
{
	if (db == nullptr)
		return EINVAL;
	return ended(db, vesk::noted(db->reporter, [&](std::string &detail) {
		vesk::Name name("");
		const int code = (flags & ~CHECK_FLAGS) != 0 ? EINVAL : name_of(db, file, name);
		return code != 0 ? code : check(db, name, flags, info, detail);
	}));
}

int vesk_db_check_at(vesk_db *db, int dirfd, const char *file, uint32_t flags,
		     vesk_file_info *info)
{
	if (db == nullptr)
		return EINVAL;
	return ended(db, vesk::noted(db->reporter, [&](std::string &detail) {
		vesk::Name name("");
		const int code = (flags & ~CHECK_FLAGS) != 0 ? EINVAL : name_in(dirfd, file, name);
		return code != 0 ? code : check(db, name, flags, info, detail);
	}));
}

int vesk_db_interrupt(vesk_db *db)
{
	if (db == nullptr)
		return EINVAL;
	// A lock-free store, all a signal handler may make.
	db->interrupted = true;
	return 0;
}

const char *vesk_db_detail(const vesk_db *db)
{
	return db != nullptr ? db->reporter.detail() : nullptr;
}

void vesk_db_set_progress(vesk_db *db, vesk_progress_fn *fn, void *arg)
{
	if (db == nullptr)
		return;
	db->progress = fn;
	db->progress_arg = arg;
}

int vesk_db_leftovers(vesk_db *db, const char *file,
		      int (*fn)(void *arg, const vesk_leftover *left), void *arg)
{
	if (db == nullptr)
		return EINVAL;
	return vesk::noted(db->reporter, [&](std::string &detail) {
		vesk::Name name("");
		const int code = fn == nullptr ? EINVAL : name_of(db, file, name);
		return code != 0 ? code : leftovers(db, name, fn, arg, detail);
	});
}

int vesk_db_leftovers_at(vesk_db *db, int dirfd, const char *file,
			 int (*fn)(void *arg, const vesk_leftover *left), void *arg)
{
	if (db == nullptr)
		return EINVAL;
	return vesk::noted(db->reporter, [&](std::string &detail) {
		vesk::Name name("");
		const int code = fn == nullptr ? EINVAL : name_in(dirfd, file, name);
		return code != 0 ? code : leftovers(db, name, fn, arg, detail);
	});
}

void vesk_db_report_error(vesk_db *db, int code, const char *fmt, ...)
{
	if (db == nullptr)
		return;
	std::va_list args;
	va_start(args, fmt);
	db->reporter.report(code, fmt, args);
	va_end(args);
}

// The handle is freed even where the flags earn EINVAL, so it must not be closed a second time.
int vesk_db_close(vesk_db *db, uint32_t flags)
{
	if (db == nullptr)
		return EINVAL;
	// untested: delete's own test of a null pointer: db is not null here
	delete db;
	return flags != 0 ? EINVAL : 0;
}

} // extern "C"
