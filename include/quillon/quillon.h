/* Quillon as a library: one resampler object turns planar (or interleaved)
   samples at any accepted rate into any offered output rate (44.1 kHz unless
   the config names another) through the same exact linear-phase filters and
   delay compensation as the command line. Usable from C and C++.

   Units: samples are full scale +-1.0 (doubles or floats), or 32 or 16-bit
   integers of full scale 2^31 or 2^15. A frame is one sample of every channel.

   Ownership: the caller owns every buffer it passes; the library copies what it
   keeps. quillon_resampler_create (or its older name quillon_create) returns an
   object the caller frees with quillon_resampler_destroy (quillon_destroy).

   Threads: an object is used by one thread at a time; different objects may be
   used at once from different threads, and never wait for each other: each
   runs its filter on threads of its own (config.threads), started by its first
   call that needs them and ended by quillon_destroy. Objects with the same
   filter and rate share the read-only taps and stored spectra, built by the
   first of them; those of the last two pairs of rates no object uses any more
   stay built for the next objects of those rates.

   Failures: a function returns a negative status (quillon/status.h), whose
   text quillon_status_text gives; it never prints, and bad arguments (null
   pointers, values out of range, calls out of turn) return
   QUILLON_BAD_ARGUMENT, QUILLON_RATE or QUILLON_CHANNELS, never crash. When
   memory runs out a call returns QUILLON_OUT_OF_MEMORY (nothing is thrown); an
   object that ran out part way through a call returns it from every later
   call, and is only good for quillon_destroy. */
#ifndef QUILLON_H
#define QUILLON_H

#include <stddef.h>
#include <stdint.h>

#include "quillon/status.h"
#include "quillon/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quillon_resampler quillon_resampler;

/* The filters (quillon_config.filter, quillon_prepare_filter) and the
   quantizer's dithers (quillon_quantizer_create). */
enum { QUILLON_FILTER_SHARP = 0, QUILLON_FILTER_LIGHT = 1, QUILLON_FILTER_MEDIUM = 2 };
enum { QUILLON_DITHER_NONE = 0, QUILLON_DITHER_SHAPED_TPDF = 1, QUILLON_DITHER_NOISE_SHAPED_TPDF = 2 };

typedef struct {
    int input_rate;  /* any accepted input rate: 44100, 48000, 88200, 96000, 176400, 192000, 352800 or 384000 */
    int channels;    /* 1 to 8 */
    int filter;      /* QUILLON_FILTER_SHARP (typical), _LIGHT or _MEDIUM */
    int threads;     /* 0: every core, up to 9 (typical); else at most that many (and at most the cores the
                        process may run on), the object's own choice */
    int output_rate; /* 0: 44100 (typical); 44100, 48000, 88200, 96000, 176400 or 192000. Equal to
                        input_rate, the samples are passed on unchanged (and no filter is built). */
} quillon_config;

/* A resampler for one stream, or null with *status (may be null) set. The first
   object of a filter builds its taps (about 0.1 s for the Sharp filter, less when
   a cache folder named with quillon_use_cache holds them). */
quillon_resampler* quillon_resampler_create(const quillon_config* config, int* status);
quillon_resampler* quillon_create(const quillon_config* config, int* status); /* the older name */

/* Planar doubles, full scale +-1.0: input[c] holds `frames` samples of channel c.
   Writes at most `capacity` frames per channel to output[c] and returns how many
   (or a negative status); frames that do not fit are kept for the next call.
   The output is the input filtered, delayed by nothing: output frame n is the
   signal at n / output_rate s. The filter runs on whole seconds of input (two
   at 44.1 and 48 kHz, twice as many going up by a fraction such as 160/147),
   so output lags input by up to that much; quillon_finish delivers the rest.
   The result does not depend on how the input is split into calls, nor on the
   thread count. A call never writes beyond the frames it returns. The output
   it holds is bounded: a call whose input would leave more than 262144 frames
   per channel (or the output of one run of those seconds, where that is more)
   waiting beyond its capacity takes none of it and returns QUILLON_BAD_ARGUMENT
   (take the output with calls of no input first, or give more room). Input and
   output must not overlap (in place is refused with QUILLON_BAD_ARGUMENT).
   Samples that are not audio are repaired first: see quillon_repair_samples. */
