#include "app/programme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "app/conversion.h"
#include "app/outputFile.h"
#include "app/resampleStage.h"
#include "quillon/quillon.h"
#include "quillon/status.h"
#include "wav/failure.h"
#include "wav/soundInput.h"
#include "wav/wav.h"

namespace {

// One track: its input, opened and understood before anything is written, its
// output, opened under the overwrite policy, and what was measured of it.
struct Track {
    std::string input, output;
    bool reads = true;  // false: a later track of a file split at its markers
    int64_t start = 0;  // for such a split, the input frame the track begins at
    FILE* in = nullptr;
    struct stat info {};
    SoundInput sound;
    WavMetadata metadata;
    int64_t frames = 0;     // read from the input
    uint64_t boundary = 0;  // the output frame its span ends at
    OutputFile out;
    RunResults results;
    ~Track() {
        soundClose(&sound);
        if (in) std::fclose(in);
    }
};
using Tracks = std::vector<std::unique_ptr<Track>>;

// A scratch file beside the outputs that has no name, or loses it at once:
// whatever ends the run, nothing of it is left behind.
FILE* openScratch(const std::string& besideOutput) {
    const size_t slash = besideOutput.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : besideOutput.substr(0, slash + 1);
    int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::string path = folder + "/.quillon-album-XXXXXX";
        descriptor = mkostemp(path.data(), O_CLOEXEC);
        if (descriptor >= 0) unlink(path.c_str());
    }
    FILE* file = descriptor >= 0 ? fdopen(descriptor, "w+b") : nullptr;
    if (!file) {
        printFailure("No room for the album's scratch file beside %s: %s\n", besideOutput.c_str(),
                     std::strerror(errno));
        if (descriptor >= 0) close(descriptor);
    }
    return file;
}

// Opens and reads the header of every input, and refuses the album before
// anything is written when a track's rate or channel count is not the first's.
int openTracks(const Tracks& tracks, bool copyMetadata) {
    const WavFormat* first = nullptr;
    for (const auto& track : tracks) {
        if (!track->reads) continue;
        const char* name = track->input.c_str();
        const int descriptor = open(name, O_RDONLY | O_CLOEXEC);
        track->in = descriptor >= 0 ? fdopen(descriptor, "rb") : nullptr;
        if (!track->in) {
            printFailure("Failed to open input file %s!\n%s: %s\n", name, name, std::strerror(errno));
            if (descriptor >= 0) close(descriptor);
            return QUILLON_INPUT_UNREADABLE;
        }
        fstat(descriptor, &track->info);
        if (soundOpen(track->in, &track->sound, copyMetadata ? &track->metadata : nullptr) != 0 ||
            wavCheckLayout(track->sound.format) != 0) {
            printFailure("Failed to understand wave file %s.\n", name);
            const char* reason = soundFailureReason(track->sound);
            if (reason[0] != '\0') printFailure("%s: %s\n", name, reason);
            return QUILLON_INPUT_FORMAT;
        }
        const WavFormat& format = track->sound.format;
        if (format.channelCount == 0) {
            printFailure("%s: the file declares no channels.\n", name);
            return QUILLON_CHANNELS;
        }
        if (format.channelCount > wavMaxChannels) {
            printFailure("%s: a file of %d channels. Only up to eight channels are supported.\n", name,
                         format.channelCount);
            return QUILLON_CHANNELS;
        }
        if (!first) {
            first = &format;
        } else if (format.sampleRate != first->sampleRate || format.channelCount != first->channelCount) {
            printFailure(
                "%s is %u Hz with %d channel%s, but the album's first track %s is %u Hz with %d channel%s: "
                "an album's tracks share their rate and channels. Nothing converted.\n",
                name, format.sampleRate, format.channelCount, format.channelCount == 1 ? "" : "s",
                tracks[0]->input.c_str(), first->sampleRate, first->channelCount, first->channelCount == 1 ? "" : "s");
            return format.sampleRate != first->sampleRate ? QUILLON_RATE : QUILLON_CHANNELS;
        }
        // One mask for every output: a track that feeds other speakers is no part of the same stem.
        const uint32_t mask = track->sound.data.channelMask, firstMask = tracks[0]->sound.data.channelMask;
        if (mask != firstMask) {
            printFailure(
                "%s feeds the speakers of mask 0x%X, but the album's first track %s those of 0x%X: "
                "an album's tracks share their speakers. Nothing converted.\n",
                name, mask, tracks[0]->input.c_str(), firstMask);
            return QUILLON_CHANNELS;
        }
        if (copyMetadata) soundReadTrailingMetadata(&track->sound, &track->metadata);
    }
    return 0;
}

