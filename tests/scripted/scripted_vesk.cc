// A libvesk-3.3.so that touches no file: each call returns what a script says
// and is written to a trace, so tests can see exactly what the tool asked of
// the library, in which order, and whether it misused a handle.
//
// VESK_SCRIPT names the script, one directive a line ('#' starts a comment).
// CODE is a decimal number, a VESK_* name or an errno name; FILE
// is the rest of the line, taken as it is.  Anything not scripted succeeds.
//
//   version MAJOR MINOR PATCH   vesk_version reports it, text "vesk M.m.p"
//   env_create CODE             vesk_env_create
//   panicstate CODE             vesk_env_set_panicstate
//   mutexlocks CODE             vesk_env_set_mutexlocks
//   open N CODE                 the Nth vesk_env_open of the process
//   create N CODE               the Nth vesk_create of the process
//   upgrade CODE FILE           vesk_db_upgrade of FILE
//   db_close CODE FILE          vesk_db_close of the handle that upgraded FILE
//   env_close CODE              vesk_env_close
//   block_upgrade FIFO FILE     the upgrade of FILE blocks in one read()
//   block_open N FIFO           the Nth vesk_env_open blocks in one read()
//
// A blocking call opens FIFO for reading (the test holds a writer), traces
// "blocked on FIFO", then reads once.  A read that EINTR cut short is traced
// "read interrupted" and the call returns EINTR; otherwise "read completed"
// and the call returns its scripted code.  It never retries: a tool whose
// signal handlers do not restart system calls shows up in the trace.
//
// VESK_TRACE names the trace file: one line per call, written with a single
// write() to a file opened with O_APPEND, so a killed process loses nothing.
// Lines starting "MISUSE:" flag a tool fault (a handle used after its close,
// closed twice, a database handle from an unopened environment, ...), and
// "BAD SCRIPT:" a test fault.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error_text.h"
#include "errno_name.h"
#include "vesk.h"

struct vesk_env {
	std::string id;
	bool opened = false;
	bool closed = false;
	FILE *stream = stderr;
	const char *prefix = nullptr;
};

struct vesk_db {
	std::string id;
	vesk_env *env;
	bool closed = false;
	FILE *stream = stderr;
	const char *prefix = nullptr;
	std::string file; // the last file upgraded through it
};

