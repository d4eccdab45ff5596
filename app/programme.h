// An album as one programme: its tracks, in order, through one resampler, so
// that the filter runs across every join and each output receives exactly the
// samples of its own track's span.
#pragma once
#include <string>
#include <vector>

#include "app/convertFile.h"

// Converts inputs[k] into outputs[k], all of one rate and channel count (else
// refused before anything is written, naming the first that differs). The
// boundary after B input frames falls at output frame floor(B * F_out / rate),
// so that the outputs joined are the conversion of the inputs joined, bit for
// bit. 0, or a failure of quillon/status.h with its message printed; on
// failure no output is put in place.
int convertAlbum(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 const RunSettings& settings);

// One album file whose cue points (or AIFF markers) mark its tracks into one
// output per track, prefix + "01 Label" (or "01", without a label) + the
// container's extension, with the same exactness; the audio before the first
// marker is a track of its own. Each output carries the file's metadata, its
// time reference and marker moved to the track's start. 0, or a failure of
// quillon/status.h with its message printed (a file without markers: usage).
int splitAlbum(const std::string& input, const std::string& prefix, const RunSettings& settings);