void putLe(unsigned char* at, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) at[k] = static_cast<unsigned char>(value >> (8 * k));
}

// The tracks' samples one after another, as the decoder gives them, into
// joined; each track's frame count is kept. 0, or a status with its message.
int joinTracks(const Tracks& tracks, FILE* joined) {
    const WavFormat& first = tracks[0]->sound.format;
    bool floats = false;
    for (const auto& track : tracks) floats = floats || track->sound.format.formatTag == 3;
    WavFormat format{};
    format.formatTag = floats ? 3 : 1;
    format.channelCount = first.channelCount;
    format.sampleRate = first.sampleRate;
    format.bitsPerSample = floats ? 64 : 32;
    format.blockAlign = static_cast<uint16_t>(format.channelCount * format.bitsPerSample / 8);
    format.byteRate = format.blockAlign * format.sampleRate;
    // RF64, so that an album of any length fits, with samples that hold every
    // track's exactly (32-bit integers for integer input, 64-bit floats else).
    if (wavCreateWide(joined, format, 0) != 0) return QUILLON_WRITE_FAILED;

    const int channels = first.channelCount;
    std::vector<double> samples[wavMaxChannels];
    double* block[wavMaxChannels] = {};
    const double* made[wavMaxChannels] = {};
    for (int c = 0; c < channels; ++c) {
        samples[c].resize(wavMaxBlockFrames);
        made[c] = block[c] = samples[c].data();
    }
    std::vector<unsigned char> raw(size_t{8} * channels * wavMaxBlockFrames);
    OutputSamples exact;  // 32-bit integers and floats are never dithered
    if (startSamples(&exact, nullptr, channels, format.bitsPerSample, floats, QUILLON_DITHER_NONE) != 0)
        return QUILLON_OUT_OF_MEMORY;
    uint64_t total = 0;
    for (const auto& track : tracks) {
        if (!track->reads) continue;
        for (;;) {
            int32_t got = 0;
            if (soundReadBlock(&track->sound, raw.data(), block, wavMaxBlockFrames, &got) == QUILLON_INPUT_UNREADABLE) {
                printFailure("Failed to read input file %s!\n%s: %s\n", track->input.c_str(), track->input.c_str(),
                             soundFailureReason(track->sound));
                return QUILLON_INPUT_UNREADABLE;
            }
            if (got > 0 && (packSamples(&exact, format, made, raw.data(), got) != QUILLON_OK ||
                            wavWriteImage(joined, format, raw.data(), got) != 0))
                return QUILLON_WRITE_FAILED;
            track->frames += got;
            if (got < wavMaxBlockFrames) break;
        }
        total += static_cast<uint64_t>(track->frames);
    }
    if (std::fseek(joined, 0, SEEK_SET) != 0 || wavCreateWide(joined, format, total) != 0 || std::fflush(joined) != 0 ||
        std::fseek(joined, 0, SEEK_SET) != 0)
        return QUILLON_WRITE_FAILED;
    return 0;
}