long quillon_process(quillon_resampler* r, const double* const* input, size_t frames, double* const* output,
                     size_t capacity);
/* After the last input: the remaining output (capacity frames at most per call,
   and nothing written beyond the frames returned); call until it returns 0. The total then follows the length rule,
   quillon_output_length. No more input is taken afterwards. */
long quillon_finish(quillon_resampler* r, double* const* output, size_t capacity);

/* The same with interleaved doubles, interleaved floats (full scale +-1.0; the
   output is the double result rounded to float), or interleaved 32 or 16-bit
   integers (full scale 2^31 or 2^15; the output rounded to nearest, ties to
   even, and saturated, as a WAV file of that width holds it). input and output
   hold frames * channels values, and must not overlap. One object may change
   form from call to call. */
long quillon_process_double(quillon_resampler* r, const double* input, size_t frames, double* output, size_t capacity);
long quillon_finish_double(quillon_resampler* r, double* output, size_t capacity);
long quillon_process_float(quillon_resampler* r, const float* input, size_t frames, float* output, size_t capacity);
long quillon_finish_float(quillon_resampler* r, float* output, size_t capacity);
long quillon_process_int32(quillon_resampler* r, const int32_t* input, size_t frames, int32_t* output, size_t capacity);
long quillon_finish_int32(quillon_resampler* r, int32_t* output, size_t capacity);
long quillon_process_int16(quillon_resampler* r, const int16_t* input, size_t frames, int16_t* output, size_t capacity);
long quillon_finish_int16(quillon_resampler* r, int16_t* output, size_t capacity);

/* The output samples (of all channels) delivered so far beyond full scale:
   those an integer form saturated, and in the floating-point forms those of a
   magnitude above 1.0, delivered as they are (an integer file would clip
   them). 0 for a null object. */
unsigned long long quillon_resampler_clipped(const quillon_resampler* r);

/* A whole input in one call: a new object of `config` filters `frames` planar
   frames of input[c] and finishes, writing the whole output (quillon_output_length's
   frames) to output[c], then is destroyed. Returns the frames written, or a
   negative status: QUILLON_BAD_ARGUMENT when capacity is short of the whole
   output (nothing is done), or any status of quillon_create and quillon_process.
   The samples are those of a stream through quillon_process and quillon_finish;
   samples that are not audio are repaired. Safe from several threads at once. */
long quillon_oneshot(const quillon_config* config, const double* const* input, size_t frames, double* const* output,
                     size_t capacity);
/* The same with interleaved doubles, floats, 32 or 16-bit integers (input and
   output hold frames * channels and capacity * channels values), the samples
   of a stream through quillon_process_double, _float, _int32 or _int16. */
long quillon_oneshot_double(const quillon_config* config, const double* input, size_t frames, double* output,
                            size_t capacity);
long quillon_oneshot_float(const quillon_config* config, const float* input, size_t frames, float* output,
                           size_t capacity);
long quillon_oneshot_int32(const quillon_config* config, const int32_t* input, size_t frames, int32_t* output,
                           size_t capacity);
long quillon_oneshot_int16(const quillon_config* config, const int16_t* input, size_t frames, int16_t* output,
                           size_t capacity);

/* Back to the state of a new object of the same config, for a new stream:
   nothing held, nothing counted (levels, clips, repairs), input taken again;
   the built filter is kept (nothing is rebuilt), and so are the object's
   threads and the choices of quillon_measure_levels, quillon_repair_samples
   and quillon_use_kernels. Also the way out for an
   object that ran out of memory. 0 or a negative status (on a failure the
   object is as it was). */
int quillon_reset(quillon_resampler* r);

/* Latency. quillon_input_latency: the input frames a new (or reset) object
   takes before its first output frame; the filter runs on whole blocks
   (quillon_block_frames), so this is a whole number of them, 1 to 2 s of input
   by default (96000 frames from 96 to 44.1 kHz); with the smallest block
   (quillon_set_block_frames) 0.06 to 0.5 s for the Sharp filter, 1 to 3 ms
   for the others. Before the input ends nothing
   comes out sooner; a shorter stream's output comes from quillon_finish. quillon_delay: the output frames
   the input taken so far is owed and not yet delivered (the length rule's
   frames for the input taken, less those delivered): what quillon_finish would
   still give if the input ended now. Both a count, or a negative status. */
