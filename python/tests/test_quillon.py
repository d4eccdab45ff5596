"""The module quillon against the ideal: tones at the output instants, the
length rule, any split of a stream and any layout of the samples giving the
same bits, any thread count, and refusals raised as exceptions."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quillon

RATES = (44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000)
FREQUENCIES = (997.0, 5000.0, 2000.0)  # one a channel


def tones(rate, frames, channels):
    """A tone a channel, as (frames, channels)."""
    t = np.arange(frames) / rate
    return np.stack([0.5 * np.sin(2 * np.pi * FREQUENCIES[c] * t) for c in range(channels)], axis=1)


def music(rate, frames, channels, seed=7):
    """Tones under noise: signals whose outputs are compared bit for bit."""
    noise = np.random.default_rng(seed).uniform(-0.1, 0.1, (frames, channels))
    return tones(rate, frames, channels) + noise


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("channels", (1, 2))
def test_a_second_of_tones_is_the_ideal_tones_at_the_output_instants(rate, channels):
    x = tones(rate, rate, channels)
    if channels == 1:
        x = x[:, 0]
    y = quillon.resample(x, rate)
    assert y.shape == (quillon.output_frames(rate, rate),) + x.shape[1:]
    assert y.dtype == np.float64 and y.flags.c_contiguous
    ideal = tones(44100, len(y), channels).reshape(y.shape)
    inner = slice(4410, len(y) - 4410)  # away from the edges, where the signal starts and stops
    assert np.max(np.abs(y[inner] - ideal[inner])) < 1e-9


@pytest.mark.parametrize("rate, out_rate", [(44100, 48000), (96000, 48000), (88200, 192000), (384000, 176400)])
def test_any_output_rate_gives_the_ideal_tones_and_its_length(rate, out_rate):
    x = tones(rate, rate, 2)
    y = quillon.resample(x, rate, out_rate)
    assert y.shape == (quillon.output_frames(rate, rate, out_rate), 2) == (out_rate, 2)
    inner = slice(out_rate // 10, len(y) - out_rate // 10)
    assert np.max(np.abs(y[inner] - tones(out_rate, len(y), 2)[inner])) < 1e-9
    r = quillon.Resampler(rate, out_rate, channels=2)
    assert np.array_equal(np.concatenate([r.process(x[: rate // 3]), r.process(x[rate // 3 :]), r.finish()]), y)
    assert np.array_equal(quillon.resample(y, out_rate, out_rate), y)  # equal rates: the samples unchanged


@pytest.mark.parametrize("rate", RATES)
def test_the_output_follows_the_length_rule(rate):
    for frames in (0, 1, 319, 320, 4801, 123457):
        expected = 2 * (147 * frames // 320) if rate == 48000 else 44100 * frames // rate
        assert quillon.output_frames(rate, frames) == expected
        assert len(quillon.resample(np.zeros(frames), rate)) == expected


@pytest.mark.parametrize("rate, channels", [(48000, 1), (96000, 2), (192000, 2), (352800, 3)])
def test_a_stream_in_blocks_of_any_size_gives_the_one_shot_output(rate, channels):
    x = music(rate, int(2.7 * rate), channels)
    cuts = np.cumsum(np.random.default_rng(rate).choice([0, 1, 7, 4096, 30011, rate + 3], size=200))
    r = quillon.Resampler(rate, channels=channels)
    pieces = [r.process(block) for block in np.split(x, cuts[cuts < len(x)])] + [r.finish()]
    assert all(p.shape[1:] == (channels,) for p in pieces)
    assert np.array_equal(np.concatenate(pieces), quillon.resample(x, rate))
    assert r.finish().shape == (0, channels)  # a second end gives nothing more


def test_a_mono_stream_of_flat_blocks_answers_flat_arrays():
    x = music(96000, 200000, 1)[:, 0]
    r = quillon.Resampler(96000)
    pieces = [r.process(x[:150000]), r.process(x[150000:]), r.finish()]
    assert all(p.ndim == 1 for p in pieces)
    assert np.array_equal(np.concatenate(pieces), quillon.resample(x, 96000))


@pytest.mark.parametrize("filter", (0, 1, 2))
def test_one_thread_gives_the_bits_of_every_core(filter):
    x = music(176400, 400000, 2)
    one = quillon.resample(x, 176400, filter=filter, threads=1)
    assert np.array_equal(one, quillon.resample(x, 176400, filter=filter))


def wide(x):
    """The channels of x as every other column of a wider array: strided both ways."""
    w = np.zeros((len(x), 2 * x.shape[1]))
    w[:, ::2] = x
    return w[:, ::2]


LAYOUTS = {
    "Fortran order": np.asfortranarray,
    "(channels, frames) transposed": lambda x: np.ascontiguousarray(x.T).T,
    "strided": wide,
    "reversed twice": lambda x: x[::-1].copy()[::-1],
    "big-endian": lambda x: x.astype(">f8"),
    "list": lambda x: x.tolist(),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_the_layout_of_the_samples_changes_nothing(layout):
    x = music(88200, 100000, 3)
    assert np.array_equal(quillon.resample(layout(x), 88200), quillon.resample(x, 88200))


@pytest.mark.parametrize("dtype", (np.float16, np.longdouble))
def test_other_floats_are_widened_to_doubles(dtype):
    x = music(96000, 100000, 2).astype(dtype)
    y = quillon.resample(x, 96000)
    assert y.dtype == np.float64 and np.array_equal(y, quillon.resample(x.astype(np.float64), 96000))


def as_integers(y, dtype):
    """Doubles as the library's integer forms give them: rounded to nearest, ties to even, saturated."""
    scale = -float(np.iinfo(dtype).min)
    return np.clip(np.rint(y * scale), -scale, scale - 1).astype(dtype)


