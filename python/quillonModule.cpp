// The Python module quillon: numpy arrays through the library's C API alone.
// resample() converts a whole array, a Resampler takes a stream in blocks, a
// Meter and a Quantizer are the library's. The samples reach the library in
// pieces, straight from the array when each channel's doubles lie one after
// another (a mono array, a Fortran-ordered one, a (channels, frames) one read
// along its last axis), else through a small buffer, so that no call holds a
// whole second copy of its input; the output comes back through a buffer of
// the same size, in the input's type. The library runs with the interpreter's
// lock released, taken back between pieces to see a Ctrl-C.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quillon/quillon.h"

namespace {

constexpr int maxChannels = 8;
// Frames of a piece of input, and of output, per library call: small buffers,
// still few calls for the filter's whole seconds.
constexpr size_t pieceFrames = 1 << 16;

// A returned status of none of the library's: a Ctrl-C (or another signal
// whose handler raised) stopped the work between two pieces.
constexpr long interrupted = 1;

// The sample types taken and given: floats of full scale 1.0, integers of
// full scale 2^15 or 2^31.
enum class Kind { float64, float32, int16, int32 };

int typeOf(Kind kind) {
    switch (kind) {
    case Kind::float32: return NPY_FLOAT;
    case Kind::int16: return NPY_INT16;
    case Kind::int32: return NPY_INT32;
    default: return NPY_DOUBLE;
    }
}

// Samples as an array lays them out: frame k of channel c at
// data + k * frameStride + c * channelStride bytes, aligned, in native order.
struct SampleArray {
    const char* data = nullptr;
    size_t frames = 0;
    int channels = 0;
    npy_intp frameStride = 0, channelStride = 0;
    Kind kind = Kind::float64;
};

double sampleAt(const char* at, Kind kind) {
    switch (kind) {
    case Kind::float32: return *reinterpret_cast<const float*>(at);
    case Kind::int16: return *reinterpret_cast<const int16_t*>(at) / 32768.0;
    case Kind::int32: return *reinterpret_cast<const int32_t*>(at) / 2147483648.0;
    default: return *reinterpret_cast<const double*>(at);
    }
}

// An integer of full scale 2^(bits - 1), as the library's integer forms give
// it: rounded to nearest, ties to even, and saturated.
template <typename Integer>
Integer toInteger(double value) {
    constexpr double fullScale = -static_cast<double>(std::numeric_limits<Integer>::min());
    const double scaled = std::nearbyint(value * fullScale);
    return std::isnan(scaled) ? 0 : static_cast<Integer>(std::clamp(scaled, -fullScale, fullScale - 1));
}

// Planar doubles of frames [at, at + count): the array's own memory where it
// holds them so, else copies in `buffer`.
void pointAtSamples(const SampleArray& a, size_t at, size_t count, std::vector<double>& buffer, const double** planar) {
    const bool direct = a.kind == Kind::float64 && a.frameStride == sizeof(double);
    if (!direct) buffer.resize(count * static_cast<size_t>(a.channels));
    for (int c = 0; c < a.channels; ++c) {
        const char* first = a.data + static_cast<npy_intp>(at) * a.frameStride + c * a.channelStride;
        if (direct) {
            planar[c] = reinterpret_cast<const double*>(first);
            continue;
        }
        double* copy = buffer.data() + static_cast<size_t>(c) * count;
        for (size_t k = 0; k < count; ++k) copy[k] = sampleAt(first + static_cast<npy_intp>(k) * a.frameStride, a.kind);
        planar[c] = copy;
    }
}

// Where output samples go: frame k of channel c at data + k * frameStride +
// c * channelStride elements of the kind's type.
struct SampleOutput {
    char* data;
    npy_intp frameStride, channelStride;
    Kind kind;
};

template <typename T, typename Convert>
void putAs(const SampleOutput& o, double* const* planar, int channels, size_t at, size_t count, Convert convert) {
    T* into = reinterpret_cast<T*>(o.data);
    for (int c = 0; c < channels; ++c)
        for (size_t k = 0; k < count; ++k)
            into[static_cast<npy_intp>(at + k) * o.frameStride + c * o.channelStride] = convert(planar[c][k]);
}

// Frames [at, at + count) of the output from `count` planar doubles.
void putSamples(const SampleOutput& o, double* const* planar, int channels, size_t at, size_t count) {
    switch (o.kind) {
    case Kind::float32:
        return putAs<float>(o, planar, channels, at, count, [](double v) { return static_cast<float>(v); });
    case Kind::int16: return putAs<int16_t>(o, planar, channels, at, count, toInteger<int16_t>);
    case Kind::int32: return putAs<int32_t>(o, planar, channels, at, count, toInteger<int32_t>);
    default: return putAs<double>(o, planar, channels, at, count, [](double v) { return v; });
    }
}

// The interpreter's lock, given up while the library works and taken back
// between pieces, where a signal's handler runs: a Ctrl-C stops a long call
// within a piece instead of at its end.
struct ReleasedLock {
    PyThreadState* state = PyEval_SaveThread();
    ~ReleasedLock() { PyEval_RestoreThread(state); }
    // Whether to go on: false when a handler raised (the exception is set).
    bool checkSignals() {
        PyEval_RestoreThread(state);
        const bool go = PyErr_CheckSignals() == 0;
        state = PyEval_SaveThread();
        return go;
    }
};

// Feeds `in` (none: null) to the library in pieces, then ends the input when
// `finishing`, and hands all it delivers to take(planar, count); between
// pieces it looks for signals (`lock`, when given).
template <typename Take>
long pumpSamples(quillon_resampler* r, int channels, const SampleArray* in, bool finishing, ReleasedLock* lock,
                 Take take) {
    if (channels > maxChannels) return QUILLON_CHANNELS;
    try {
        std::vector<double> inBuffer;
        const auto outBuffer = std::make_unique_for_overwrite<double[]>(pieceFrames * static_cast<size_t>(channels));
        double* out[maxChannels];
        for (int c = 0; c < channels; ++c) out[c] = outBuffer.get() + static_cast<size_t>(c) * pieceFrames;
        // An empty block goes in too: after the end, the library refuses it.
        size_t at = 0;
        while (in) {
            const size_t count = std::min(pieceFrames, in->frames - at);
            const double* planar[maxChannels];
            pointAtSamples(*in, at, count, inBuffer, planar);
            long got = quillon_process(r, planar, count, out, pieceFrames);
            // What does not fit waits in the library for calls of no input.
            for (; got > 0; got = quillon_process(r, planar, 0, out, pieceFrames)) {
                take(out, static_cast<size_t>(got));
                if (got < static_cast<long>(pieceFrames)) break;
            }
            if (got < 0) return got;
            at += count;
            if (at >= in->frames) break;
            if (lock && !lock->checkSignals()) return interrupted;
        }
        long got = 0;
        while (finishing && (got = quillon_finish(r, out, pieceFrames)) > 0) {
            take(out, static_cast<size_t>(got));
            if (lock && !lock->checkSignals()) return interrupted;
        }
        return got;
    } catch (const std::bad_alloc&) {
        return QUILLON_OUT_OF_MEMORY;
    }
}

// The library's text for a status; for a refused configuration, its values too.
PyObject* raiseStatus(long status, const quillon_config* config = nullptr) {
    if (status == interrupted) return nullptr;  // the handler's exception stands
    PyObject* type = status == QUILLON_OUT_OF_MEMORY ? PyExc_MemoryError
                     : status == QUILLON_INTERNAL    ? PyExc_RuntimeError
                                                     : PyExc_ValueError;
    const char* text = quillon_status_text(static_cast<int>(status));
    if (!config) return PyErr_Format(type, "%s", text);
    return PyErr_Format(type, "%s (rate %d to %d, %d channels, filter %d, threads %d)", text, config->input_rate,
                        config->output_rate, config->channels, config->filter, config->threads);
}

// The samples of `x`, its axis `axis` (0 or -1, as numpy counts) the frames,
// or null with the exception set. Floats of full scale 1.0, or 16 and 32-bit
// integers of full scale 2^15 and 2^31; other floats are widened to doubles.
PyArrayObject* readSamples(PyObject* x, SampleArray* samples, int axis = 0) {
    auto* array = reinterpret_cast<PyArrayObject*>(PyArray_FROM_OF(x, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
    if (!array) return nullptr;
    const int type = PyArray_TYPE(array);
    const bool integer16 = PyTypeNum_ISSIGNED(type) && PyArray_ITEMSIZE(array) == 2;
    const bool integer32 = PyTypeNum_ISSIGNED(type) && PyArray_ITEMSIZE(array) == 4;
    if (!PyTypeNum_ISFLOAT(type) && !integer16 && !integer32) {
        PyErr_Format(PyExc_TypeError,
                     "samples are floating-point numbers of full scale 1.0 or 16 or 32-bit integers, not %R",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        Py_DECREF(array);
        return nullptr;
    }
    if (PyTypeNum_ISFLOAT(type) && type != NPY_DOUBLE && type != NPY_FLOAT) {  // half or long double
        PyObject* doubles = PyArray_FROM_OTF(reinterpret_cast<PyObject*>(array), NPY_DOUBLE,
                                             NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST);
        Py_DECREF(array);
        if (!doubles) return nullptr;
        array = reinterpret_cast<PyArrayObject*>(doubles);
    }
    const int dimensions = PyArray_NDIM(array);
    if (dimensions != 1 && dimensions != 2) {
        PyErr_Format(PyExc_ValueError, "samples are an array of (frames,) or (frames, channels), not of %d dimensions",
                     dimensions);
        Py_DECREF(array);
        return nullptr;
    }
    if (axis < -dimensions || axis >= dimensions) {
        PyErr_Format(PyExc_ValueError, "axis %d of samples of %d dimensions", axis, dimensions);
        Py_DECREF(array);
        return nullptr;
    }
    const int time = axis < 0 ? axis + dimensions : axis, across = 1 - time;
    samples->data = PyArray_BYTES(array);
    samples->frames = static_cast<size_t>(PyArray_DIM(array, time));
    samples->channels = dimensions == 1 ? 1 : static_cast<int>(std::min<npy_intp>(PyArray_DIM(array, across), INT_MAX));
    samples->frameStride = PyArray_STRIDE(array, time);
    samples->channelStride = dimensions == 1 ? 0 : PyArray_STRIDE(array, across);
    samples->kind = PyArray_TYPE(array) == NPY_FLOAT ? Kind::float32
                    : integer16                      ? Kind::int16
                    : integer32                      ? Kind::int32
                                                     : Kind::float64;
    return array;
}

// A new C-ordered array of `kind` holding `frames` frames as the input held
// them: (frames,) of `dimensions` 1, else (frames, channels) for a time axis of
// 0 and (channels, frames) for 1; *output says where its samples go.
PyObject* newSamples(size_t frames, int channels, int dimensions, int timeAxis, Kind kind, SampleOutput* output) {
    const auto length = static_cast<npy_intp>(frames);
    const bool across = dimensions == 2 && timeAxis == 1;
    const npy_intp dims[2] = {across ? channels : length, across ? length : channels};
    PyObject* result = PyArray_EMPTY(dimensions, dims, typeOf(kind), 0);
    if (!result) return nullptr;
    *output = {static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result))), across ? 1 : channels,
               across ? length : 1, kind};
    return result;
}

// A filter by number or by name ("sharp", "Light", ...): its number, or -1
// with the exception set.
int filterOf(PyObject* filter) {
    if (PyLong_Check(filter)) {
        const long number = PyLong_AsLong(filter);
        if (number == -1 && PyErr_Occurred()) return -1;
        return number < 0 || number > INT_MAX ? INT_MAX : static_cast<int>(number);  // refused by the library
    }
    if (PyUnicode_Check(filter)) {
        const char* name = PyUnicode_AsUTF8(filter);
        if (!name) return -1;
        std::string lower(name);
        for (char& letter : lower) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        const char* names[] = {"sharp", "light", "medium"};
        for (int k = 0; k < 3; ++k)
            if (lower == names[k]) return k;
        PyErr_Format(PyExc_ValueError, "no filter named %R: 'sharp', 'light' or 'medium' (or 0, 1, 2)", filter);
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "a filter is a number or a name, not %R", filter);
    return -1;
}

PyObject* resample(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", "in_rate", "out_rate", "filter", "axis", "threads", "repair", nullptr};
    PyObject *x = nullptr, *filter = nullptr;
    quillon_config config{};
    config.output_rate = 44100;
    int axis = 0, repair = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oi|i$Oiip:resample", const_cast<char**>(keywords), &x,
                                     &config.input_rate, &config.output_rate, &filter, &axis, &config.threads, &repair))
        return nullptr;
    if (filter && (config.filter = filterOf(filter)) < 0) return nullptr;
    SampleArray in;
    PyArrayObject* array = readSamples(x, &in, axis);
    if (!array) return nullptr;
    config.channels = in.channels;
    int status = 0;
    quillon_resampler* r = nullptr;
    Py_BEGIN_ALLOW_THREADS  // the first object of a filter builds its taps
        r = quillon_create(&config, &status);
    Py_END_ALLOW_THREADS quillon_repair_samples(r, repair);
    quillon_measure_levels(r, 0);
    unsigned long long length = 0;
    quillon_output_length(config.input_rate, config.output_rate, in.frames, &length);
    const auto total = static_cast<size_t>(length);
    const int dimensions = PyArray_NDIM(array);
    SampleOutput output{};
    PyObject* result = r ? newSamples(total, in.channels, dimensions, axis < 0 ? axis + dimensions : axis, in.kind,
                                      &output)
                         : nullptr;
    long pumped = 0;
    if (result) {
        ReleasedLock lock;
        size_t delivered = 0;
        pumped = pumpSamples(r, in.channels, &in, true, &lock, [&](double* const* planar, size_t count) {
            count = std::min(count, total - delivered);  // never beyond the length rule's frames
            putSamples(output, planar, in.channels, delivered, count);
            delivered += count;
        });
        if (pumped == 0 && delivered != total) pumped = QUILLON_INTERNAL;
    }
    quillon_destroy(r);
    Py_DECREF(array);
    if (!r) return raiseStatus(status, &config);
    if (pumped == 0) return result;
    Py_XDECREF(result);
    return raiseStatus(pumped);
}