long quillon_input_latency(const quillon_resampler* r);
long quillon_delay(const quillon_resampler* r);

/* The levels of what the object has delivered so far on one channel: the sample
   peak and the true peak (ITU-R BS.1770-4 Annex 2, oversampled for the output
   rate as quillon_meter is), both linear (1.0 is full scale), of the output clipped to full scale as an integer
   file would hold it. Once quillon_finish has returned 0 the true peak includes
   the values after the last sample. 0 or a negative status. Named as a meter's
   quillon_meter_peaks; quillon_levels is the older name. */
int quillon_resampler_peaks(const quillon_resampler* r, int channel, double* sample_peak, double* true_peak);
int quillon_levels(const quillon_resampler* r, int channel, double* sample_peak, double* true_peak);

/* The last step to a master's integers, as the command line writes them: a
   quantizer turns planar doubles (full scale +-1.0) into 16, 24 or 32-bit
   integers, each sample times 2^15 (2^23, 2^31) with the dither added
   (QUILLON_DITHER_NONE, _SHAPED_TPDF or _NOISE_SHAPED_TPDF; 32-bit integers
   take QUILLON_DITHER_NONE only), rounded to nearest (ties to even) and
   saturated, NaN to 0; 16-bit samples are rounded to 2^-30 of full scale
   first, as a 32-bit word. It carries its dither from call to call, so one
   quantizer serves one stream; a new one starts its dither where the command
   line's first file starts, so a stream through quillon_process and a
   quantizer gives the samples the command line writes for the same input.
   One to 8 channels (QUILLON_CHANNELS otherwise): a stereo pair shares one
   shaped TPDF sequence (+d and -d), and beyond two channels each channel has
   a generator of its own; noise-shaped TPDF gives every channel its own. The
   integers do not depend on how the stream is cut into calls. Like a
   resampler, used by one thread at a time. */
typedef struct quillon_quantizer quillon_quantizer;
quillon_quantizer* quillon_quantizer_create(int channels, int bits, int dither, int* status);
/* A quantizer whose dithers go on where previous's stand (null: where a new
   one starts), with counts of its own: a stream of several files (a batch, an
   album's tracks, each of its own channels, bits and dither) dithered as one
   stream, or a stream written again from the same point. previous is not
   changed. */
quillon_quantizer* quillon_quantizer_continue(const quillon_quantizer* previous, int channels, int bits, int dither,
                                              int* status);
/* input[c] holds `frames` samples of channel c; output receives frames *
   channels interleaved integers (-32768 ... 32767, -8388608 ... 8388607, or
   the whole int32 range). The frames written, or a negative status. */
long quillon_quantize(quillon_quantizer* q, const double* const* input, size_t frames, int32_t* output);
/* The same for a 16-bit quantizer, the integers stored as int16_t: on a
   little-endian machine the bytes of a 16-bit file's samples. The same
   integers, dither and counts as quillon_quantize; the two may take turns on
   one stream. QUILLON_BAD_ARGUMENT for a quantizer of other bits. */
long quillon_quantize16(quillon_quantizer* q, const double* const* input, size_t frames, int16_t* output);
/* The samples saturated so far, and the largest magnitude handed in so far
   (NaN aside): a peak below 1.0 with samples saturated means the dither took
   them over full scale. */
unsigned long long quillon_quantizer_clipped(const quillon_quantizer* q);
double quillon_quantizer_peak(const quillon_quantizer* q);
void quillon_quantizer_destroy(quillon_quantizer* q);

/* The input frames the object filters at a time, about a second: calls of a
   multiple of this many planar frames are filtered straight from the caller's
   arrays, with nothing copied or held back, and each returns its output. */
long quillon_block_frames(const quillon_resampler* r);
/* A lower latency: the object filters `frames` input frames at a time, rounded
   up to whole transform blocks of the filter (1: the smallest, one transform
   block, 24000 frames from 96 to 44.1 kHz), at most the default block (0: the
   default again). The samples are the same, bit for bit; only when they come
   changes (quillon_input_latency). The cost is speed: each block streams the
   filter's stored spectra once, so smaller blocks take more of them per
   second of input (docs/library.md gives figures). Before the first input only
   (else QUILLON_BAD_ARGUMENT, as for a negative count); a reset keeps it. */
