// The texts of the status table. It lives with the lowest room of the program,
// which every other one links.
#include "quillon/status.h"

// Turns a status code into a fixed English text with a single switch. It takes a plain int, so a
// number that is not in the table is accepted too. The texts are string literals: they last as
// long as the program runs, and the caller must not free or change them.
const char* quillon_status_text(int status) {
    switch (status) {
    case QUILLON_OK: return "success";
    case QUILLON_INPUT_UNREADABLE: return "the input cannot be opened or read";
    case QUILLON_OUTPUT_REFUSED:
        return "the output cannot be created, is the input, or is not an earlier output of Quillon";
    case QUILLON_FILTER_HEADER: return "a filter record's header is invalid";
    case QUILLON_FILTER_PAYLOAD: return "a filter record's payload does not decode";
    case QUILLON_INPUT_FORMAT: return "the input is not a sound file Quillon reads, or the output would exceed 4 GB";
    case QUILLON_CHANNELS:
        return "a channel count out of range: the program, a resampler, a meter and a quantizer take "
               "1 to 8";
    case QUILLON_RATE: return "the input's sample rate is not one Quillon converts";
    case QUILLON_WRITE_FAILED: return "the output could not be written";
    case QUILLON_OUT_OF_MEMORY: return "out of memory";
    case QUILLON_KERNEL_VARIANT: return "QUILLON_ISA names no kernel variant this processor runs";
    case QUILLON_INTERNAL: return "a fault inside Quillon";
    case QUILLON_BAD_ARGUMENT: return "a bad argument: a null pointer, a value out of its range or a call out of turn";
    case QUILLON_PATTERN_FOLDER: return "the folder of the pattern cannot be read";
    case QUILLON_NO_MATCH: return "no file matches the pattern";
    case QUILLON_USAGE: return "no input, or an invalid option or argument";
    }
    // Reached by a number that matches no case above. The result is therefore never null, and a
    // caller can print it without a check.
    return "unknown status";
}