// A block through a quantizer of `channels` channels: int32 samples of its
// bits, of the block's shape, or null with the exception set.
PyObject* quantizeWith(quillon_quantizer* q, int channels, PyObject* y) {
    SampleArray in;
    PyArrayObject* array = readSamples(y, &in);
    if (!array) return nullptr;
    if (in.channels != channels) {
        PyErr_Format(PyExc_ValueError, "a block of %d channels for a quantizer of %d", in.channels, channels);
        Py_DECREF(array);
        return nullptr;
    }
    const npy_intp dims[2] = {static_cast<npy_intp>(in.frames), in.channels};
    PyObject* result = PyArray_EMPTY(PyArray_NDIM(array), dims, NPY_INT32, 0);
    long done = 0;
    if (result) {
        auto* into = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
        ReleasedLock lock;
        try {
            std::vector<double> buffer;
            for (size_t at = 0; at < in.frames && done >= 0; at += pieceFrames) {
                const size_t count = std::min(pieceFrames, in.frames - at);
                const double* planar[maxChannels];
                pointAtSamples(in, at, count, buffer, planar);
                done = quillon_quantize(q, planar, count, into + at * static_cast<size_t>(in.channels));
                if (done >= 0 && !lock.checkSignals()) done = interrupted;
            }
        } catch (const std::bad_alloc&) {
            done = QUILLON_OUT_OF_MEMORY;
        }
    }
    Py_DECREF(array);
    if (done >= 0 && done != interrupted) return result;
    Py_XDECREF(result);
    return result ? raiseStatus(done) : nullptr;
}