KINDS = {
    "float32": (np.float32, lambda x: x.astype(np.float32), lambda y: y.astype(np.float32)),
    "int16": (np.int16, lambda x: as_integers(x, np.int16), lambda y: as_integers(y, np.int16)),
    "int32": (np.int32, lambda x: as_integers(x, np.int32), lambda y: as_integers(y, np.int32)),
}


@pytest.mark.parametrize("dtype, make, expect", KINDS.values(), ids=KINDS.keys())
def test_the_input_s_type_is_kept(dtype, make, expect):
    # Loud enough that the filter's ringing goes beyond full scale: the integers saturate.
    x = make(np.clip(2.5 * music(96000, 100000, 2), -1, 1))
    scale = 1.0 if np.issubdtype(dtype, np.floating) else -float(np.iinfo(dtype).min)
    reference = quillon.resample(x.astype(np.float64) / scale, 96000)
    assert np.max(np.abs(reference)) > 1.0
    for layout in (x, np.asfortranarray(x), x[:, 0]):
        y = quillon.resample(layout, 96000)
        assert y.dtype == dtype and y.shape == reference[:, : layout.ndim].squeeze().shape
        assert np.array_equal(y, expect(reference if layout.ndim == 2 else reference[:, 0]))
    r = quillon.Resampler(96000, channels=2)
    streamed = np.concatenate([r.process(x[:30000]), r.process(x[30000:]), r.finish()])
    assert streamed.dtype == dtype and np.array_equal(streamed, expect(reference))


def test_frames_along_either_axis():
    x = music(48000, 70000, 3)
    y = quillon.resample(x, 48000, 96000)
    assert np.array_equal(quillon.resample(x.T, 48000, 96000, axis=-1), y.T)
    assert np.array_equal(quillon.resample(np.ascontiguousarray(x.T), 48000, 96000, axis=1), y.T)
    assert np.array_equal(quillon.resample(x[:, 1], 48000, 96000, axis=-1), y[:, 1])
    r = quillon.Resampler(48000, 96000, channels=3, axis=-1)
    streamed = np.concatenate([r.process(x.T[:, :20000]), r.process(x.T[:, 20000:]), r.finish()], axis=1)
    assert np.array_equal(streamed, y.T)
    with pytest.raises(ValueError, match="axis 2"):
        quillon.resample(x, 48000, axis=2)


def test_a_smaller_block_gives_the_same_output_sooner():
    x = music(96000, 100000, 2)
    whole = quillon.resample(x, 96000)
    with quillon.Resampler(96000, channels=2, block_frames=1) as r:
        assert r.latency() == 24000  # one transform block of the Sharp filter, against 96000
        assert len(r.process(x[:23999])) == 0
        first = r.process(x[23999:24000])
        assert len(first) > 0 and r.delay() == quillon.output_frames(96000, 24000) - len(first)
        assert np.array_equal(np.concatenate([first, r.process(x[24000:]), r.finish()]), whole)
    with pytest.raises(ValueError, match="block_frames -1"):
        quillon.Resampler(96000, block_frames=-1)