int quillon_set_block_frames(quillon_resampler* r, long frames);

/* Whether the object meters what it delivers, for quillon_levels: on when it
   is made. A caller that meters the output itself (quillon_meter, or on
   threads of its own) turns it off to save its cost; quillon_levels then
   returns QUILLON_BAD_ARGUMENT. 0 or a negative status. */
int quillon_measure_levels(quillon_resampler* r, int on);

/* Builds a filter's taps now, on at most `threads` threads (0: every core; the
   build itself uses two at most),
   instead of in the first quillon_create of that filter, so that a caller can
   take the time (and find a shortage of memory) up front. 0 or a negative
   status; later calls for the same filter return at once. */
int quillon_prepare_filter(int filter, int threads);
/* The name of a filter ("96->44.1 Sharp, 100Hz transition", ...), or null past
   the last one. */
const char* quillon_filter_name(int filter);
/* The name of the record a filter uses to convert input_rate to output_rate,
   as designed ("88.2->48 Sharp, 109Hz transition", ...): its frequencies scale
   with the lower of the pair's two rates. Null for equal rates (which are not
   filtered), a pair not offered or past the last filter. */
const char* quillon_pair_filter_name(int filter, int input_rate, int output_rate);
/* The accepted input rates, in increasing order, ending with a 0. */
const int* quillon_rates(void);
/* The offered output rates, in increasing order, ending with a 0. Every
   accepted input rate converts to every one of them. */
const int* quillon_output_rates(void);

/* A meter of planar doubles (full scale +-1.0), apart from any resampler: per
   channel the sample and true peaks (ITU-R BS.1770-4 Annex 2: 4-times
   oversampled at 44.1 and 48 kHz, the Annex's two middle phases at 88.2 and
   96 kHz, the samples alone at 176.4 kHz and above), and the integrated loudness (LUFS) and loudness range (LU) of all
   channels together (ITU-R BS.1770-4, EBU R128; the LFE left out, the surrounds
   weighed +1.5 dB, every other channel 1: see quillon_meter_set_speakers). `what` chooses the measures, for their cost:
   QUILLON_METER_PEAKS, QUILLON_METER_LOUDNESS or both; with QUILLON_METER_UNCLIPPED the peaks are of the samples as
   they are (a float output), else of the samples clipped to full scale as an integer output holds them. A meter of no
   measure (neither peaks nor loudness) is refused with QUILLON_BAD_ARGUMENT; a meter takes 1 to 8 channels (else
   QUILLON_CHANNELS). Used by one thread at a time. */
typedef struct quillon_meter quillon_meter;
enum { QUILLON_METER_PEAKS = 1, QUILLON_METER_LOUDNESS = 2, QUILLON_METER_UNCLIPPED = 4 };
quillon_meter* quillon_meter_create(int channels, int rate, int what, int* status);
/* The speakers of the channels, as a WAV file's channel mask names them (bit k
   for speaker k: 0x1 front left, 0x2 front right, 0x4 centre, 0x8 LFE, 0x10 and
   0x20 back left and right, 0x200 and 0x400 side left and right; the channels
   in the order of the bits set), for the loudness's weights. Without it (or
   with mask 0), 6 channels are L R C LFE Ls Rs, 8 channels L R C LFE Lb Rb Ls
   Rs, and any other channel weighs 1. 0, or QUILLON_BAD_ARGUMENT once frames
   have been added. */
int quillon_meter_set_speakers(quillon_meter* m, unsigned long mask);
/* input[c] holds the next `frames` samples of channel c. 0 or a negative status. */
int quillon_meter_add(quillon_meter* m, const double* const* input, size_t frames);
/* The peaks of a channel, linear, of everything added; the true peak includes
   the values after the last sample, as if the signal ended there. */
int quillon_meter_peaks(const quillon_meter* m, int channel, double* sample_peak, double* true_peak);
/* -infinity LUFS for silence or less than 0.4 s. */
int quillon_meter_loudness(const quillon_meter* m, double* integrated, double* range);
void quillon_meter_destroy(quillon_meter* m);