namespace {

struct Script {
	int major = VESK_VERSION_MAJOR, minor = VESK_VERSION_MINOR,
	    patch = VESK_VERSION_PATCH;
	std::string version_text = VESK_VERSION_STRING;
	int env_create = 0, panicstate = 0, mutexlocks = 0, env_close = 0;
	std::map<int, int> open, create;
	std::map<std::string, int> upgrade, db_close;
	std::map<int, std::string> block_open;
	std::map<std::string, std::string> block_upgrade;
};

void trace(const std::string &line)
{
	static int fd = [] {
		const char *path = std::getenv("VESK_TRACE");
		return path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
			    : -1;
	}();
	if (fd < 0)
		return;
	std::string whole = line + '\n';
	if (::write(fd, whole.data(), whole.size()) < 0) {
		// Nowhere left to say so; the test sees the line missing.
	}
}

void misuse(const std::string &what)
{
	trace("MISUSE: " + what);
}

bool parse_code(const std::string &word, int &code)
{
	static const std::map<std::string, int> names = {
#define VESK_NAMED(name, text) {#name, name},
		VESK_ERROR_CODES(VESK_NAMED)
#undef VESK_NAMED
	};
	if (auto it = names.find(word); it != names.end()) {
		code = it->second;
		return true;
	}
	if ((code = support::errno_named(word)) != 0)
		return true;
	char *end;
	long value = std::strtol(word.c_str(), &end, 10);
	if (word.empty() || *end != '\0')
		return false;
	code = static_cast<int>(value);
	return true;
}

// The rest of the line after the words already read, without the blank
// that separates it from them.
std::string rest_of(std::istringstream &in)
{
	std::string rest;
	std::getline(in, rest);
	if (!rest.empty() && rest.front() == ' ')
		rest.erase(0, 1);
	return rest;
}

bool parse_line(const std::string &line, Script &s)
{
	std::istringstream in(line);
	std::string word, code_word;
	int n, code;

	if (!(in >> word) || word.front() == '#')
		return true;
	if (word == "version") {
		if (!(in >> s.major >> s.minor >> s.patch))
			return false;
		s.version_text = "vesk " + std::to_string(s.major) + '.' +
				 std::to_string(s.minor) + '.' + std::to_string(s.patch);
		return true;
	}
	if (word == "block_upgrade") {
		std::string fifo;
		if (!(in >> fifo))
			return false;
		s.block_upgrade[rest_of(in)] = fifo;
		return true;
	}
	if (word == "block_open") {
		std::string fifo;
		if (!(in >> n >> fifo))
			return false;
		s.block_open[n] = fifo;
		return true;
	}

	std::map<std::string, int *> single = {
		{"env_create", &s.env_create}, {"panicstate", &s.panicstate},
		{"mutexlocks", &s.mutexlocks}, {"env_close", &s.env_close},
	};
	std::map<std::string, std::map<int, int> *> counted = {
		{"open", &s.open}, {"create", &s.create},
	};
	std::map<std::string, std::map<std::string, int> *> by_file = {
		{"upgrade", &s.upgrade}, {"db_close", &s.db_close},
	};
	if (auto it = single.find(word); it != single.end())
		return in >> code_word && parse_code(code_word, *it->second);
	if (auto it = counted.find(word); it != counted.end()) {
		if (!(in >> n >> code_word) || !parse_code(code_word, code))
			return false;
		(*it->second)[n] = code;
		return true;
	}
	if (auto it = by_file.find(word); it != by_file.end()) {
		if (!(in >> code_word) || !parse_code(code_word, code))
			return false;
		(*it->second)[rest_of(in)] = code;
		return true;
	}
	return false;
}

const Script &script()
{
	static const Script parsed = [] {
		Script s;
		const char *path = std::getenv("VESK_SCRIPT");
		if (!path)
			return s;
		std::ifstream in(path);
		if (!in)
			trace(std::string("BAD SCRIPT: cannot read ") + path);
		std::string line;
		for (int number = 1; std::getline(in, line); ++number)
			if (!parse_line(line, s))
				trace("BAD SCRIPT: line " + std::to_string(number) + ": " + line);
		return s;
	}();
	return parsed;
}

template <typename K, typename V>
V scripted(const std::map<K, V> &m, const K &key, V otherwise = V())
{
	auto it = m.find(key);
	return it == m.end() ? otherwise : it->second;
}

// Handles are never freed, so a use after close is seen rather than being
// a use of freed memory.
std::vector<std::unique_ptr<vesk_env>> envs;
std::vector<std::unique_ptr<vesk_db>> dbs;

template <typename H>
bool known(const std::vector<std::unique_ptr<H>> &all, const H *h)
{
	for (const auto &p : all)
		if (p.get() == h)
			return true;
	return false;
}

// Is h a live handle?  Flags it otherwise.
template <typename H>
bool usable(const std::vector<std::unique_ptr<H>> &all, const H *h, const char *call)
{
	if (!h) {
		misuse(std::string(call) + ": NULL handle");
		return false;
	}
	if (!known(all, h)) {
		misuse(std::string(call) + ": unknown handle");
		return false;
	}
	if (h->closed) {
		bool closing = std::string_view(call).ends_with("_close");
		misuse(std::string(call) + ": " + h->id +
		       (closing ? " closed twice" : " used after close"));
		return false;
	}
	return true;
}

std::string quoted(const char *text)
{
	return text ? '"' + std::string(text) + '"' : "NULL";
}

std::string hex(std::uint32_t flags)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%x", flags);
	return buf;
}

std::string stream_name(FILE *stream)
{
	return stream == stderr ? "stderr" : stream == stdout ? "stdout" : stream ? "other" : "NULL";
}

std::string error_text(int code)
{
	if (const char *text = vesk::library_text(code))
		return text;
	if (code > 0)
		return std::strerror(code);
	return "unknown error code " + std::to_string(code);
}

