/*
 * vesk.h: the C interface of the vesk database library, release 3.3.11.
 *
 * Every function that can fail returns an int code: 0 for success, a
 * positive errno value for a system error, or one of the negative VESK_*
 * codes below.  vesk_strerror() gives the text of any code.  A NULL handle
 * is EINVAL (a void function ignores it); no function aborts the process.
 *
 * Threads: every function may be called from any thread.  A handle is used
 * by one thread at a time, and an environment is closed only once no
 * thread uses it or a database handle in it.  Apart from that, different
 * handles may be used at once, database handles of the same environment
 * included: an upgrade that finds the environment's buffer in use takes
 * one of its own, and two upgrades of one file exclude each other through
 * its lock.  vesk_env_set_panicstate() may be called at any time and holds
 * for the opens that begin after it.
 */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VESK_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VESK_PRINTF_LIKE(fmt, args)
#endif

/* This release.  A program built against it runs with any later 3.3 release
 * (libvesk-3.3.so keeps its interface); vesk(3) has the rule. */
#define VESK_VERSION_MAJOR 3
#define VESK_VERSION_MINOR 3
#define VESK_VERSION_PATCH 11
#define VESK_VERSION_STRING "vesk 3.3.11"

/* Flags of vesk_env_open(). */
#define VESK_CREATE        0x1u     /* create what is missing */
#define VESK_HOME_FROM_ENV 0x100u   /* a NULL home is taken from $VESK_HOME */
#define VESK_PAGE_BUFFER   0x2000u  /* set up the page buffer upgrades use */
#define VESK_ENV_JOIN      0x8000u  /* join the shared environment in home */
#define VESK_ENV_PRIVATE   0x20000u /* the environment lives in this process */

/* Flags of vesk_db_upgrade() and vesk_db_check(). */
#define VESK_UPGRADE_SORTED_DUPS 0x2u /* the file's duplicates are sorted */
#define VESK_UPGRADE_DROP_HIDDEN 0x4u /* what the file system hides may be lost */

/* Flags of vesk_db_check(). */
#define VESK_CHECK_PAGES   0x100u /* read and check every data page, whatever the format */
#define VESK_CHECK_UPGRADE 0x200u /* and all else the upgrade needs from this caller now */

/* The format vesk_db_upgrade() writes; vesk_file_info.format of a file that
 * needs no upgrade. */
#define VESK_CURRENT_FORMAT 3

/* vesk_file_info.dups: whether records with equal keys are in sorted order.
 * Not sorted is VESK_DUPS_NOT_SORTED: VESK_DUPS_UNSORTED is the error code. */
#define VESK_DUPS_UNKNOWN    0
#define VESK_DUPS_SORTED     1
#define VESK_DUPS_NOT_SORTED 2

/* The library's own error codes; positive codes are errno values. */
#define VESK_NOT_DATABASE  (-30901)
#define VESK_CORRUPT       (-30902)
#define VESK_NEWER_FORMAT  (-30903)
#define VESK_DUPS_UNSORTED (-30904)
#define VESK_LOCKED        (-30905)
#define VESK_ENV_FAILED    (-30906)
#define VESK_CHANGED       (-30907)

/* Each of them with the text vesk_strerror() gives it, as X(NAME, TEXT),
 * for a program that names or lists them. */
#define VESK_ERROR_CODES(X)                                                  \
	X(VESK_NOT_DATABASE, "not a vesk database file")                      \
	X(VESK_CORRUPT, "database file is corrupt")                           \
	X(VESK_NEWER_FORMAT, "database file was written by a newer library version") \
	X(VESK_DUPS_UNSORTED, "duplicate records are not in sorted order")    \
	X(VESK_LOCKED, "database file is in use by another process")          \
	X(VESK_ENV_FAILED, "environment was marked failed by a crashed process") \
	X(VESK_CHANGED, "database file changed during the upgrade")

/* vesk_leftover.kind: what an upgrade or a check that died left beside a
 * file (vesk_db_leftovers()).  The next upgrade of the file removes the
 * partial, new, old and probe kinds; a changed original holds a writer's
 * data found nowhere else and is never removed, nor is what cannot be
 * told.  A file of another user (neither the caller nor the file's owner)
 * is not read: unknown, and left alone. */