/* Output frames for a whole input of `frames` frames at input_rate converted to
   output_rate (0: 44100), into *output_frames: floor(output_rate frames /
   input_rate), except from 48 to 44.1 kHz, 2 floor(147 frames / 320); frames
   for equal rates. 0, QUILLON_RATE for a pair not offered, or
   QUILLON_BAD_ARGUMENT (no destination, more than 2^43 frames). */
int quillon_output_length(int input_rate, int output_rate, unsigned long long frames,
                          unsigned long long* output_frames);
/* The same to 44.1 kHz, as the value: 0 for a rate that is not accepted (or
   more than 2^43 frames), as for an input too short to give a frame;
   quillon_output_length tells the two apart. */
unsigned long long quillon_output_frames(int input_rate, unsigned long long frames);

/* Frees the object and everything it holds (null is accepted). */
void quillon_resampler_destroy(quillon_resampler* r);
void quillon_destroy(quillon_resampler* r); /* the older name */

/* The kernels the library runs: "portable", "avx2", "avx512" or "neon" (aarch64), the best set
   this processor runs unless the environment variable QUILLON_ISA names another
   it runs. *status (may be null) is 0, or QUILLON_KERNEL_VARIANT when QUILLON_ISA
   names no kernel set or one this processor cannot run (the best runs instead).
   A new object runs these; quillon_use_kernels chooses others for one object. */
const char* quillon_kernels(int* status);
/* The kernels one object runs from its next call on: a name quillon_kernels
   gives, or null for the library's choice above. The sets give the same
   samples within rounding (the vector sets fuse their multiply-adds, which may
   change a double's last bit, never a 16-bit sample), so the choice may change
   at any call (for a comparison of speed, say). 0,
   or QUILLON_KERNEL_VARIANT for a name of no set or of one this processor
   cannot run (nothing changes). A reset keeps the choice.
   quillon_resampler_kernels names the set the object runs (null for a null
   object). */
int quillon_use_kernels(quillon_resampler* r, const char* name);
const char* quillon_resampler_kernels(const quillon_resampler* r);

/* The version of the library running, as "0.19" (QUILLON_VERSION is the
   header's: quillon/version.h). */
const char* quillon_version(void);

/* ---- What the library does to its host ----
   Repairs: a resampler's input samples that are not audio are repaired as the
   command line's reader repairs a float file, so that one bad sample cannot
   fill a quarter second of output with NaN: a NaN or an infinity becomes
   silence (0), a value beyond +-16 (+24 dBFS) is clamped to +-16. On when the
   object is made; quillon_repair_samples(r, 0) passes the samples through as
   they are. quillon_repaired reads how many samples (of all channels) were
   made silent and how many clamped so far. The caller's input is never
   written: repaired samples are copies. Both return 0 or a negative status. */
int quillon_repair_samples(quillon_resampler* r, int on);
int quillon_repaired(const quillon_resampler* r, unsigned long long* non_finite, unsigned long long* clamped);

/* Files: the library reads and writes no file unless its caller names a
   cache folder (the command line names $QUILLON_CACHE, else
   $XDG_CACHE_HOME/quillon, else $HOME/.cache/quillon). The environment: it
   reads QUILLON_ISA alone (quillon_kernels), nothing else.
   quillon_use_cache(folder) names the folder for the whole process (null:
   none again); it applies to the filters and rates built afterwards. The
   folder keeps the Sharp filter's built taps (12 MB, one file) and the FIR
   stage's stored spectra of each pair of rates that uses them (3 to 38 MB a
   file), under names "taps-*.bin" and "spectra-*.bin", at most about 200 MB: a file
   written removes the cache's own files of other builds and the oldest spectra
   beyond eight; the user removes the folder. The program, the shared library
   and the Python module of one build share the files. A file is read whole
   into the process's memory and checked there (12 to 50 MB held per process
   while objects of that filter and rate exist, or while theirs is among the
   last two pairs of rates no object uses, the taps until exit), so
   nothing another process does to it afterwards can reach the host. Only the
   user's own files in a folder of the user's own that nobody else may write
   are used, reached through folders nobody else may write (a sticky one such
   as /tmp aside) and links of the user or of root that lie in no folder
   others may write; a folder reached otherwise is refused with
   QUILLON_BAD_ARGUMENT (and no cache). 0 or a negative status; safe to call
   from any thread. */
int quillon_use_cache(const char* folder);

#ifdef __cplusplus
}
#endif

#endif