def test_a_stream_tells_its_delay_resets_and_closes():
    x = music(96000, 200000, 2)
    whole = quillon.resample(x, 96000)
    with quillon.Resampler(96000, channels=2, filter="sharp") as r:
        assert r.latency() == 96000
        assert len(r.process(x[:95999])) == 0 and r.delay() == quillon.output_frames(96000, 95999)
        delivered = len(r.process(x[95999:150000]))
        assert delivered > 0 and r.delay() == quillon.output_frames(96000, 150000) - delivered
        assert "96000 -> 44100 Hz, 2 channels, filter 0 (96->44.1 Sharp" in repr(r)
        assert f"{r.delay()} frames owed" in repr(r)
        r.reset()  # a new stream, the filter kept
        assert r.delay() == 0
        assert np.array_equal(np.concatenate([r.process(x), r.finish()]), whole)
        assert r.delay() == 0
        r.reset()
        assert np.array_equal(np.concatenate([r.process(x[:1000]), r.process(x[1000:]), r.finish()]), whole)
    assert "closed" in repr(r)
    for call in (lambda: r.process(x), r.finish, r.reset, r.delay):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_the_library_s_lists_meter_and_quantizer():
    assert quillon.rates == RATES
    assert quillon.output_rates == (44100, 48000, 88200, 96000, 176400, 192000)
    assert [name.split()[1].rstrip(",") for name in quillon.filters] == ["Sharp", "Light", "Medium"]
    assert (quillon.FILTER_SHARP, quillon.FILTER_LIGHT, quillon.FILTER_MEDIUM) == (0, 1, 2)
    x = music(88200, 50000, 2)
    assert np.array_equal(quillon.resample(x, 88200, filter="Light"), quillon.resample(x, 88200, filter=1))
    with pytest.raises(ValueError, match="no filter named 'loose'"):
        quillon.resample(x, 88200, filter="loose")

    meter = quillon.Meter(2, 48000)
    tone = tones(48000, 48000 * 3, 2)
    meter.add(tone[:50000])
    meter.add(tone[50000:].astype(np.float32))
    sample, true = meter.peaks(0)
    assert 0.4999 < sample <= true < 0.501
    integrated, _ = meter.loudness()
    assert -4.5 < integrated < -3.5  # a 997 Hz and a 5 kHz tone at -6 dBFS, the second weighted up
    with pytest.raises(ValueError):
        meter.peaks(2)
    with pytest.raises(ValueError, match="3 channels for a meter of 2"):
        meter.add(np.zeros((10, 3)))

    q = quillon.Quantizer(2, bits=16, dither=quillon.DITHER_NOISE_SHAPED_TPDF)
    blocks = np.concatenate([q.quantize(x[:12345]), q.quantize(x[12345:])])
    assert np.array_equal(blocks, quillon.quantize(x, bits=16, dither=quillon.DITHER_NOISE_SHAPED_TPDF))
    assert q.clipped() == 0
    with pytest.raises(ValueError, match="1 channels for a quantizer of 2"):
        q.quantize(x[:, 0])


class Interrupted(Exception):
    pass


def test_ctrl_c_stops_a_long_call_between_its_pieces():
    # An hour at 96 kHz (one sample, repeated: no memory) takes seconds on one
    # thread; the signal comes at once.
    x = np.broadcast_to(np.float32(0), (96000 * 3600,))
    def handler(signum, frame):
        raise Interrupted()
    previous = signal.signal(signal.SIGINT, handler)
    try:
        for call in (lambda: quillon.resample(x, 96000, threads=1),
                     lambda: quillon.Resampler(96000, threads=1).process(x)):
            result = None
            timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            with pytest.raises(Interrupted):
                result = call()
            timer.join()
            assert result is None  # raised within the call, not after it returned
    finally:
        signal.signal(signal.SIGINT, previous)