// A track's meters, or the whole programme's.
struct Levels {
    int channels = 0;
    quillon_meter* peaks[wavMaxChannels] = {};
    quillon_meter* loudness = nullptr;
    Levels() = default;
    Levels(const Levels&) = delete;
    Levels& operator=(const Levels&) = delete;
    ~Levels() { clear(); }
    void clear() {
        for (quillon_meter*& m : peaks) quillon_meter_destroy(std::exchange(m, nullptr));
        quillon_meter_destroy(std::exchange(loudness, nullptr));
    }
    // Meters from nothing, any earlier ones dropped; a surround stem's
    // loudness weighs its channels by the speakers of mask.
    int make(int count, uint32_t mask, bool floatOutput, int outputRate) {
        clear();
        int status = 0;
        channels = count;
        const int measures = QUILLON_METER_PEAKS | (floatOutput ? QUILLON_METER_UNCLIPPED : 0);
        for (int c = 0; c < channels && status == 0; ++c)
            peaks[c] = quillon_meter_create(1, outputRate, measures, &status);
        if (status == 0) loudness = quillon_meter_create(channels, outputRate, QUILLON_METER_LOUDNESS, &status);
        if (status == 0) status = quillon_meter_set_speakers(loudness, mask);
        return status;
    }
    void add(const double* const made[], size_t count) {
        quillon_meter_add(loudness, made, count);
        addPeaks(made, count);
    }
    void addPeaks(const double* const made[], size_t count) {
        for (int c = 0; c < channels; ++c) quillon_meter_add(peaks[c], made + c, count);
    }
    double truePeak() const {
        double highest = 0.0;
        for (int c = 0; c < channels; ++c) {
            double samplePeak = 0.0, truePeak = 0.0;
            quillon_meter_peaks(peaks[c], 0, &samplePeak, &truePeak);
            highest = std::max(highest, truePeak);
        }
        return highest;
    }
    void fill(RunResults* results) const {
        for (int c = 0; c < channels; ++c) {
            double samplePeak = 0.0, truePeak = 0.0;
            quillon_meter_peaks(peaks[c], 0, &samplePeak, &truePeak);
            results->samplePeak[c] = static_cast<float>(samplePeak);
            results->truePeak[c] = static_cast<float>(truePeak);
        }
        quillon_meter_loudness(loudness, &results->loudness, &results->loudnessRange);
    }
};

// The filtered programme, read back and cut at the tracks' boundaries (a copy
// of each track's metadata, for the tracks may be written again): each
// span scaled by the gain, metered, dithered (one stream of dithers across the
// album) and written to its track's output with the track's own metadata.
// With writtenPeak, the true peak of the samples as written (dithered and
// quantized, decoded again) is measured there, and the outputs may be written
// again: they are then not made durable on the way.
// The tracks' dithers go on from start (null: a new stream), and where the
// last track's stand is left in reached.
int writeTracks(const Tracks& tracks, SoundInput* filtered, const RunSettings& settings, double gain,
                const quillon_quantizer* start, DitherStream* reached, Levels* programme, Levels* writtenPeak) {
    const int channels = filtered->format.channelCount;
    const uint32_t inputRate = tracks[0]->sound.format.sampleRate;
    const uint32_t mask = tracks[0]->sound.data.channelMask;
    std::vector<double> samples[2 * wavMaxChannels];
    double *block[wavMaxChannels] = {}, *decoded[wavMaxChannels] = {};
    const double *made[wavMaxChannels] = {}, *written[wavMaxChannels] = {};
    for (int c = 0; c < channels; ++c) {
        samples[c].resize(wavMaxBlockFrames);
        samples[wavMaxChannels + c].resize(wavMaxBlockFrames);
        made[c] = block[c] = samples[c].data();
        written[c] = decoded[c] = samples[wavMaxChannels + c].data();
    }
    std::vector<unsigned char> raw(size_t{8} * channels * wavMaxBlockFrames), again(raw.size());
    uint64_t position = 0;
    for (const auto& track : tracks) {
        Levels levels;
        if (levels.make(channels, mask, settings.floatOutput, settings.outputRate) != 0) return QUILLON_OUT_OF_MEMORY;
        const auto span = static_cast<uint32_t>(track->boundary - position);
        SoundOutput output;
        const char* name = track->output.c_str();
        soundPrepare(&output, settings.container, track->out.file, name, track->out.seekable, settings.outputBits,
                     settings.floatOutput, static_cast<uint16_t>(channels), inputRate, true,
                     WavMetadata(track->metadata));
        output.channelMask = mask;
        // The scratch file has no 4 GB bound; a track's own container may.
        if (span > soundLargestFrames(output)) {
            printFailure("%s: the output would exceed %s.\n", name, soundLimitText(output));
            return QUILLON_INPUT_FORMAT;
        }
        if (soundCreate(&output, static_cast<uint32_t>(settings.outputRate), span) != 0) {
            printFailure("Failed to create wave file %s.\n", name);
            return QUILLON_WRITE_FAILED;
        }
        OutputSamples samples;
        const quillon_quantizer* from = reached->last.q ? reached->last.q : start;
        if (startSamples(&samples, from, channels, settings.outputBits, settings.floatOutput, settings.ditherType) != 0)
            return QUILLON_OUT_OF_MEMORY;
        for (uint32_t done = 0; done < span;) {
            const auto count = static_cast<int32_t>(std::min<uint32_t>(wavMaxBlockFrames, span - done));
            int32_t got = 0;
            if (soundReadBlock(filtered, raw.data(), block, count, &got) != 0 || got != count) {
                printFailure("The album's filtered samples could not be read back.\n");
                return QUILLON_INPUT_UNREADABLE;
            }
            if (gain != 1.0)
                for (int c = 0; c < channels; ++c)
                    for (int32_t k = 0; k < count; ++k) block[c][k] *= gain;
            levels.add(made, static_cast<size_t>(count));
            programme->add(made, static_cast<size_t>(count));
            errno = 0;
            if (writeSamples(&samples, &output, made, raw.data(), count) != QUILLON_OK) {
                printFailure("Failed to write output file %s!\n%s: %s\n", name, name, std::strerror(errno));
                return QUILLON_WRITE_FAILED;
            }
            if (writtenPeak) {
                // The block's file image, as a WAV file's for every container.
                const size_t bytes = static_cast<size_t>(count) * output.format.blockAlign;
                FILE* image = fmemopen(raw.data(), bytes, "rb");
                if (!image) return QUILLON_OUT_OF_MEMORY;
                const quillon_status read = wavReadBlock(image, output.format, again.data(), decoded, count);
                std::fclose(image);
                // The image was packed a moment ago: one that does not decode is a fault of the program's own.
                if (read != QUILLON_OK) return QUILLON_INTERNAL;
                writtenPeak->addPeaks(written, static_cast<size_t>(count));
            } else {
                keepOutputDurable(&track->out);
            }
            done += static_cast<uint32_t>(count);
        }
        if (soundFinish(&output, span) != 0) {
            printFailure("Failed to write output file %s!\n%s: %s\n", name, name, std::strerror(errno));
            return QUILLON_WRITE_FAILED;
        }
        RunResults& results = track->results;
        results.channels = channels;
        results.inputRate = inputRate;
        results.inputFrames = static_cast<uint64_t>(track->frames);
        results.outputFrames = span;
        results.floatOutput = settings.floatOutput;
        results.clipped = samplesClipped(samples);
        results.clipPeak = samplesPeak(samples);
        keepDithers(reached, &samples);
        results.nonFinite = track->sound.decoding.nonFinite;
        results.clamped = track->sound.decoding.clamped;
        levels.fill(&results);
        position = track->boundary;
    }
    return 0;
}

