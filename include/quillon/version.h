/* The version of Quillon, as the banner and every output's ISFT tag give it. */
#ifndef QUILLON_VERSION_H
#define QUILLON_VERSION_H

#define QUILLON_VERSION "0.17"
/* What an output's ISFT tag holds, and the start by which an earlier output is known. */
#define QUILLON_SOFTWARE "Quillon v" QUILLON_VERSION
#define QUILLON_SOFTWARE_PREFIX "Quillon v"

#endif