// A whole array to 16, 24 or 32-bit integers through a new quantizer: the samples
// the command line writes for the same doubles.
PyObject* quantize(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"y", "bits", "dither", nullptr};
    PyObject* y = nullptr;
    int bits = 16, dither = QUILLON_DITHER_SHAPED_TPDF;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$ii:quantize", const_cast<char**>(keywords), &y, &bits, &dither))
        return nullptr;
    SampleArray in;
    PyArrayObject* array = readSamples(y, &in);
    if (!array) return nullptr;
    Py_DECREF(array);
    int status = 0;
    quillon_quantizer* q = quillon_quantizer_create(in.channels, bits, dither, &status);
    if (!q) return raiseStatus(status);
    PyObject* result = quantizeWith(q, in.channels, y);
    quillon_quantizer_destroy(q);
    return result;
}

PyObject* outputFrames(PyObject*, PyObject* args) {
    int rate = 0, outRate = 44100;
    long long frames = 0;
    if (!PyArg_ParseTuple(args, "iL|i:output_frames", &rate, &frames, &outRate)) return nullptr;
    if (frames < 0) return raiseStatus(QUILLON_BAD_ARGUMENT);
    unsigned long long length = 0;
    const int status = quillon_output_length(rate, outRate, static_cast<unsigned long long>(frames), &length);
    if (status != 0) return raiseStatus(status);
    return PyLong_FromUnsignedLongLong(length);
}