// Each output back to no bytes, for the tracks to be written again.
int rewindOutputs(const Tracks& tracks) {
    for (const auto& track : tracks) {
        if (std::fflush(track->out.file) != 0 || ftruncate(fileno(track->out.file), 0) != 0 ||
            std::fseek(track->out.file, 0, SEEK_SET) != 0) {
            printFailure("Failed to write output file %s!\n%s: %s\n", track->output.c_str(), track->output.c_str(),
                         std::strerror(errno));
            return QUILLON_WRITE_FAILED;
        }
    }
    return 0;
}

// A CD is burnt gapless only when every track but the last is a whole number
// of sectors: each boundary moves to the nearest sector boundary of the
// output (never past the next, nor before the last), the audio joined as it was.
void moveToSectors(const Tracks& tracks) {
    constexpr uint64_t sector = 588;
    uint64_t previous = 0;
    for (size_t k = 0; k + 1 < tracks.size(); ++k) {
        Track& track = *tracks[k];
        const uint64_t nearest = (track.boundary + sector / 2) / sector * sector;
        const uint64_t moved = std::clamp(nearest, previous, tracks.back()->boundary);
        track.results.boundaryMoved = static_cast<int64_t>(moved) - static_cast<int64_t>(track.boundary);
        track.results.boundaryMovable = true;
        track.boundary = previous = moved;
    }
}

