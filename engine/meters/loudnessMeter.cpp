#include "engine/meters/loudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/isa.h"

namespace {

constexpr double absoluteGate = -70.0;  // LUFS
constexpr double relativeGate = -10.0;  // LU below the absolutely gated loudness
constexpr double rangeGate = -20.0;     // LU, for the short-term blocks of the range
constexpr int blockHops = 4;            // 400 ms
constexpr int shortTermHops = 30;       // 3 s
constexpr int shortTermStep = 10;       // a short-term block every second

double loudnessOf(double energy) { return -0.691 + 10.0 * std::log10(energy); }
double energyOf(double loudness) { return std::pow(10.0, (loudness + 0.691) / 10.0); }

// The two stages of the K-weighting at a rate, from the analog prototypes of
// BS.1770: a high shelf of +4 dB from about 1.7 kHz, then a high-pass at 38 Hz.
void designKWeighting(double rate, double coefficients[2][5]) {
    const double pi = std::numbers::pi;
    double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
    double k = std::tan(pi * f0 / rate);
    const double vh = std::pow(10.0, gain / 20.0), vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + k / q + k * k;
    coefficients[0][0] = (vh + vb * k / q + k * k) / a0;
    coefficients[0][1] = 2.0 * (k * k - vh) / a0;
    coefficients[0][2] = (vh - vb * k / q + k * k) / a0;
    coefficients[0][3] = 2.0 * (k * k - 1.0) / a0;
    coefficients[0][4] = (1.0 - k / q + k * k) / a0;
    f0 = 38.13547087602444;
    q = 0.5003270373238773;
    k = std::tan(pi * f0 / rate);
    a0 = 1.0 + k / q + k * k;
    coefficients[1][0] = 1.0;
    coefficients[1][1] = -2.0;
    coefficients[1][2] = 1.0;
    coefficients[1][3] = 2.0 * (k * k - 1.0) / a0;
    coefficients[1][4] = (1.0 - k / q + k * k) / a0;
}

// One step of both stages (transposed direct form II) for one channel's delays
// (a00, a01, a10, a11): the weighted sample.
inline double stepKWeighting(const double c[2][5], double& a00, double& a01, double& a10, double& a11, double in) {
    const double shelf = c[0][0] * in + a00;
    a00 = c[0][1] * in - c[0][3] * shelf + a01;
    a01 = c[0][2] * in - c[0][4] * shelf;
    const double out = shelf + a10;
    a10 = -2.0 * shelf - c[1][3] * out + a11;
    a11 = shelf - c[1][4] * out;
    return out;
}

// Up to two channels through both stages (transposed direct form II), side by
// side so that their chains of dependent operations overlap; the squares of
// the weighted samples of both added to sums[0 ... count - 1].
void weigh(const double c[2][5], double s[2][2][2], const double* const x[2], int channels, int32_t count,
           double* sums) {
    double a00 = s[0][0][0], a01 = s[0][0][1], a10 = s[0][1][0], a11 = s[0][1][1];
    double b00 = s[1][0][0], b01 = s[1][0][1], b10 = s[1][1][0], b11 = s[1][1][1];
    const double* left = x[0];
    const double* right = channels > 1 ? x[1] : x[0];
    const double weight = channels > 1 ? 1.0 : 0.0;  // a mono channel once
    for (int32_t n = 0; n < count; ++n) {
        const double outA = stepKWeighting(c, a00, a01, a10, a11, left[n]);
        const double outB = stepKWeighting(c, b00, b01, b10, b11, right[n]);
        sums[n] += outA * outA + weight * (outB * outB);
    }
    s[0][0][0] = a00, s[0][0][1] = a01, s[0][1][0] = a10, s[0][1][1] = a11;
    s[1][0][0] = b00, s[1][0][1] = b01, s[1][1][0] = b10, s[1][1][1] = b11;
}

// Hops filtered side by side: a chain of dependent operations per hop instead
// of one per channel, so that the processor overlaps eight of them.
constexpr int sideHops = 8;

// The filter is linear: over a hop that starts with delays s, its output is the
// output from zero delays plus sum_j s_j r_j, r_j the output from delay j set
// to 1 with no input. So the energy of the hop is E + 2 sum_j s_j C_j +
// sum_jk s_j s_k R_jk, with E and C_j = sum of out * r_j taken from the
// zero-delay run, R the response's products; and the hop ends with delays
// e + T s, e the zero-delay run's own. Eight hops of one channel are filtered
// from zero at once, then chained. Inlined into each variant below.
__attribute__((always_inline)) inline void weighEightHops(const LoudnessMeter& m, double d[4], const double* x,
                                                          double* energies) {
    const int L = m.hopFrames;
    const double* r = m.response.data();
    double z[4][sideHops] = {}, e[sideHops] = {}, cross[4][sideHops] = {};
    for (int n = 0; n < L; ++n) {
        const double r0 = r[n], r1 = r[L + n], r2 = r[2 * L + n], r3 = r[3 * L + n];
        for (int k = 0; k < sideHops; ++k) {
            const double out = stepKWeighting(m.coefficients, z[0][k], z[1][k], z[2][k], z[3][k], x[k * L + n]);
            e[k] += out * out;
            cross[0][k] += out * r0;
            cross[1][k] += out * r1;
            cross[2][k] += out * r2;
            cross[3][k] += out * r3;
        }
    }
    for (int k = 0; k < sideHops; ++k) {
        double energy = e[k];
        for (int j = 0; j < 4; ++j) {
            energy += 2.0 * d[j] * cross[j][k];
            for (int i = 0; i < 4; ++i) energy += d[j] * d[i] * m.responseProducts[j][i];
        }
        energies[k] += energy;
        double next[4];
        for (int j = 0; j < 4; ++j) {
            next[j] = z[j][k];
            for (int i = 0; i < 4; ++i) next[j] += m.hopTransition[j][i] * d[i];
        }
        for (int j = 0; j < 4; ++j) d[j] = next[j];
    }
}

// With the AVX kernels (AVX2 and AVX-512 machines, unless QUILLON_ISA says
// otherwise) the eight hops go through 256-bit registers; in 128-bit ones they
// run no faster than the channels side by side. Multiplies and adds stay apart,
// as everywhere, so the bits are the same either way.
#if defined(__x86_64__)
__attribute__((target("avx"))) void weighEightHopsAvx(const LoudnessMeter& m, double d[4], const double* x,
                                                      double* energies) {
    weighEightHops(m, d, x, energies);
}
#endif

void weighSideHops(const LoudnessMeter& m, double d[4], const double* x, double* energies) {
#if defined(__x86_64__)
    if (kernelVariant() != KernelVariant::portable) return weighEightHopsAvx(m, d, x, energies);
#endif
    weighEightHops(m, d, x, energies);
}

}  // namespace