// The cache folder of the process, or None for none (as at the start).
PyObject* useCache(PyObject*, PyObject* folder) {
    PyObject* bytes = nullptr;
    if (folder != Py_None && !PyUnicode_FSConverter(folder, &bytes)) return nullptr;
    int status = 0;
    Py_BEGIN_ALLOW_THREADS status = quillon_use_cache(bytes ? PyBytes_AS_STRING(bytes) : nullptr);
    Py_END_ALLOW_THREADS Py_XDECREF(bytes);
    if (status != 0) return raiseStatus(status);
    Py_RETURN_NONE;
}

// The library's object, its own lock and what a call needs to know of it.
struct Resampler {
    PyObject_HEAD quillon_resampler* resampler;  // null once closed
    PyThread_type_lock lock;                     // the library takes one call at a time, whatever the Python threads do
    quillon_config config;
    int axis;
    int dimensions;  // of the last block: a mono stream of (frames,) blocks finishes with (frames,) too
    Kind kind;       // of the last block, for the finish's output
};

Resampler* openResampler(PyObject* object) {
    auto* self = reinterpret_cast<Resampler*>(object);
    if (self->resampler) return self;
    PyErr_SetString(PyExc_ValueError, "the Resampler is closed");
    return nullptr;
}

PyObject* newResampler(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"in_rate", "out_rate", "channels",     "filter", "axis",
                                     "threads", "repair",   "block_frames", nullptr};
    quillon_config config{0, 1, 0, 0, 44100};
    PyObject* filter = nullptr;
    int axis = 0, repair = 1;
    long blockFrames = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|i$iOiipl:Resampler", const_cast<char**>(keywords),
                                     &config.input_rate, &config.output_rate, &config.channels, &filter, &axis,
                                     &config.threads, &repair, &blockFrames))
        return nullptr;
    if (blockFrames < 0) {
        PyErr_Format(PyExc_ValueError, "block_frames %ld: a count of frames, or 0 for the default", blockFrames);
        return nullptr;
    }
    if (filter && (config.filter = filterOf(filter)) < 0) return nullptr;
    if (axis < -2 || axis > 1) {
        PyErr_Format(PyExc_ValueError, "axis %d: the frames lie along axis 0 or -1", axis);
        return nullptr;
    }
    int status = 0;
    quillon_resampler* r = nullptr;
    Py_BEGIN_ALLOW_THREADS r = quillon_create(&config, &status);
    Py_END_ALLOW_THREADS if (!r) return raiseStatus(status, &config);
    quillon_repair_samples(r, repair);
    quillon_measure_levels(r, 0);
    quillon_set_block_frames(r, blockFrames);
    auto* self = reinterpret_cast<Resampler*>(type->tp_alloc(type, 0));
    if (!self) {
        quillon_destroy(r);
        return nullptr;
    }
    self->resampler = r;
    self->config = config;
    self->axis = axis;
    self->dimensions = config.channels == 1 ? 1 : 2;
    self->kind = Kind::float64;
    self->lock = PyThread_allocate_lock();
    if (!self->lock) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void deleteResampler(PyObject* object) {
    auto* self = reinterpret_cast<Resampler*>(object);
    PyTypeObject* type = Py_TYPE(object);
    quillon_destroy(self->resampler);
    if (self->lock) PyThread_free_lock(self->lock);
    type->tp_free(object);
    Py_DECREF(type);
}