// The tracks written from the filtered programme. Under a ceiling the gain
// starts where the filter's doubles reach it (never above the gain asked for)
// and is lowered again, the outputs written anew from the same dithers, for as
// long as the samples as written (the dither and the rounding add to the
// peaks) pass it. *gainDb receives the gain applied.
int writeProgramme(const Tracks& tracks, FILE* filtered, const RunSettings& settings, const RunResults& unscaled,
                   Levels* programme, double* gainDb) {
    double gain = std::pow(10.0, settings.gainDb / 20.0);
    const double ceiling = std::pow(10.0, settings.ceilingDb / 20.0);
    double highest = 0.0;
    for (int c = 0; c < unscaled.channels; ++c) highest = std::max(highest, double{unscaled.truePeak[c]});
    if (settings.ceiling && gain * highest > ceiling) gain = ceiling / highest;
    DitherStream ownDithers;
    DitherStream* const dithers = settings.dithers ? settings.dithers : &ownDithers;
    for (int attempt = 0;; ++attempt) {
        std::fseek(filtered, 0, SEEK_SET);
        SoundInput filteredInput;
        if (soundOpen(filtered, &filteredInput, nullptr) != 0) {
            printFailure("The album's filtered samples could not be read back.\n");
            return QUILLON_INPUT_UNREADABLE;
        }
        Levels written;
        const uint32_t mask = tracks[0]->sound.data.channelMask;
        if (programme->make(unscaled.channels, mask, settings.floatOutput, settings.outputRate) != 0 ||
            written.make(unscaled.channels, mask, settings.floatOutput, settings.outputRate) != 0)
            return QUILLON_OUT_OF_MEMORY;
        // Every attempt dithers from where the album's first track starts.
        DitherStream attemptDithers;
        int status = writeTracks(tracks, &filteredInput, settings, gain, dithers->last.q, &attemptDithers, programme,
                                 settings.ceiling ? &written : nullptr);
        if (status != 0) return status;
        const double reached = std::max(written.truePeak(), programme->truePeak());
        if (!settings.ceiling || reached <= ceiling) {
            if (attemptDithers.last.q) dithers->last = std::move(attemptDithers.last);
            break;
        }
        // Each pass takes the excess off the gain, and a thousandth of a dB more.
        if (attempt == 7) {
            printFailure("The true peak stays above the ceiling at every gain tried.\n");
            return QUILLON_INTERNAL;
        }
        gain *= ceiling / reached * 0.99988;
        status = rewindOutputs(tracks);
        if (status != 0) return status;
    }
    *gainDb = 20.0 * std::log10(gain);
    return 0;
}

// A file name's part from a marker's label: no folders, no control characters.
std::string namePart(const std::string& label) {
    std::string part;
    for (const char c : label) part += c == '/' || static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    return part == "." || part == ".." ? std::string() : part;
}

// The file of the first track split at its cue points (AIFF markers read as
// cue points): one track from each marker (and one from the start before the
// first), named prefix + "01 Label" (or "01") + the container's extension,
// each with the file's metadata, its time reference moved to the track's start
// and its marker at the track's first frame. 0, or QUILLON_USAGE for a file
// without markers.
int splitAtMarkers(Tracks* tracks, const std::string& prefix, const RunSettings& settings) {
    Track& album = *tracks->front();
    const uint32_t rate = album.sound.format.sampleRate;
    std::vector<WavCuePoint> points = wavCuePoints(album.metadata, rate, rate);
    std::stable_sort(points.begin(), points.end(),
                     [](const WavCuePoint& a, const WavCuePoint& b) { return a.offset < b.offset; });
    if (points.empty()) {
        printFailure("%s holds no cue points or markers to split it at.\n", album.input.c_str());
        return QUILLON_USAGE;
    }
    if (points.front().offset > 0) points.insert(points.begin(), WavCuePoint{0, 0, ""});
    WavMetadata shared = std::move(album.metadata);
    shared.cue.clear();
    std::erase_if(shared.lists, [](const std::vector<unsigned char>& list) {
        return list.size() >= 4 && std::memcmp(list.data(), "adtl", 4) == 0;
    });
    Tracks split;
    for (size_t k = 0; k < points.size(); ++k) {
        if (k > 0 && points[k].offset == points[k - 1].offset) continue;
        std::unique_ptr<Track> track = split.empty() ? std::move(tracks->front()) : std::make_unique<Track>();
        track->reads = split.empty();
        track->start = points[k].offset;
        track->input = album.input;
        track->info = album.info;
        char number[16];
        std::snprintf(number, sizeof number, "%02zu", split.size() + 1);
        const std::string label = namePart(points[k].label);
        track->output = prefix + number + (label.empty() ? "" : " " + label) +
                        soundContainerExtension(settings.container);
        if (settings.copyMetadata) {
            track->metadata = shared;
            // The broadcast time reference counts samples since midnight to the first one.
            if (track->metadata.bext.size() >= 346) {
                uint64_t reference = 0;
                for (int b = 0; b < 8; ++b) reference |= uint64_t{track->metadata.bext[338 + b]} << (8 * b);
                putLe(track->metadata.bext.data() + 338, reference + points[k].offset, 8);
            }
            wavAddCuePoint(&track->metadata, 1, 0, points[k].label.c_str());
        }
        split.push_back(std::move(track));
    }
    *tracks = std::move(split);
    return 0;
}

// The conversion proper, every output opened; convertAlbum puts them in place.
// With splitPrefix, the one track is split at its markers into outputs named so.
int convertTracks(Tracks* trackList, const RunSettings& settings, const std::string* splitPrefix, RunResults* whole,
                  double* gainDb) {
    const Tracks& tracks = *trackList;
    int status = openTracks(tracks, settings.copyMetadata || splitPrefix);
    if (status == 0 && splitPrefix) status = splitAtMarkers(trackList, *splitPrefix, settings);
    if (status != 0) return status;
    for (const auto& track : tracks) {
        if (openOutputFile(track->output.c_str(), track->info, settings.container, settings.outputRate, &track->out) !=
            0)
            return QUILLON_OUTPUT_REFUSED;
    }
    const std::string& beside = tracks[0]->output;
    std::unique_ptr<FILE, int (*)(FILE*)> joined(openScratch(beside), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> filtered(openScratch(beside), std::fclose);
    if (!joined || !filtered) return QUILLON_OUTPUT_REFUSED;
    status = joinTracks(tracks, joined.get());
    if (status == QUILLON_WRITE_FAILED) printFailure("The album's scratch file could not be written.\n");
    if (status != 0) return status;
    // A split file's frames shared out from its markers, as far as the file reached.
    if (splitPrefix) {
        const int64_t total = tracks[0]->frames;
        for (size_t k = 0; k < tracks.size(); ++k) {
            const int64_t end = k + 1 < tracks.size() ? std::min(total, tracks[k + 1]->start) : total;
            tracks[k]->frames = std::max<int64_t>(0, end - std::min(total, tracks[k]->start));
        }
    }

    // The joined input through one resampler, into doubles kept whole.
    const std::string joinedName = tracks.size() == 1 ? tracks[0]->input
                                                      : "the album's " + std::to_string(tracks.size()) + " tracks";
    // The filtered doubles kept whole: the gain, the dither and the tracks' metadata come after.
    RunSettings scratch = settings;
    scratch.outputBits = 64;
    scratch.floatOutput = true;
    scratch.ditherType = 0;
    scratch.container = SoundContainer::wav;
    scratch.dithers = nullptr;
    scratch.gainDb = 0.0;
    scratch.copyMetadata = false;
    scratch.showProgress = false;
    ConversionJob job{joined.get(), joinedName.c_str(), filtered.get(), "a scratch file, to be written out", true,
                      &scratch};
    job.results = whole;
    job.wideOutput = true;  // the doubles of an album hours long pass a WAV file's 4 GB
    // The line names what the tracks receive, not the scratch file the filter writes.
    const bool dithered = !settings.floatOutput && settings.outputBits < 32 && settings.ditherType > 0;
    std::string writing = std::to_string(settings.outputBits) + "-bit" + (settings.floatOutput ? " float " : " ") +
                          soundContainerName(settings.container) + " at " + std::to_string(settings.outputRate) +
                          " Hz with '" + wavDitherNames[dithered ? settings.ditherType : 0] + "' to " +
                          tracks[0]->output;
    if (tracks.size() > 1)
        writing += " and " + std::to_string(tracks.size() - 1) + (tracks.size() > 2 ? " more files" : " more");
    job.writing = writing.c_str();
    status = convertStream(job);
    if (status != 0) return status;

    // Each boundary at floor(B * F_out / F_in) of the frames B before it; the
    // last track takes what the filter gave after it.
    const uint32_t inputRate = tracks[0]->sound.format.sampleRate;
    uint64_t before = 0;
    for (const auto& track : tracks) {
        before += static_cast<uint64_t>(track->frames);
        track->boundary = std::min<uint64_t>(whole->outputFrames,
                                             before * static_cast<uint64_t>(settings.outputRate) / inputRate);
    }
    tracks.back()->boundary = whole->outputFrames;
    if (settings.cdSectors) moveToSectors(tracks);

    Levels programme;
    status = writeProgramme(tracks, filtered.get(), settings, *whole, &programme, gainDb);
    if (status != 0) return status;
    programme.fill(whole);
    // The filter wrote doubles of its input joined; the tracks' outputs and inputs say the rest.
    whole->floatOutput = settings.floatOutput;
    whole->clipped = whole->nonFinite = whole->clamped = 0;
    whole->clipPeak = 0.0;
    for (const auto& track : tracks) {
        whole->clipped += track->results.clipped;
        whole->clipPeak = std::max(whole->clipPeak, track->results.clipPeak);
        whole->nonFinite += track->results.nonFinite;
        whole->clamped += track->results.clamped;
    }
    return 0;
}

}  // namespace

