// scripts/backup.sh runs this before it builds anything more, so --help
// and a bad option are answered at once, by the agent's own parser. It
// prints the usage for --help; names a bad option on standard error and
// exits 2; or prints "release 2.6.N", the release to build and run.
#include <cstdio>

#include "tools/korvel_backup_options.h"

int main(int argc, char **argv)
{
	const korvel_backup::caller script = {"backup.sh", "scripts/backup.sh", nullptr};
	korvel_backup::options o = korvel_backup::parse_options(argc, argv, script);
	std::printf("release %s\n", o.release.c_str());
	return 0;
}
