/* Every status Quillon reports: what its functions return and what the program
   exits with (the shell sees 256 + status for a failure). One table, one text
   for each code; usable from C and C++. */
#ifndef QUILLON_STATUS_H
#define QUILLON_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    QUILLON_OK = 0,
    QUILLON_INPUT_UNREADABLE = -1, /* the input cannot be opened or read */
    QUILLON_OUTPUT_REFUSED = -2,   /* the output cannot be created, is the input or is not Quillon's */
    QUILLON_FILTER_HEADER = -4,    /* a filter record's header is invalid */
    QUILLON_FILTER_PAYLOAD = -5,   /* a filter record's payload does not decode */
    QUILLON_INPUT_FORMAT = -6,     /* the input is not a sound file Quillon reads, or the output would exceed 4 GB */
    QUILLON_CHANNELS = -7,         /* the program, a resampler, a meter, a quantizer: 1 to 8 */
    QUILLON_RATE = -8,             /* a sample rate Quillon does not convert */
    QUILLON_WRITE_FAILED = -9,     /* the output could not be written */
    QUILLON_OUT_OF_MEMORY = -10,   /* memory or address space ran out */
    QUILLON_KERNEL_VARIANT = -11,  /* QUILLON_ISA names a variant this processor cannot run */
    QUILLON_INTERNAL = -12,        /* a fault inside Quillon: a stage refused its own arguments */
    QUILLON_BAD_ARGUMENT = -13,    /* the library: a null pointer, a value out of its range, a call out of turn */
    QUILLON_PATTERN_FOLDER = -253, /* the folder of a pattern cannot be read */
    QUILLON_NO_MATCH = -254,       /* no file matches the pattern */
    QUILLON_USAGE = -255           /* no input, an invalid option or argument */
} quillon_status;

/* A line of text for a status; for a code that is not in the table, "unknown status". */
const char* quillon_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif
