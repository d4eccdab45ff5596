// The Python module quillon: numpy arrays through the library's C API alone.
// resample() converts a whole array, a Resampler takes a stream in blocks.
// The samples reach the library in pieces, straight from the array when each
// channel's doubles lie one after another (a mono array, a Fortran-ordered
// one, the transpose of a (channels, frames) one), else through a small
// buffer, so that no call holds a whole second copy of its input; the output
// comes back through a buffer of the same size. The library runs with the
// interpreter's lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "quillon/quillon.h"

namespace {

constexpr int maxChannels = 8;
// Frames of a piece of input, and of output, per library call: small buffers,
// still few calls for the filter's whole seconds.
constexpr size_t pieceFrames = 1 << 16;

// Samples as an array lays them out: frame k of channel c at
// data + k * frameStride + c * channelStride bytes, aligned, in native order.
struct SampleArray {
    const char* data = nullptr;
    size_t frames = 0;
    int channels = 0;
    npy_intp frameStride = 0, channelStride = 0;
    bool floats = false;  // float32, widened on the way
};

// Planar doubles of frames [at, at + count): the array's own memory where it
// holds them so, else copies in `buffer`.
void pointAtSamples(const SampleArray& a, size_t at, size_t count, std::vector<double>& buffer, const double** planar) {
    const bool direct = !a.floats && a.frameStride == sizeof(double);
    if (!direct) buffer.resize(count * static_cast<size_t>(a.channels));
    for (int c = 0; c < a.channels; ++c) {
        const char* first = a.data + static_cast<npy_intp>(at) * a.frameStride + c * a.channelStride;
        if (direct) {
            planar[c] = reinterpret_cast<const double*>(first);
            continue;
        }
        double* copy = buffer.data() + static_cast<size_t>(c) * count;
        for (size_t k = 0; k < count; ++k) {
            const char* sample = first + static_cast<npy_intp>(k) * a.frameStride;
            copy[k] = a.floats ? *reinterpret_cast<const float*>(sample) : *reinterpret_cast<const double*>(sample);
        }
        planar[c] = copy;
    }
}

// Feeds `in` (none: null) to the library in pieces, then ends the input when
// `finishing`, and hands all it delivers to take(planar, count).
template <typename Take>
long pumpSamples(quillon_resampler* r, int channels, const SampleArray* in, bool finishing, Take take) {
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
        }
        long got = 0;
        while (finishing && (got = quillon_finish(r, out, pieceFrames)) > 0) take(out, static_cast<size_t>(got));
        return got;
    } catch (const std::bad_alloc&) {
        return QUILLON_OUT_OF_MEMORY;
    }
}

// Interleaves `count` frames of planar doubles into a C-ordered result.
void interleave(double* into, double* const* planar, int channels, size_t count) {
    for (int c = 0; c < channels; ++c)
        for (size_t k = 0; k < count; ++k) into[k * static_cast<size_t>(channels) + c] = planar[c][k];
}

// The library's text for a status; for a refused configuration, its values too.
PyObject* raiseStatus(long status, const quillon_config* config = nullptr) {
    PyObject* type = status == QUILLON_OUT_OF_MEMORY ? PyExc_MemoryError
                     : status == QUILLON_INTERNAL    ? PyExc_RuntimeError
                                                     : PyExc_ValueError;
    const char* text = quillon_status_text(static_cast<int>(status));
    if (!config) return PyErr_Format(type, "%s", text);
    return PyErr_Format(type, "%s (rate %d to %d, %d channels, filter %d, threads %d)", text, config->input_rate,
                        config->output_rate, config->channels, config->filter, config->threads);
}