// What the stream delivers for `in` (none: null), as a new array in the
// last block's type and layout.
PyObject* streamSamples(Resampler* self, const SampleArray* in, bool finishing) {
    const int channels = self->config.channels;
    std::vector<std::vector<double>> collected(static_cast<size_t>(channels));
    long status = 0;
    {
        ReleasedLock released;
        PyThread_acquire_lock(self->lock, WAIT_LOCK);
        try {
            status = pumpSamples(self->resampler, channels, in, finishing, &released,
                                 [&](double* const* planar, size_t count) {
                                     for (int c = 0; c < channels; ++c)
                                         collected[static_cast<size_t>(c)].insert(
                                             collected[static_cast<size_t>(c)].end(), planar[c], planar[c] + count);
                                 });
        } catch (const std::bad_alloc&) {
            status = QUILLON_OUT_OF_MEMORY;
        }
        PyThread_release_lock(self->lock);
    }
    if (status != 0) return raiseStatus(status);
    const size_t frames = collected[0].size();
    double* planar[maxChannels];
    for (int c = 0; c < channels; ++c) planar[c] = collected[static_cast<size_t>(c)].data();
    const int timeAxis = self->axis < 0 ? self->axis + self->dimensions : self->axis;
    SampleOutput output{};
    PyObject* result = newSamples(frames, channels, self->dimensions, timeAxis, self->kind, &output);
    if (result) putSamples(output, planar, channels, 0, frames);
    return result;
}

PyObject* processBlock(PyObject* object, PyObject* block) {
    Resampler* self = openResampler(object);
    if (!self) return nullptr;
    SampleArray in;
    PyArrayObject* array = readSamples(block, &in, self->axis);
    if (!array) return nullptr;
    PyObject* result = nullptr;
    if (in.channels != self->config.channels) {
        PyErr_Format(PyExc_ValueError, "a block of %d channels for a stream of %d", in.channels, self->config.channels);
    } else {
        self->dimensions = PyArray_NDIM(array);
        self->kind = in.kind;
        result = streamSamples(self, &in, false);
    }
    Py_DECREF(array);
    return result;
}

PyObject* finishStream(PyObject* object, PyObject*) {
    Resampler* self = openResampler(object);
    return self ? streamSamples(self, nullptr, true) : nullptr;
}

// A call of the library under the object's lock, its status raised.
template <typename Call>
PyObject* underLock(PyObject* object, Call call) {
    Resampler* self = openResampler(object);
    if (!self) return nullptr;
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    PyObject* result = call(self->resampler);
    PyThread_release_lock(self->lock);
    return result;
}

PyObject* resetStream(PyObject* object, PyObject*) {
    return underLock(object, [](quillon_resampler* r) -> PyObject* {
        const int status = quillon_reset(r);
        if (status != 0) return raiseStatus(status);
        Py_RETURN_NONE;
    });
}

PyObject* streamDelay(PyObject* object, PyObject*) {
    return underLock(object, [](quillon_resampler* r) { return PyLong_FromLong(quillon_delay(r)); });
}

PyObject* streamLatency(PyObject* object, PyObject*) {
    return underLock(object, [](quillon_resampler* r) { return PyLong_FromLong(quillon_input_latency(r)); });
}

PyObject* clippedSamples(PyObject* object, PyObject*) {
    return underLock(object,
                     [](quillon_resampler* r) { return PyLong_FromUnsignedLongLong(quillon_resampler_clipped(r)); });
}

PyObject* repairedSamples(PyObject* object, PyObject*) {
    return underLock(object, [](quillon_resampler* r) {
        unsigned long long nonFinite = 0, clamped = 0;
        quillon_repaired(r, &nonFinite, &clamped);
        return Py_BuildValue("(KK)", nonFinite, clamped);
    });
}

// Frees the library's object now rather than when Python collects this one.
PyObject* closeStream(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<Resampler*>(object);
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    quillon_destroy(self->resampler);
    self->resampler = nullptr;
    PyThread_release_lock(self->lock);
    Py_RETURN_NONE;
}

PyObject* enterStream(PyObject* object, PyObject*) { return Py_NewRef(object); }

PyObject* exitStream(PyObject* object, PyObject*) { return closeStream(object, nullptr); }