// One blocking read of fifo, as the script asks; returns the code the
// interrupted call gives, or scripted when the read completed.
int block_on(const std::string &fifo, int scripted_code)
{
	int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		trace("BAD SCRIPT: cannot open " + fifo + ": " + std::strerror(err));
		return err;
	}
	trace("blocked on " + fifo);
	char byte;
	ssize_t n = ::read(fd, &byte, 1);
	int err = errno;
	::close(fd);
	if (n < 0 && err == EINTR) {
		trace("read interrupted");
		return EINTR;
	}
	if (n < 0) {
		trace(std::string("read failed: ") + std::strerror(err));
		return err;
	}
	trace("read completed");
	return scripted_code;
}

std::string formatted(const char *fmt, va_list ap)
{
	char message[4096];
	std::vsnprintf(message, sizeof message, fmt, ap);
	return message;
}

// The handle's report: "PREFIX: MESSAGE: TEXT\n", without "PREFIX: " when
// there is no prefix.
void report(FILE *stream, const char *prefix, int code, const std::string &message)
{
	std::string line = prefix ? std::string(prefix) + ": " : std::string();
	line += message + ": " + error_text(code) + '\n';
	std::fputs(line.c_str(), stream);
	std::fflush(stream);
}

} // namespace

extern "C" {

const char *vesk_version(int *major, int *minor, int *patch)
{
	const Script &s = script();
	auto ptr = [](const int *p) { return p ? "&" : "NULL"; };
	if (major)
		*major = s.major;
	if (minor)
		*minor = s.minor;
	if (patch)
		*patch = s.patch;
	trace(std::string("vesk_version(") + ptr(major) + ", " + ptr(minor) + ", " +
	      ptr(patch) + ") = \"" + s.version_text + '"');
	return s.version_text.c_str();
}

const char *vesk_strerror(int code)
{
	thread_local std::string text;
	text = error_text(code);
	trace("vesk_strerror(" + std::to_string(code) + ") = \"" + text + '"');
	return text.c_str();
}

int vesk_env_set_panicstate(int on)
{
	int code = script().panicstate;
	trace("vesk_env_set_panicstate(" + std::to_string(on) + ") = " + std::to_string(code));
	return code;
}

int vesk_env_create(vesk_env **envp, uint32_t flags)
{
	int code = script().env_create;
	if (!envp) {
		misuse("vesk_env_create: NULL out-pointer");
		return EINVAL;
	}
	std::string line = "vesk_env_create(" + hex(flags) + ") = " + std::to_string(code);
	if (code == 0) {
		auto env = std::make_unique<vesk_env>();
		env->id = "env" + std::to_string(envs.size() + 1);
		line += " " + env->id;
		*envp = env.get();
		envs.push_back(std::move(env));
	}
	trace(line);
	return code;
}

void vesk_env_set_error_stream(vesk_env *env, FILE *stream)
{
	if (!usable(envs, env, "vesk_env_set_error_stream"))
		return;
	env->stream = stream;
	trace("vesk_env_set_error_stream(" + env->id + ", " + stream_name(stream) + ")");
}

void vesk_env_set_error_prefix(vesk_env *env, const char *prefix)
{
	if (!usable(envs, env, "vesk_env_set_error_prefix"))
		return;
	env->prefix = prefix;
	trace("vesk_env_set_error_prefix(" + env->id + ", " + quoted(prefix) + ")");
}

int vesk_env_set_mutexlocks(vesk_env *env, int on)
{
	if (!usable(envs, env, "vesk_env_set_mutexlocks"))
		return EINVAL;
	if (env->opened)
		misuse("vesk_env_set_mutexlocks: " + env->id + " already opened");
	int code = script().mutexlocks;
	trace("vesk_env_set_mutexlocks(" + env->id + ", " + std::to_string(on) +
	      ") = " + std::to_string(code));
	return code;
}

int vesk_env_open(vesk_env *env, const char *home, uint32_t flags, int mode)
{
	static int attempt = 0;
	const Script &s = script();
	if (!usable(envs, env, "vesk_env_open"))
		return EINVAL;
	std::string call = "vesk_env_open(" + env->id + ", " + quoted(home) + ", " +
			   hex(flags) + ", " + std::to_string(mode) + ")";
	if (env->opened) {
		misuse(call + ": " + env->id + " already opened");
		return EINVAL;
	}
	++attempt;
	int code = scripted(s.open, attempt);
	if (auto it = s.block_open.find(attempt); it != s.block_open.end())
		code = block_on(it->second, code);
	if (code == 0)
		env->opened = true;
	trace(call + " = " + std::to_string(code));
	return code;
}

void vesk_env_report_error(vesk_env *env, int code, const char *fmt, ...)
{
	if (!usable(envs, env, "vesk_env_report_error"))
		return;
	va_list ap;
	va_start(ap, fmt);
	std::string message = formatted(fmt, ap);
	va_end(ap);
	trace("vesk_env_report_error(" + env->id + ", " + std::to_string(code) + ", " +
	      quoted(fmt) + ") message " + quoted(message.c_str()));
	report(env->stream, env->prefix, code, message);
}

int vesk_env_close(vesk_env *env, uint32_t flags)
{
	if (!usable(envs, env, "vesk_env_close"))
		return EINVAL;
	for (const auto &db : dbs)
		if (db->env == env && !db->closed)
			misuse("vesk_env_close: " + env->id + " closed while " + db->id + " open");
	env->closed = true;
	int code = script().env_close;
	trace("vesk_env_close(" + env->id + ", " + hex(flags) + ") = " + std::to_string(code));
	return code;
}

int vesk_create(vesk_db **dbp, vesk_env *env, uint32_t flags)
{
	static int attempt = 0;
	if (!dbp) {
		misuse("vesk_create: NULL out-pointer");
		return EINVAL;
	}
	if (!usable(envs, env, "vesk_create"))
		return EINVAL;
	if (!env->opened) {
		misuse("vesk_create: " + env->id + " not opened");
		return EINVAL;
	}
	int code = scripted(script().create, ++attempt);
	std::string line = "vesk_create(" + env->id + ", " + hex(flags) + ") = " +
			   std::to_string(code);
	if (code == 0) {
		auto db = std::make_unique<vesk_db>();
		db->id = "db" + std::to_string(dbs.size() + 1);
		db->env = env;
		line += " " + db->id;
		*dbp = db.get();
		dbs.push_back(std::move(db));
	}
	trace(line);
	return code;
}

void vesk_db_set_error_stream(vesk_db *db, FILE *stream)
{
	if (!usable(dbs, db, "vesk_db_set_error_stream"))
		return;
	db->stream = stream;
	trace("vesk_db_set_error_stream(" + db->id + ", " + stream_name(stream) + ")");
}

void vesk_db_set_error_prefix(vesk_db *db, const char *prefix)
{
	if (!usable(dbs, db, "vesk_db_set_error_prefix"))
		return;
	db->prefix = prefix;
	trace("vesk_db_set_error_prefix(" + db->id + ", " + quoted(prefix) + ")");
}

int vesk_db_upgrade(vesk_db *db, const char *file, uint32_t flags)
{
	const Script &s = script();
	if (!usable(dbs, db, "vesk_db_upgrade"))
		return EINVAL;
	if (!file) {
		misuse("vesk_db_upgrade: NULL file name");
		return EINVAL;
	}
	db->file = file;
	int code = scripted(s.upgrade, db->file);
	if (auto it = s.block_upgrade.find(db->file); it != s.block_upgrade.end())
		code = block_on(it->second, code);
	trace("vesk_db_upgrade(" + db->id + ", " + quoted(file) + ", " + hex(flags) +
	      ") = " + std::to_string(code));
	return code;
}

void vesk_db_report_error(vesk_db *db, int code, const char *fmt, ...)
{
	if (!usable(dbs, db, "vesk_db_report_error"))
		return;
	va_list ap;
	va_start(ap, fmt);
	std::string message = formatted(fmt, ap);
	va_end(ap);
	trace("vesk_db_report_error(" + db->id + ", " + std::to_string(code) + ", " +
	      quoted(fmt) + ") message " + quoted(message.c_str()));
	report(db->stream, db->prefix, code, message);
}

int vesk_db_close(vesk_db *db, uint32_t flags)
{
	if (!usable(dbs, db, "vesk_db_close"))
		return EINVAL;
	db->closed = true;
	int code = scripted(script().db_close, db->file);
	trace("vesk_db_close(" + db->id + ", " + hex(flags) + ") = " + std::to_string(code));
	return code;
}

} // extern "C"