// The samples of `x` as (frames, channels), or null with the exception set.
// Floats of full scale 1.0 only: an integer array's scale is not known.
PyArrayObject* readSamples(PyObject* x, SampleArray* samples) {
    auto* array = reinterpret_cast<PyArrayObject*>(PyArray_FROM_OF(x, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
    if (!array) return nullptr;
    if (!PyTypeNum_ISFLOAT(PyArray_TYPE(array))) {
        PyErr_Format(PyExc_TypeError, "samples are floating-point numbers of full scale 1.0, not %R",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        Py_DECREF(array);
        return nullptr;
    }
    if (PyArray_TYPE(array) != NPY_DOUBLE && PyArray_TYPE(array) != NPY_FLOAT) {  // half or long double
        PyObject* doubles =
            PyArray_FROM_OTF(reinterpret_cast<PyObject*>(array), NPY_DOUBLE, NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST);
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
    samples->data = PyArray_BYTES(array);
    samples->frames = static_cast<size_t>(PyArray_DIM(array, 0));
    samples->channels = dimensions == 1 ? 1 : static_cast<int>(std::min<npy_intp>(PyArray_DIM(array, 1), INT_MAX));
    samples->frameStride = PyArray_STRIDE(array, 0);
    samples->channelStride = dimensions == 1 ? 0 : PyArray_STRIDE(array, 1);
    samples->floats = PyArray_TYPE(array) == NPY_FLOAT;
    return array;
}

// A new C-ordered float64 array of (frames,) when `flat`, else (frames, channels).
PyObject* newSamples(size_t frames, int channels, bool flat) {
    const npy_intp dims[2] = {static_cast<npy_intp>(frames), channels};
    return PyArray_EMPTY(flat ? 1 : 2, dims, NPY_DOUBLE, 0);
}

PyObject* resample(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", "rate", "out_rate", "filter", "threads", "repair", nullptr};
    PyObject* x = nullptr;
    quillon_config config{};
    config.output_rate = 44100;
    int repair = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oi|i$iip:resample", const_cast<char**>(keywords), &x,
                                     &config.input_rate, &config.output_rate, &config.filter, &config.threads, &repair))
        return nullptr;
    SampleArray in;
    PyArrayObject* array = readSamples(x, &in);
    if (!array) return nullptr;
    config.channels = in.channels;
    int status = 0;
    quillon_resampler* r = nullptr;
    Py_BEGIN_ALLOW_THREADS  // the first object of a filter builds its taps
    r = quillon_create(&config, &status);
    Py_END_ALLOW_THREADS
    quillon_repair_samples(r, repair);
    unsigned long long length = 0;
    quillon_output_length(config.input_rate, config.output_rate, in.frames, &length);
    const auto total = static_cast<size_t>(length);
    PyObject* result = r ? newSamples(total, in.channels, PyArray_NDIM(array) == 1) : nullptr;
    long pumped = 0;
    if (result) {
        auto* into = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
        Py_BEGIN_ALLOW_THREADS
        size_t delivered = 0;
        pumped = pumpSamples(r, in.channels, &in, true, [&](double* const* planar, size_t count) {
            count = std::min(count, total - delivered);  // never beyond the length rule's frames
            interleave(into + delivered * static_cast<size_t>(in.channels), planar, in.channels, count);
            delivered += count;
        });
        if (pumped == 0 && delivered != total) pumped = QUILLON_INTERNAL;
        Py_END_ALLOW_THREADS
    }
    quillon_destroy(r);
    Py_DECREF(array);
    if (!r) return raiseStatus(status, &config);
    if (pumped >= 0) return result;
    Py_XDECREF(result);
    return raiseStatus(pumped);
}

// A whole array to 16 or 24-bit integers through a new quantizer: the samples
// the command line writes for the same doubles.
PyObject* quantize(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"y", "bits", "dither", nullptr};
    PyObject* y = nullptr;
    int bits = 16, dither = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$ii:quantize", const_cast<char**>(keywords), &y, &bits, &dither))
        return nullptr;
    SampleArray in;
    PyArrayObject* array = readSamples(y, &in);
    if (!array) return nullptr;
    int status = 0;
    quillon_quantizer* q = quillon_quantizer_create(in.channels, bits, dither, &status);
    const npy_intp dims[2] = {static_cast<npy_intp>(in.frames), in.channels};
    PyObject* result = q ? PyArray_EMPTY(PyArray_NDIM(array), dims, NPY_INT32, 0) : nullptr;
    long done = 0;
    if (result) {
        auto* into = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
        Py_BEGIN_ALLOW_THREADS
        try {
            std::vector<double> buffer;
            for (size_t at = 0; at < in.frames && done >= 0; at += pieceFrames) {
                const size_t count = std::min(pieceFrames, in.frames - at);
                const double* planar[maxChannels];
                pointAtSamples(in, at, count, buffer, planar);
                done = quillon_quantize(q, planar, count, into + at * static_cast<size_t>(in.channels));
            }
        } catch (const std::bad_alloc&) {
            done = QUILLON_OUT_OF_MEMORY;
        }
        Py_END_ALLOW_THREADS
    }
    quillon_quantizer_destroy(q);
    Py_DECREF(array);
    if (!q) return raiseStatus(status);
    if (done >= 0) return result;
    Py_XDECREF(result);
    return raiseStatus(done);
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
    Py_BEGIN_ALLOW_THREADS
    status = quillon_use_cache(bytes ? PyBytes_AS_STRING(bytes) : nullptr);
    Py_END_ALLOW_THREADS
    Py_XDECREF(bytes);
    if (status != 0) return raiseStatus(status);
    Py_RETURN_NONE;
}

struct Resampler {
    PyObject_HEAD
    quillon_resampler* resampler;
    PyThread_type_lock lock;  // the library takes one call at a time, whatever the Python threads do
    int channels;
    bool flat;  // a mono stream of (frames,) blocks: its finish answers (frames,) too
};

PyObject* newResampler(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"rate", "out_rate", "channels", "filter", "threads", "repair", nullptr};
    quillon_config config{0, 1, 0, 0, 44100};
    int repair = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|i$iiip:Resampler", const_cast<char**>(keywords),
                                     &config.input_rate, &config.output_rate, &config.channels, &config.filter,
                                     &config.threads, &repair))
        return nullptr;
    int status = 0;
    quillon_resampler* r = nullptr;
    Py_BEGIN_ALLOW_THREADS
    r = quillon_create(&config, &status);
    Py_END_ALLOW_THREADS
    if (!r) return raiseStatus(status, &config);
    quillon_repair_samples(r, repair);
    auto* self = reinterpret_cast<Resampler*>(type->tp_alloc(type, 0));
    if (!self) {
        quillon_destroy(r);
        return nullptr;
    }
    self->resampler = r;
    self->channels = config.channels;
    self->flat = config.channels == 1;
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