void loudnessWeights(int channels, uint32_t mask, double* weights) {
    // BS.1770-4's weight of the surround channels, +1.5 dB.
    constexpr double surround = 1.41;
    constexpr uint32_t lowFrequency = 0x8;
    // Back left and right, side left and right: the surrounds of 5.1 and 7.1.
    constexpr uint32_t surrounds = 0x10 | 0x20 | 0x200 | 0x400;
    constexpr uint32_t order51[] = {0x1, 0x2, 0x4, 0x8, 0x200, 0x400};
    constexpr uint32_t order71[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x200, 0x400};
    uint32_t left = mask;
    for (int c = 0; c < channels; ++c) {
        uint32_t speaker = 0;
        if (mask != 0) {
            speaker = left & (~left + 1);  // the lowest speaker not yet given
            left &= left - 1;
        } else if (channels == 6) {
            speaker = order51[c];
        } else if (channels == 8) {
            speaker = order71[c];
        }
        weights[c] = speaker == lowFrequency ? 0.0 : (speaker & surrounds) != 0 ? surround : 1.0;
    }
}

void resetLoudnessMeter(LoudnessMeter* meter, int channels, double rate) {
    *meter = LoudnessMeter{};
    meter->channels = channels;
    loudnessWeights(channels, 0, meter->weights);
    meter->hopFrames = static_cast<int>(std::lround(rate / 10.0));
    designKWeighting(rate, meter->coefficients);
    const int L = meter->hopFrames;
    meter->response.assign(static_cast<size_t>(4) * L, 0.0);
    for (int j = 0; j < 4; ++j) {
        double d[4] = {};
        d[j] = 1.0;
        for (int n = 0; n < L; ++n)
            meter->response[static_cast<size_t>(j) * L + n] = stepKWeighting(meter->coefficients, d[0], d[1], d[2],
                                                                             d[3], 0.0);
        for (int i = 0; i < 4; ++i) meter->hopTransition[i][j] = d[i];
    }
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            double sum = 0.0;
            for (int n = 0; n < L; ++n)
                sum += meter->response[static_cast<size_t>(j) * L + n] *
                       meter->response[static_cast<size_t>(i) * L + n];
            meter->responseProducts[j][i] = sum;
        }
}

void meterLoudness(LoudnessMeter* meter, const double* const channels[], int32_t count) {
    // A hop at a time: the weighted squares of all channels summed per frame;
    // whole hops eight at a time side by side.
    double squares[4410 * 2];
    for (int32_t done = 0; done < count;) {
        const int L = meter->hopFrames;
        if (meter->hopFilled == 0 && count - done >= sideHops * L && !meter->response.empty()) {
            double energies[sideHops] = {};
            for (int c = 0; c < meter->channels; ++c) {
                double d[4] = {meter->state[c][0][0], meter->state[c][0][1], meter->state[c][1][0],
                               meter->state[c][1][1]};
                const double weight = meter->weights[c];
                if (weight == 1.0) {
                    weighSideHops(*meter, d, channels[c] + done, energies);
                } else {
                    double own[sideHops] = {};
                    weighSideHops(*meter, d, channels[c] + done, own);
                    for (int k = 0; k < sideHops; ++k) energies[k] += weight * own[k];
                }
                meter->state[c][0][0] = d[0], meter->state[c][0][1] = d[1], meter->state[c][1][0] = d[2],
                meter->state[c][1][1] = d[3];
            }
            meter->hops.insert(meter->hops.end(), energies, energies + sideHops);
            done += sideHops * L;
            continue;
        }
        const int32_t n = std::min({count - done, meter->hopFrames - meter->hopFilled, int32_t{std::size(squares)}});
        std::fill(squares, squares + n, 0.0);
        if (meter->channels <= 2) {
            const double* const from[2] = {channels[0] + done, meter->channels > 1 ? channels[1] + done : nullptr};
            weigh(meter->coefficients, meter->state, from, meter->channels, n, squares);
            for (int32_t k = 0; k < n; ++k) meter->hopEnergy += squares[k];
        } else {
            // Beyond a pair, a channel at a time, each with its weight.
            for (int c = 0; c < meter->channels; ++c) {
                // weigh runs a mono channel through its second filter too: that one's delays are scratch.
                const double* const from[2] = {channels[c] + done, nullptr};
                double delays[2][2][2] = {};
                std::copy(&meter->state[c][0][0], &meter->state[c][0][0] + 4, &delays[0][0][0]);
                std::fill(squares, squares + n, 0.0);
                weigh(meter->coefficients, delays, from, 1, n, squares);
                std::copy(&delays[0][0][0], &delays[0][0][0] + 4, &meter->state[c][0][0]);
                double energy = 0.0;
                for (int32_t k = 0; k < n; ++k) energy += squares[k];
                meter->hopEnergy += meter->weights[c] * energy;
            }
        }
        meter->hopFilled += n;
        done += n;
        if (meter->hopFilled == meter->hopFrames) {
            meter->hops.push_back(meter->hopEnergy);
            meter->hopEnergy = 0.0;
            meter->hopFilled = 0;
        }
    }
}

void finishLoudness(const LoudnessMeter& meter, double* loudness, double* range) {
    const std::vector<double>& hops = meter.hops;
    const double absolute = energyOf(absoluteGate);
    // Mean squares of the 400 ms blocks, every 100 ms.
    std::vector<double> blocks;
    for (size_t end = blockHops; end <= hops.size(); ++end) {
        double sum = 0.0;
        for (size_t j = end - blockHops; j < end; ++j) sum += hops[j];
        blocks.push_back(sum / (blockHops * static_cast<double>(meter.hopFrames)));
    }
    auto gatedMean = [](const std::vector<double>& energies, double above, size_t* kept) {
        double sum = 0.0;
        *kept = 0;
        for (double e : energies)
            if (e > above) {
                sum += e;
                ++*kept;
            }
        return *kept ? sum / static_cast<double>(*kept) : 0.0;
    };
    size_t kept = 0;
    const double ungated = gatedMean(blocks, absolute, &kept);
    const double relative = kept ? ungated * energyOf(relativeGate) / energyOf(0.0) : absolute;
    const double integrated = gatedMean(blocks, std::max(absolute, relative), &kept);
    *loudness = kept ? loudnessOf(integrated) : -HUGE_VAL;

    // The short-term blocks, gated, and the spread between their 10th and 95th percentiles.
    std::vector<double> shortTerm;
    for (size_t end = shortTermHops; end <= hops.size(); end += shortTermStep) {
        double sum = 0.0;
        for (size_t j = end - shortTermHops; j < end; ++j) sum += hops[j];
        const double energy = sum / (shortTermHops * static_cast<double>(meter.hopFrames));
        if (energy > absolute) shortTerm.push_back(energy);
    }
    *range = 0.0;
    if (shortTerm.empty()) return;
    double mean = 0.0;
    for (double e : shortTerm) mean += e;
    mean /= static_cast<double>(shortTerm.size());
    const double gate = mean * energyOf(rangeGate) / energyOf(0.0);
    std::sort(shortTerm.begin(), shortTerm.end());
    const auto first = std::lower_bound(shortTerm.begin(), shortTerm.end(), gate);
    const size_t size = static_cast<size_t>(shortTerm.end() - first);
    if (size == 0) return;
    const double high = first[static_cast<size_t>(static_cast<double>(size - 1) * 0.95 + 0.5)];
    const double low = first[static_cast<size_t>(static_cast<double>(size - 1) * 0.10 + 0.5)];
    *range = loudnessOf(high) - loudnessOf(low);
}