PyObject* describeStream(PyObject* object) {
    auto* self = reinterpret_cast<Resampler*>(object);
    const quillon_config& c = self->config;
    if (!self->resampler)
        return PyUnicode_FromFormat("<quillon.Resampler %d -> %d Hz, closed>", c.input_rate, c.output_rate);
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    const long owed = quillon_delay(self->resampler);
    PyThread_release_lock(self->lock);
    return PyUnicode_FromFormat(
        "<quillon.Resampler %d -> %d Hz, %d channel%s, filter %d (%s), threads %d, axis %d, "
        "%ld frames owed>",
        c.input_rate, c.output_rate, c.channels, c.channels == 1 ? "" : "s", c.filter, quillon_filter_name(c.filter),
        c.threads, self->axis, owed);
}

PyMethodDef resamplerMethods[] = {
    {"process", processBlock, METH_O,
     "process(block)\n--\n\nTakes the next block of the stream, (frames,) or (frames, channels) (with axis=-1: "
     "(channels, frames)), and returns the output it completes in the block's type and layout (often none: the "
     "filter works on whole seconds)."},
    {"finish", finishStream, METH_NOARGS,
     "finish()\n--\n\nEnds the input and returns the rest of the output; no block is taken afterwards (until "
     "reset())."},
    {"reset", resetStream, METH_NOARGS,
     "reset()\n--\n\nBack to a new stream, as a new Resampler would start it; the built filter is kept."},
    {"delay", streamDelay, METH_NOARGS,
     "delay()\n--\n\nThe output frames the blocks taken so far are owed and have not yet received: what finish() "
     "would still give."},
    {"latency", streamLatency, METH_NOARGS,
     "latency()\n--\n\nThe input frames a new stream takes before its first output (whole blocks of the filter, a "
     "second or two, less with block_frames)."},
    {"clipped", clippedSamples, METH_NOARGS,
     "clipped()\n--\n\nThe output samples delivered beyond full scale: saturated in integer blocks, kept in float "
     "ones."},
    {"repaired", repairedSamples, METH_NOARGS,
     "repaired()\n--\n\nThe samples repaired so far, (not_finite, clamped): NaN and infinities made silent, values "
     "beyond 16 clamped to it (none with repair=False)."},
    {"close", closeStream, METH_NOARGS, "close()\n--\n\nFrees the stream now; every later call raises ValueError."},
    {"__enter__", enterStream, METH_NOARGS, nullptr},
    {"__exit__", exitStream, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot resamplerSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newResampler)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deleteResampler)},
    {Py_tp_repr, reinterpret_cast<void*>(describeStream)},
    {Py_tp_methods, resamplerMethods},
    {Py_tp_doc, const_cast<char*>("Resampler(in_rate, out_rate=44100, *, channels=1, filter=0, axis=0, threads=0, "
                                  "repair=True, block_frames=0)\n--\n\n"
                                  "One stream to `out_rate` Hz, fed block by block: the output is the one-shot "
                                  "resample's, whatever the blocks. block_frames lowers the latency: the filter "
                                  "runs on that many input frames at a time, rounded up to its transform blocks "
                                  "(1: the smallest; 0: about a second), at some cost in speed, with the same "
                                  "output. Samples that are not audio are repaired "
                                  "unless repair=False: NaN and infinities as silence, values beyond 16 "
                                  "clamped to it. A context manager: the stream is closed at the end of a with.")},
    {0, nullptr}};

PyType_Spec resamplerSpec = {"quillon.Resampler", sizeof(Resampler), 0, Py_TPFLAGS_DEFAULT, resamplerSlots};
// A meter of the library's, fed planar doubles from any array of floats.
struct Meter {
    PyObject_HEAD quillon_meter* meter;
    int channels;
};

PyObject* newMeter(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"channels", "rate", "peaks", "loudness", "unclipped", nullptr};
    int channels = 0, rate = 0, peaks = 1, loudness = 1, unclipped = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii|$ppp:Meter", const_cast<char**>(keywords), &channels, &rate,
                                     &peaks, &loudness, &unclipped))
        return nullptr;
    const int what = (peaks ? QUILLON_METER_PEAKS : 0) | (loudness ? QUILLON_METER_LOUDNESS : 0) |
                     (unclipped ? QUILLON_METER_UNCLIPPED : 0);
    int status = 0;
    quillon_meter* m = quillon_meter_create(channels, rate, what, &status);
    if (!m) return raiseStatus(status);
    auto* self = reinterpret_cast<Meter*>(type->tp_alloc(type, 0));
    if (!self) {
        quillon_meter_destroy(m);
        return nullptr;
    }
    self->meter = m;
    self->channels = channels;
    return reinterpret_cast<PyObject*>(self);
}

void deleteMeter(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    quillon_meter_destroy(reinterpret_cast<Meter*>(object)->meter);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* addToMeter(PyObject* object, PyObject* block) {
    auto* self = reinterpret_cast<Meter*>(object);
    SampleArray in;
    PyArrayObject* array = readSamples(block, &in);
    if (!array) return nullptr;
    long status = 0;
    if (in.channels != self->channels) {
        PyErr_Format(PyExc_ValueError, "a block of %d channels for a meter of %d", in.channels, self->channels);
        status = interrupted;
    } else {
        ReleasedLock lock;
        try {
            std::vector<double> buffer;
            for (size_t at = 0; at < in.frames && status == 0; at += pieceFrames) {
                const size_t count = std::min(pieceFrames, in.frames - at);
                const double* planar[maxChannels];
                pointAtSamples(in, at, count, buffer, planar);
                status = quillon_meter_add(self->meter, planar, count);
                if (status == 0 && !lock.checkSignals()) status = interrupted;
            }
        } catch (const std::bad_alloc&) {
            status = QUILLON_OUT_OF_MEMORY;
        }
    }
    Py_DECREF(array);
    if (status != 0) return raiseStatus(status);
    Py_RETURN_NONE;
}

PyObject* meterPeaks(PyObject* object, PyObject* channel) {
    const long c = PyLong_AsLong(channel);
    if (c == -1 && PyErr_Occurred()) return nullptr;
    double samplePeak = 0, truePeak = 0;
    const int status = quillon_meter_peaks(reinterpret_cast<Meter*>(object)->meter,
                                           static_cast<int>(std::clamp<long>(c, -1, INT_MAX)), &samplePeak, &truePeak);
    if (status != 0) return raiseStatus(status);
    return Py_BuildValue("(dd)", samplePeak, truePeak);
}

PyObject* meterLoudness(PyObject* object, PyObject*) {
    double integrated = 0, range = 0;
    const int status = quillon_meter_loudness(reinterpret_cast<Meter*>(object)->meter, &integrated, &range);
    if (status != 0) return raiseStatus(status);
    return Py_BuildValue("(dd)", integrated, range);
}

PyMethodDef meterMethods[] = {
    {"add", addToMeter, METH_O,
     "add(block)\n--\n\nMeasures the next block, floats of (frames,) or (frames, channels)."},
    {"peaks", meterPeaks, METH_O,
     "peaks(channel)\n--\n\n(sample_peak, true_peak) of a channel, linear (1.0 is full scale), of everything added."},
    {"loudness", meterLoudness, METH_NOARGS,
     "loudness()\n--\n\n(integrated LUFS, loudness range LU) of everything added; -inf for silence."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot meterSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newMeter)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deleteMeter)},
    {Py_tp_methods, meterMethods},
    {Py_tp_doc,
     const_cast<char*>("Meter(channels, rate, *, peaks=True, loudness=True, unclipped=False)\n--\n\n"
                       "Sample and true peaks per channel (ITU-R BS.1770-4 Annex 2), integrated loudness and "
                       "loudness range (EBU R128). Peaks of the samples clipped to full scale, as an "
                       "integer file holds them, unless unclipped=True.")},
    {0, nullptr}};

PyType_Spec meterSpec = {"quillon.Meter", sizeof(Meter), 0, Py_TPFLAGS_DEFAULT, meterSlots};

// A quantizer of the library's: its dither carried from block to block.
struct Quantizer {
    PyObject_HEAD quillon_quantizer* quantizer;
    int channels;
};

PyObject* newQuantizer(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"channels", "bits", "dither", nullptr};
    int channels = 0, bits = 16, dither = QUILLON_DITHER_SHAPED_TPDF;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|$ii:Quantizer", const_cast<char**>(keywords), &channels, &bits,
                                     &dither))
        return nullptr;
    int status = 0;
    quillon_quantizer* q = quillon_quantizer_create(channels, bits, dither, &status);
    if (!q) return raiseStatus(status);
    auto* self = reinterpret_cast<Quantizer*>(type->tp_alloc(type, 0));
    if (!self) {
        quillon_quantizer_destroy(q);
        return nullptr;
    }
    self->quantizer = q;
    self->channels = channels;
    return reinterpret_cast<PyObject*>(self);
}

void deleteQuantizer(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    quillon_quantizer_destroy(reinterpret_cast<Quantizer*>(object)->quantizer);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* quantizeBlock(PyObject* object, PyObject* block) {
    auto* self = reinterpret_cast<Quantizer*>(object);
    return quantizeWith(self->quantizer, self->channels, block);
}

PyObject* quantizerClipped(PyObject* object, PyObject*) {
    return PyLong_FromUnsignedLongLong(quillon_quantizer_clipped(reinterpret_cast<Quantizer*>(object)->quantizer));
}

PyMethodDef quantizerMethods[] = {
    {"quantize", quantizeBlock, METH_O,
     "quantize(block)\n--\n\nThe next block's samples as int32 values of the quantizer's bits, the dither going on "
     "from the block before."},
    {"clipped", quantizerClipped, METH_NOARGS, "clipped()\n--\n\nThe samples saturated so far."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot quantizerSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newQuantizer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deleteQuantizer)},
    {Py_tp_methods, quantizerMethods},
    {Py_tp_doc, const_cast<char*>("Quantizer(channels, *, bits=16, dither=DITHER_SHAPED_TPDF)\n--\n\n"
                                  "One stream's last step to 16, 24 or 32-bit integers, as the command line "
                                  "writes them (1 to 8 channels).")},
    {0, nullptr}};

PyType_Spec quantizerSpec = {"quillon.Quantizer", sizeof(Quantizer), 0, Py_TPFLAGS_DEFAULT, quantizerSlots};

PyMethodDef functions[] = {
    {"resample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resample)), METH_VARARGS | METH_KEYWORDS,
     "resample(x, in_rate, out_rate=44100, *, filter=0, axis=0, threads=0, repair=True)\n--\n\n"
     "x at `in_rate` Hz resampled to `out_rate` Hz (equal rates: the samples unchanged), as a new array of x's "
     "type and layout: float64 or float32 (full scale 1.0), int16 or int32 (full scale 2^15, 2^31; rounded and "
     "saturated); other floats give float64. x is (frames,) or, along axis 0, (frames, channels); with axis=-1, "
     "(channels, frames). filter: 0 or 'sharp', 1 'light', 2 'medium'; threads: 0 every core, else at most that "
     "many. repair: NaN and infinities read as silence, values beyond 16 clamped to it."},
    {"quantize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quantize)), METH_VARARGS | METH_KEYWORDS,
     "quantize(y, *, bits=16, dither=1)\n--\n\n"
     "y, float64 or float32 of (frames,) or (frames, channels) at full scale 1.0 (1 to 8 channels), as the "
     "command line's 16, 24 or 32-bit samples: a new int32 array of the same shape. dither: 0 none, 1 shaped TPDF, 2 "
     "noise-shaped TPDF, starting where the command line's first file starts."},
    {"use_cache", useCache, METH_O,
     "use_cache(folder)\n--\n\nKeeps the built taps and spectra of the Sharp filter in `folder` (a path; None: "
     "nowhere, as at the start) and reads them from there, shared with the command line. Nothing is written "
     "unless this is called. A folder that others could redirect is refused with ValueError."},
    {"output_frames", outputFrames, METH_VARARGS,
     "output_frames(in_rate, frames, out_rate=44100)\n--\n\nThe frames at `out_rate` Hz of a whole input of "
     "`frames` at `in_rate` Hz."},
    {nullptr, nullptr, 0, nullptr}};

// A tuple of the library's list of rates, ending with 0.
PyObject* ratesOf(const int* rates) {
    PyObject* list = PyList_New(0);
    for (; list && *rates; ++rates) {
        PyObject* rate = PyLong_FromLong(*rates);
        if (!rate || PyList_Append(list, rate) != 0) Py_CLEAR(list);
        Py_XDECREF(rate);
    }
    PyObject* tuple = list ? PyList_AsTuple(list) : nullptr;
    Py_XDECREF(list);
    return tuple;
}

PyObject* filterNames() {
    PyObject* list = PyList_New(0);
    for (int k = 0; list && quillon_filter_name(k); ++k) {
        PyObject* name = PyUnicode_FromString(quillon_filter_name(k));
        if (!name || PyList_Append(list, name) != 0) Py_CLEAR(list);
        Py_XDECREF(name);
    }
    PyObject* tuple = list ? PyList_AsTuple(list) : nullptr;
    Py_XDECREF(list);
    return tuple;
}

// Adds `value` (a new reference, or null) to the module as `name`.
bool addObject(PyObject* module, const char* name, PyObject* value) {
    const bool added = value && PyModule_AddObjectRef(module, name, value) == 0;
    Py_XDECREF(value);
    return added;
}

PyModuleDef moduleDefinition = {PyModuleDef_HEAD_INIT,
                                "quillon",
                                "Resampling of PCM between 44.1 and 384 kHz through long linear-phase filters.",
                                -1,
                                functions,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_quillon() {
    import_array();
    PyObject* module = PyModule_Create(&moduleDefinition);
    if (!module) return nullptr;
    const bool added = addObject(module, "Resampler", PyType_FromSpec(&resamplerSpec)) &&
                       addObject(module, "Meter", PyType_FromSpec(&meterSpec)) &&
                       addObject(module, "Quantizer", PyType_FromSpec(&quantizerSpec)) &&
                       addObject(module, "rates", ratesOf(quillon_rates())) &&
                       addObject(module, "output_rates", ratesOf(quillon_output_rates())) &&
                       addObject(module, "filters", filterNames()) &&
                       PyModule_AddIntConstant(module, "FILTER_SHARP", QUILLON_FILTER_SHARP) == 0 &&
                       PyModule_AddIntConstant(module, "FILTER_LIGHT", QUILLON_FILTER_LIGHT) == 0 &&
                       PyModule_AddIntConstant(module, "FILTER_MEDIUM", QUILLON_FILTER_MEDIUM) == 0 &&
                       PyModule_AddIntConstant(module, "DITHER_NONE", QUILLON_DITHER_NONE) == 0 &&
                       PyModule_AddIntConstant(module, "DITHER_SHAPED_TPDF", QUILLON_DITHER_SHAPED_TPDF) == 0 &&
                       PyModule_AddIntConstant(module, "DITHER_NOISE_SHAPED_TPDF", QUILLON_DITHER_NOISE_SHAPED_TPDF) ==
                           0 &&
                       PyModule_AddStringConstant(module, "__version__", quillon_version()) == 0;
    if (added) return module;
    Py_DECREF(module);
    return nullptr;
}