def test_resamplers_on_several_threads_keep_to_their_own_streams():
    inputs = [music(96000, 300000, 2, seed) for seed in range(4)]
    results = [None] * len(inputs)

    def stream(k):
        r = quillon.Resampler(96000, channels=2, threads=1)
        blocks = np.split(inputs[k], range(50000, 300000, 50000))
        results[k] = np.concatenate([r.process(block) for block in blocks] + [r.finish()])

    threads = [threading.Thread(target=stream, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for x, y in zip(inputs, results):
        assert np.array_equal(y, quillon.resample(x, 96000))


@pytest.mark.parametrize("bits", (16, 24))
@pytest.mark.parametrize("channels", (1, 2))
def test_undithered_quantization_rounds_to_nearest_and_saturates(bits, channels):
    y = quillon.resample(music(96000, 96000, channels), 96000) * 2.5  # beyond full scale here and there
    if channels == 1:
        y = y[:, 0]
    q = quillon.quantize(y, bits=bits, dither=0)
    step = 2.0 ** (bits - 1)
    if bits == 16:  # first to 2^-30, as a 32-bit word, then to 16 bits
        y = np.clip(np.rint(y * 2.0**30), -(2.0**31), 2.0**31 - 1) / 2.0**30
    assert q.dtype == np.int32 and q.shape == y.shape
    assert np.array_equal(q, np.clip(np.rint(y * step), -step, step - 1).astype(np.int32))
    assert np.array_equal(quillon.quantize(np.asfortranarray(y), bits=bits, dither=0), q)


@pytest.mark.parametrize("dither", (1, 2))
def test_dithered_quantization_stays_within_its_steps(dither):
    y = quillon.resample(music(96000, 96000, 2), 96000)
    q = quillon.quantize(y, dither=dither)
    error = q - y * 32768
    assert np.max(np.abs(error)) < (1.5 if dither == 1 else 40)  # the noise shaper moves its error up in frequency
    assert not np.array_equal(q, quillon.quantize(y, dither=0))
    assert np.array_equal(q, quillon.quantize(y, dither=dither))  # each call starts where the command line does


@pytest.mark.parametrize("bits, dither", ((16, 1), (24, 1), (16, 2), (32, 0)))
def test_a_surround_stem_s_channels_each_have_their_own_dither(bits, dither):
    y = quillon.resample(np.random.default_rng(3).uniform(-0.5, 0.5, (20000, 6)), 96000)
    q = quillon.quantize(y, bits=bits, dither=dither)
    assert q.shape == y.shape
    stream = quillon.Quantizer(6, bits=bits, dither=dither)
    assert np.array_equal(np.concatenate([stream.quantize(y[:4093]), stream.quantize(y[4093:])]), q)
    if dither:
        # The same doubles in every channel are given noise of their own.
        same = quillon.quantize(np.repeat(y[:, :1], 6, axis=1), bits=bits, dither=dither)
        assert all(not np.array_equal(same[:, 0], same[:, c]) for c in range(1, 6))


def test_samples_that_are_not_audio_are_repaired_and_counted():
    x = music(96000, 2 * 96000, 2)
    x[1000, 0], x[50000, 1], x[70000, 0] = np.nan, np.inf, 1e30
    fixed = x.copy()
    fixed[1000, 0], fixed[50000, 1], fixed[70000, 0] = 0, 0, 16
    y = quillon.resample(x, 96000)
    assert np.all(np.isfinite(y))
    assert np.array_equal(y, quillon.resample(fixed, 96000))
    r = quillon.Resampler(96000, channels=2)
    streamed = np.concatenate([r.process(x[k : k + 30000]) for k in range(0, len(x), 30000)] + [r.finish()])
    assert np.array_equal(streamed, y)
    assert r.repaired() == (2, 1)
    assert np.isnan(quillon.resample(x, 96000, repair=False)).any()
    unrepaired = quillon.Resampler(96000, channels=2, repair=False)
    unrepaired.process(x)
    assert unrepaired.repaired() == (0, 0)


def fresh_interpreter(code, *args, **env):
    """Runs code in a new interpreter, whose filters are not built yet; its exit status."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], env={**os.environ, **env}).returncode


def test_nothing_is_written_unless_a_cache_folder_is_named(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    code = "import numpy as np, quillon; quillon.Resampler(96000).process(np.zeros(200000))"
    assert fresh_interpreter(code, HOME=home, XDG_CACHE_HOME=home / "xdg", QUILLON_CACHE=home / "named") == 0
    assert list(home.iterdir()) == []


def test_a_cache_file_cut_under_a_resampler_changes_nothing(tmp_path):
    (tmp_path / "p").mkdir(mode=0o700)
    folder = tmp_path / "p" / "cache"
    x = music(96000, 3 * 96000, 1)[:, 0]
    np.save(tmp_path / "x.npy", x)
    keep = "import sys, numpy as np, quillon; quillon.use_cache(sys.argv[1]); quillon.resample(np.zeros(96000), 96000)"
    assert fresh_interpreter(keep, folder) == 0
    assert sorted(p.name.split("-")[0] for p in folder.iterdir()) == ["spectra", "taps"]
    # The files are cut to 4096 bytes between the object's making and its first samples.
    cut = """
import os, sys, numpy as np, quillon
quillon.use_cache(sys.argv[1])
r = quillon.Resampler(96000)
for name in os.listdir(sys.argv[1]):
    os.truncate(os.path.join(sys.argv[1], name), 4096)
x = np.load(sys.argv[2])
np.save(sys.argv[3], np.concatenate([r.process(x), r.finish()]))
"""
    assert fresh_interpreter(cut, folder, tmp_path / "x.npy", tmp_path / "y.npy") == 0
    assert np.array_equal(np.load(tmp_path / "y.npy"), quillon.resample(x, 96000))


def test_a_cache_folder_others_could_redirect_is_refused(tmp_path):
    target = tmp_path / "p" / "target"
    target.mkdir(mode=0o700, parents=True)
    os.chmod(tmp_path / "p", 0o700)
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)  # as /tmp: anybody may put a link there
    (shared / "cache").symlink_to(target)
    with pytest.raises(ValueError, match="bad argument"):
        quillon.use_cache(shared / "cache")
    quillon.use_cache(None)
    code = """
import sys, numpy as np, quillon
try:
    quillon.use_cache(sys.argv[1])
except ValueError:
    pass
quillon.resample(np.zeros(96000), 96000)
"""
    assert fresh_interpreter(code, shared / "cache") == 0
    assert list(target.iterdir()) == []


def finished():
    r = quillon.Resampler(96000)
    r.finish()
    return r


silence = np.zeros(1000)
REFUSALS = {
    "rate 22050": (lambda: quillon.resample(silence, 22050), ValueError, "sample rate"),
    "rate 0": (lambda: quillon.Resampler(0), ValueError, "sample rate"),
    "rate as text": (lambda: quillon.resample(silence, "96000"), TypeError, ""),
    "no channel": (lambda: quillon.resample(np.zeros((1000, 0)), 96000), ValueError, "channel count out of range"),
    "9 channels": (lambda: quillon.resample(np.zeros((1000, 9)), 96000), ValueError, "9 channels"),
    "stream of 9 channels": (lambda: quillon.Resampler(96000, channels=9), ValueError, "9 channels"),
    "filter 3": (lambda: quillon.resample(silence, 96000, filter=3), ValueError, "bad argument.*filter 3"),
    "filter -1": (lambda: quillon.Resampler(96000, filter=-1), ValueError, "bad argument"),
    "threads -1": (lambda: quillon.resample(silence, 96000, threads=-1), ValueError, "bad argument.*threads -1"),
    "8-bit integers": (lambda: quillon.resample(np.zeros(1000, np.int8), 96000), TypeError, "int8"),
    "unsigned": (lambda: quillon.resample(np.zeros(1000, np.uint16), 96000), TypeError, "uint16"),
    "complex": (lambda: quillon.resample(np.zeros(1000, complex), 96000), TypeError, "complex"),
    "text": (lambda: quillon.resample("abc", 96000), TypeError, "floating-point"),
    "None": (lambda: quillon.resample(None, 96000), TypeError, "floating-point"),
    "three dimensions": (lambda: quillon.resample(np.zeros((10, 2, 2)), 96000), ValueError, "3 dimensions"),
    "a scalar": (lambda: quillon.resample(np.float64(0.5), 96000), ValueError, "0 dimensions"),
    "stereo block, mono stream": (lambda: quillon.Resampler(96000).process(np.zeros((9, 2))), ValueError, "2 channels"),
    "block after the finish": (lambda: finished().process(silence), ValueError, "out of turn"),
    "empty block after the finish": (lambda: finished().process(silence[:0]), ValueError, "out of turn"),
    "length at 22050": (lambda: quillon.output_frames(22050, 10), ValueError, "sample rate"),
    "output rate 22050": (lambda: quillon.resample(silence, 96000, 22050), ValueError, "sample rate"),
    "length to 384000": (lambda: quillon.output_frames(96000, 10, 384000), ValueError, "sample rate"),
    "negative length": (lambda: quillon.output_frames(96000, -1), ValueError, "bad argument"),
    "quantize to 32 bits": (lambda: quillon.quantize(silence, bits=32), ValueError, "bad argument"),
    "quantize 9 channels": (lambda: quillon.quantize(np.zeros((10, 9))), ValueError, "a quantizer take 1 to 8"),
    "quantize dither 3": (lambda: quillon.quantize(silence, dither=3), ValueError, "bad argument"),
}


@pytest.mark.parametrize("call, error, text", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_raise_with_the_library_s_text(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_the_documentation_s_examples_run():
    text = (pathlib.Path(__file__).parents[2] / "docs" / "python.md").read_text()
    examples = re.findall(r"```python\n(.*?)```", text, re.S)
    assert examples
    for example in examples:
        exec(compile(example, "python.md", "exec"), {})
