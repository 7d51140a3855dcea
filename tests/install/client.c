/* A program from outside the project, built against the installed vesk.h
 * and library: prints the library's version, then upgrades each file named,
 * and for one that fails, what the library was doing as it says it, and
 * as plain text from vesk_db_detail(). */
#include <stdio.h>
#include <string.h>

#include <vesk.h>

int main(int argc, char *argv[])
{
	const char *version = vesk_version(NULL, NULL, NULL);
	vesk_env *env;
	int code, i, status = 0;

	printf("%s\n", version);
	if (strcmp(version, VESK_VERSION_STRING) != 0) {
		fprintf(stderr, "client: built against %s\n", VESK_VERSION_STRING);
		return 1;
	}
	code = vesk_env_create(&env, 0);
	if (code != 0) {
		fprintf(stderr, "client: vesk_env_create: %s\n", vesk_strerror(code));
		return 1;
	}
	vesk_env_set_error_prefix(env, "client");
	code = vesk_env_open(env, NULL, VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0);
	if (code != 0) {
		vesk_env_report_error(env, code, "open");
		vesk_env_close(env, 0);
		return 1;
	}
	for (i = 1; i < argc; i++) {
		vesk_db *db;

		code = vesk_create(&db, env, 0);
		if (code != 0) {
			vesk_env_report_error(env, code, "vesk_create");
			status = 1;
			break;
		}
		vesk_db_set_error_prefix(db, "client");
		code = vesk_db_upgrade(db, argv[i], 0);
		if (code != 0) {
			const char *detail = vesk_db_detail(db);

			vesk_db_report_error(db, code, "%s", argv[i]);
			printf("detail: %s\n", detail != NULL ? detail : "(none)");
			status = 1;
		}
		if (vesk_db_close(db, 0) != 0)
			status = 1;
	}
	if (vesk_env_close(env, 0) != 0)
		status = 1;
	return status;
}