namespace {

// What convertAlbum and splitAlbum share: the run, the outputs put in place
// (or none), and the lines of the tracks and of the whole.
int runTracks(Tracks tracks, const RunSettings& settings, const std::string* splitPrefix) {
    guardAgainstSignals();
    clearFailures();  // the report's error names what failed in this run
    const int built = prepareFilter(settings.filterIndex, settings.threads, 0,
                                    static_cast<uint32_t>(settings.outputRate));
    if (built != 0) return built;
    RunResults whole;
    RunSettings applied = settings;
    int status = convertTracks(&tracks, settings, splitPrefix, &whole, &applied.gainDb);
    if (status == 0 && settings.ceiling && applied.gainDb < settings.gainDb - 0.005)
        std::fprintf(stderr,
                     "%s: gain lowered to %+.2f dB, so that the true peak as written stays at or under %+.2f dBTP.\n",
                     tracks.size() == 1 ? tracks[0]->output.c_str() : "The album", applied.gainDb, settings.ceilingDb);
    for (const auto& track : tracks) {
        if (status != 0) {
            if (track->out.file) discardOutputFile(&track->out);
            continue;
        }
        status = commitOutputFile(&track->out);
    }
    for (const auto& track : tracks) {
        const bool written = status == 0 && track->results.channels > 0;
        if (written && !informationSilenced()) reportLevels(track->output.c_str(), track->results, applied.gainDb);
        if (written) reportClipping(track->output.c_str(), track->results);
        if (written && track->results.boundaryMovable && !informationSilenced())
            std::fprintf(stderr, "%s: its end moved %+lld frames, onto a CD sector boundary.\n", track->output.c_str(),
                         static_cast<long long>(track->results.boundaryMoved));
        if (settings.report)
            writeReport(settings.report, track->input.c_str(), track->output.c_str(), applied, status, track->results);
    }
    if (status == 0 && tracks.size() > 1 && !informationSilenced()) {
        const std::string name = "The album of " + std::to_string(tracks.size()) + " tracks";
        reportLevels(name.c_str(), whole, applied.gainDb);
    }
    // A ceiling's run of one file is no album of its own.
    if (settings.report && (tracks.size() > 1 || splitPrefix)) {
        std::vector<std::string> inputs, outputs;
        for (const auto& track : tracks) {
            if (track->reads) inputs.push_back(track->input);
            if (!track->output.empty()) outputs.push_back(track->output);
        }
        writeAlbumReport(settings.report, splitPrefix ? "split" : "gapless", inputs, outputs, applied, status, whole);
    }
    return status;
}

}  // namespace

int convertAlbum(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 const RunSettings& settings) {
    // The front end hands over an output for every input, and at least one.
    if (inputs.empty() || inputs.size() != outputs.size()) {
        printFailure("Internal error: an album of %zu inputs and %zu outputs.\n", inputs.size(), outputs.size());
        return QUILLON_INTERNAL;
    }
    Tracks tracks;
    for (size_t k = 0; k < inputs.size(); ++k) {
        tracks.push_back(std::make_unique<Track>());
        tracks.back()->input = inputs[k];
        tracks.back()->output = outputs[k];
    }
    return runTracks(std::move(tracks), settings, nullptr);
}

int splitAlbum(const std::string& input, const std::string& prefix, const RunSettings& settings) {
    Tracks tracks;
    tracks.push_back(std::make_unique<Track>());
    tracks.back()->input = input;
    return runTracks(std::move(tracks), settings, &prefix);
}