#define VESK_LEFTOVER_UNKNOWN 0 /* cannot be told, or another user's: kept */
#define VESK_LEFTOVER_PARTIAL 1 /* an incomplete new file */
#define VESK_LEFTOVER_NEW     2 /* a complete new file not yet swapped in */
#define VESK_LEFTOVER_OLD     3 /* the original swapped out, not yet removed */
#define VESK_LEFTOVER_CHANGED 4 /* a changed original an exchange back could not restore */
#define VESK_LEFTOVER_PROBE   5 /* a probe of vesk_db_check() */

typedef struct vesk_env vesk_env; /* opaque environment handle */
typedef struct vesk_db vesk_db;   /* opaque database handle */

/*
 * Stores the library's version in each non-NULL pointer and returns the
 * version text "vesk 3.3.11", which stays valid for the life of the process.
 */
const char *vesk_version(int *major, int *minor, int *patch);

/* Returns the text of code; never NULL.  The text stays valid until the
 * next call from the same thread. */
const char *vesk_strerror(int code);

/* Turns the process-wide check for environments marked failed off (0) or on
 * (nonzero).  Returns 0. */
int vesk_env_set_panicstate(int on);

/* Creates an environment handle in *envp; flags must be 0.  On failure
 * returns the code and leaves no handle. */
int vesk_env_create(vesk_env **envp, uint32_t flags);

/* Sends later reports of env to stream (standard error until set). */
void vesk_env_set_error_stream(vesk_env *env, FILE *stream);

/* Makes prefix the first field of env's reports; the pointer is kept, not
 * copied, so the text must outlive the handle.  NULL removes the prefix. */
void vesk_env_set_error_prefix(vesk_env *env, const char *prefix);

/* Turns file locking off (0) or on for upgrades through env.  Allowed only
 * before vesk_env_open(); EINVAL after. */
int vesk_env_set_mutexlocks(vesk_env *env, int on);

/* Opens env in the directory home with the VESK_* open flags; mode gives
 * the permission bits of a created environment file (0660 when 0).  A failed
 * open leaves env as it was, so it may be opened again. */
int vesk_env_open(vesk_env *env, const char *home, uint32_t flags, int mode);

/* Writes one line "PREFIX: MESSAGE: TEXT\n" to env's error stream, where
 * MESSAGE is fmt formatted with the arguments and TEXT vesk_strerror(code);
 * "PREFIX: MESSAGE: TEXT (DETAIL)\n" where code is what the handle's last
 * call that could fail gave, and DETAIL says what it was doing, on what.
 * Control characters in MESSAGE and DETAIL are written as backslash
 * escapes (\n, \t, \033), and a backslash as \\, so that no text can forge
 * a line; C1 controls (U+0080..U+009F) and bytes that are no part of a
 * UTF-8 character in octal a byte at a time (U+009B as \302\233), so
 * that none drives a terminal. */
void vesk_env_report_error(vesk_env *env, int code, const char *fmt, ...)
    VESK_PRINTF_LIKE(3, 4);

/* What the handle's last call that could fail was doing when it failed,
 * and on what, as plain text (nothing escaped); NULL where that call
 * succeeded or says nothing.  Valid until the next call on the handle. */
const char *vesk_env_detail(const vesk_env *env);

/* Closes and frees env; flags must be 0 (EINVAL otherwise).  The handle is
 * gone whatever the result. */
int vesk_env_close(vesk_env *env, uint32_t flags);

/* Creates a database handle in *dbp inside the opened env; flags must be 0.
 * On failure returns the code and leaves no handle. */
int vesk_create(vesk_db **dbp, vesk_env *env, uint32_t flags);

/* As the environment's functions of the same names, for db's reports. */
void vesk_db_set_error_stream(vesk_db *db, FILE *stream);
void vesk_db_set_error_prefix(vesk_db *db, const char *prefix);

/* Brings the database file to the current format in place, never losing it:
 * on failure the file is as it was.  A relative name is taken against the
 * environment's home.  flags may hold only VESK_UPGRADE_SORTED_DUPS and
 * VESK_UPGRADE_DROP_HIDDEN: a file system that hides the extended
 * attributes, ACL and flags a file may carry (sshfs) is refused without it,
 * and with it the new file gets only the owner, group and mode it shows. */
int vesk_db_upgrade(vesk_db *db, const char *file, uint32_t flags);

/* As vesk_env_report_error(), through db. */
void vesk_db_report_error(vesk_db *db, int code, const char *fmt, ...)
    VESK_PRINTF_LIKE(3, 4);

