/* The version of Quillon, as the banner and every output's ISFT tag give it,
   and as a program built on the library tests it at compile time:
   #if QUILLON_VERSION_AT_LEAST(0, 19). quillon_version() gives the version of
   the library the program runs with. */
#ifndef QUILLON_VERSION_H
#define QUILLON_VERSION_H

#define QUILLON_VERSION_MAJOR 0
#define QUILLON_VERSION_MINOR 19
#define QUILLON_VERSION "0.19"
#define QUILLON_VERSION_AT_LEAST(major, minor) \
    (QUILLON_VERSION_MAJOR > (major) || (QUILLON_VERSION_MAJOR == (major) && QUILLON_VERSION_MINOR >= (minor)))
/* What an output's ISFT tag holds, and the start by which an earlier output is known. */
#define QUILLON_SOFTWARE "Quillon v" QUILLON_VERSION
#define QUILLON_SOFTWARE_PREFIX "Quillon v"

#endif