// What the stream delivers for `in` (none: null), as a new array.
PyObject* streamSamples(Resampler* self, const SampleArray* in, bool finishing) {
    std::vector<double> collected;
    long status = 0;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    status = pumpSamples(self->resampler, self->channels, in, finishing, [&](double* const* planar, size_t count) {
        const size_t at = collected.size();
        collected.resize(at + count * static_cast<size_t>(self->channels));
        interleave(collected.data() + at, planar, self->channels, count);
    });
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
    if (status < 0) return raiseStatus(status);
    PyObject* result = newSamples(collected.size() / static_cast<size_t>(self->channels), self->channels, self->flat);
    if (result) {
        auto* into = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
        std::copy(collected.begin(), collected.end(), into);
    }
    return result;
}

PyObject* processBlock(PyObject* object, PyObject* block) {
    auto* self = reinterpret_cast<Resampler*>(object);
    SampleArray in;
    PyArrayObject* array = readSamples(block, &in);
    if (!array) return nullptr;
    PyObject* result = nullptr;
    if (in.channels != self->channels) {
        PyErr_Format(PyExc_ValueError, "a block of %d channels for a stream of %d", in.channels, self->channels);
    } else {
        if (self->channels == 1) self->flat = PyArray_NDIM(array) == 1;
        result = streamSamples(self, &in, false);
    }
    Py_DECREF(array);
    return result;
}

PyObject* finishStream(PyObject* object, PyObject*) {
    return streamSamples(reinterpret_cast<Resampler*>(object), nullptr, true);
}