/* What a database file's meta page says, as vesk_db_check() reads it. */
typedef struct vesk_file_info {
	int format;         /* 1, 2 or 3 */
	uint32_t page_size;
	uint64_t pages;     /* meta page included */
	uint64_t records;
	int dups;           /* VESK_DUPS_UNKNOWN, VESK_DUPS_SORTED or VESK_DUPS_NOT_SORTED */
} vesk_file_info;

/* Says what vesk_db_upgrade() of file with the same flags would do, without
 * doing it: the same name resolution, refusals and codes, and never a write
 * to the file.  0 reads what the upgrade reads before it writes;
 * VESK_CHECK_PAGES checks every data page of any format (for format 1,
 * info->dups says whether VESK_UPGRADE_SORTED_DUPS would be accepted);
 * VESK_CHECK_UPGRADE adds all else the upgrade needs from this caller now
 * (the lock, tried and let go; a probe file beside the original, given what
 * the new file would be given, and removed).  info, when not NULL, gets what
 * the meta page says once it has been read. */
int vesk_db_check(vesk_db *db, const char *file, uint32_t flags, vesk_file_info *info);

/* What the last vesk_db_upgrade() or vesk_db_upgrade_at() on db did, where
 * it succeeded: *from gets the format it found the file in
 * (VESK_CURRENT_FORMAT: the file was current, and left as it was), and
 * *info what the meta page of the file it left at the name says; either
 * pointer may be NULL.  EINVAL where no upgrade on db succeeded last (a
 * failed one left the file as it was); other calls on db change nothing
 * of it. */
int vesk_db_upgrade_outcome(const vesk_db *db, int *from, vesk_file_info *info);

/* As vesk_env_detail(), for db. */
const char *vesk_db_detail(const vesk_db *db);

/* Progress of vesk_db_upgrade() and vesk_db_check() on db: fn is called
 * from the calling thread with the bytes of the original done so far and
 * in all, whenever 64 MiB more are done or 100 ms have passed since it was
 * last called, and once at the end of a call that succeeds, with done equal
 * to total.  NULL turns it off. */
typedef void vesk_progress_fn(void *arg, uint64_t done, uint64_t total);
void vesk_db_set_progress(vesk_db *db, vesk_progress_fn *fn, void *arg);

/* Stops the upgrade or check running on db (vesk_db_upgrade(),
 * vesk_db_check() or their _at forms), or else the next one to begin, at
 * its next look (as the data goes across or is summed, and just before the
 * swap): it returns EINTR, DETAIL saying where
 * it stopped ("stopped while copying the data pages of NAME"), its
 * temporary file or probe removed and the original as it was.  An upgrade
 * already swapped in ends as done; either way the stop ends with that
 * call.  Async-signal-safe, and callable from any thread.  Returns 0, or
 * EINVAL for a NULL db. */
int vesk_db_interrupt(vesk_db *db);

/* A file that an interrupted upgrade or check left beside a database file. */
typedef struct vesk_leftover {
	const char *name; /* in the file's directory; valid during the call of fn */
	uint64_t size;
	int kind;         /* VESK_LEFTOVER_... */
} vesk_leftover;

/* Hands each leftover beside file to fn, in no particular order; a nonzero
 * return of fn stops the walk and is returned.  file is resolved as
 * vesk_db_upgrade() resolves it (the same refusals and codes); nothing is
 * changed.  A temporary file or probe that a live upgrade or check holds
 * is no leftover. */
int vesk_db_leftovers(vesk_db *db, const char *file,
		      int (*fn)(void *arg, const vesk_leftover *left), void *arg);

/* The same three, for the file named by one component (no slash: EINVAL) in
 * the open directory dirfd (AT_FDCWD: the current directory, not the home):
 * nothing above dirfd is resolved again, and a symbolic link at the name is
 * followed only by the link rule of vesk_db_upgrade().  A caller that walks
 * a tree hands over the directory it found, so that nobody can move another
 * directory under the name in between. */
int vesk_db_upgrade_at(vesk_db *db, int dirfd, const char *name, uint32_t flags);
int vesk_db_check_at(vesk_db *db, int dirfd, const char *name, uint32_t flags,
		     vesk_file_info *info);
int vesk_db_leftovers_at(vesk_db *db, int dirfd, const char *name,
			 int (*fn)(void *arg, const vesk_leftover *left), void *arg);

/* Closes and frees db; flags must be 0 (EINVAL otherwise).  The handle is
 * gone whatever the result. */
int vesk_db_close(vesk_db *db, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
