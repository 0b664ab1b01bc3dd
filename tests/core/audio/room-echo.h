/* A small room for echo tests: the impulse response from the loudspeaker
 * to the microphone is a direct path (delay, gain) and a reverberant tail
 * of decaying noise behind it, 60 dB down after tail_ms, holding
 * tail_share of the direct path's energy. The tail is sparse (a tap every
 * few samples) so that convolving seconds of audio stays cheap in
 * sanitized builds; to a canceller it is as diffuse as a dense one.
 *
 * Threads: plain values. */
#pragma once

#include <stddef.h>

#include <cmath>
#include <random>
#include <vector>

struct RoomEcho {
    struct Tap {
        size_t delay;
        float gain;
    };
    std::vector<Tap> taps;

    static RoomEcho make(int rate, int delay_ms, float gain, int tail_ms = 150, double tail_share = 0.5,
                         size_t spacing = 12, unsigned seed = 5)
    {
        RoomEcho room;
        const size_t direct = static_cast<size_t>(rate) * delay_ms / 1000;
        room.taps.push_back({direct, gain});
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, 1);
        std::vector<double> tail;
        const size_t length = static_cast<size_t>(rate) * tail_ms / 1000;
        double e = 0;
        for (size_t t = spacing; t < length; t += spacing) {
            const double v = noise(rng) * std::pow(10.0, -3.0 * static_cast<double>(t) / static_cast<double>(length));
            tail.push_back(v);
            e += v * v;
        }
        const double scale = gain * std::sqrt(tail_share / e);
        for (size_t k = 0; k < tail.size(); k++)
            room.taps.push_back({direct + (k + 1) * spacing, static_cast<float>(tail[k] * scale)});
        return room;
    }

    /* Adds the echo of x[0, n) to out[0, n). */
    void add_echo(const float *x, size_t n, float *out) const
    {
        for (const Tap &t : taps) {
            const float g = t.gain;
            for (size_t i = t.delay; i < n; i++)
                out[i] += g * x[i - t.delay];
        }
    }
};