PyObject* repairedSamples(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<Resampler*>(object);
    unsigned long long nonFinite = 0, clamped = 0;
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    quillon_repaired(self->resampler, &nonFinite, &clamped);
    PyThread_release_lock(self->lock);
    return Py_BuildValue("(KK)", nonFinite, clamped);
}

PyMethodDef resamplerMethods[] = {
    {"process", processBlock, METH_O,
     "process(block)\n--\n\nTakes the next block of the stream, (frames,) or (frames, channels), and returns the "
     "output it completes (often none: the filter works on whole seconds)."},
    {"finish", finishStream, METH_NOARGS,
     "finish()\n--\n\nEnds the input and returns the rest of the output; no block is taken afterwards."},
    {"repaired", repairedSamples, METH_NOARGS,
     "repaired()\n--\n\nThe samples repaired so far, (not_finite, clamped): NaN and infinities made silent, values "
     "beyond 16 clamped to it (none with repair=False)."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot resamplerSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newResampler)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deleteResampler)},
    {Py_tp_methods, resamplerMethods},
    {Py_tp_doc, const_cast<char*>("Resampler(rate, out_rate=44100, *, channels=1, filter=0, threads=0, repair=True)\n--\n\n"
                                  "One stream to `out_rate` Hz, fed block by block: the output is the one-shot "
                                  "resample's, whatever the blocks. Samples that are not audio are repaired "
                                  "unless repair=False: NaN and infinities as silence, values beyond 16 "
                                  "clamped to it.")},
    {0, nullptr}};

PyType_Spec resamplerSpec = {"quillon.Resampler", sizeof(Resampler), 0, Py_TPFLAGS_DEFAULT, resamplerSlots};

PyMethodDef functions[] = {
    {"resample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resample)), METH_VARARGS | METH_KEYWORDS,
     "resample(x, rate, out_rate=44100, *, filter=0, threads=0, repair=True)\n--\n\n"
     "x at `rate` Hz, float64 or float32 of (frames,) or (frames, channels), resampled to `out_rate` Hz (equal "
     "rates: the samples unchanged): a new float64 "
     "array of the same kind. filter: 0 Sharp, 1 Light, 2 Medium; threads: 0 every core, else at most that many. repair: NaN "
     "and infinities read as silence, values beyond 16 clamped to it."},
    {"quantize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quantize)), METH_VARARGS | METH_KEYWORDS,
     "quantize(y, *, bits=16, dither=1)\n--\n\n"
     "y, float64 or float32 of (frames,) or (frames, channels) at full scale 1.0 (one or two channels), as the "
     "command line's 16 or 24-bit samples: a new int32 array of the same shape. dither: 0 none, 1 shaped TPDF, 2 "
     "noise-shaped TPDF, starting where the command line's first file starts."},
    {"use_cache", useCache, METH_O,
     "use_cache(folder)\n--\n\nKeeps the built taps and spectra of the Sharp filter in `folder` (a path; None: "
     "nowhere, as at the start) and reads them from there, shared with the command line. Nothing is written "
     "unless this is called. A folder that others could redirect is refused with ValueError."},
    {"output_frames", outputFrames, METH_VARARGS,
     "output_frames(rate, frames, out_rate=44100)\n--\n\nThe frames at `out_rate` Hz of a whole input of `frames` "
     "at `rate` Hz."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef moduleDefinition = {PyModuleDef_HEAD_INIT, "quillon",
                                "Resampling of high-resolution PCM to 44.1 kHz through long linear-phase filters.", -1,
                                functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_quillon() {
    import_array();
    PyObject* module = PyModule_Create(&moduleDefinition);
    if (!module) return nullptr;
    PyObject* type = PyType_FromSpec(&resamplerSpec);
    const bool added = type && PyModule_AddObjectRef(module, "Resampler", type) == 0 &&
                       PyModule_AddStringConstant(module, "__version__", quillon_version()) == 0;
    Py_XDECREF(type);
    if (added) return module;
    Py_DECREF(module);
    return nullptr;
}
