// What every reading on the window must look like, checked against a 64-bit
// computation of its own so that a fault in the 32-bit decoding or in the
// formatting cannot hide behind itself. A broken invariant aborts: libFuzzer
// then keeps the input, and the corpus replay fails.
#pragma once

#include "measurement.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcheck {

[[noreturn]] inline void broken(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "invariant broken: %s: \"%s\"\n", what, detail.c_str());
    std::abort();
}

inline void require(bool ok, const char *what, const std::string &detail = {})
{
    if (!ok)
        broken(what, detail);
}

// The frequency as the counter means it: count per second, plus the
// correction counts above 1 MHz.
inline std::int64_t expectedHertz(const measure::MeasurementRecord &r, std::int64_t divisor)
{
    const std::int64_t count = std::int64_t(r.CountHigh) << 8 | r.CountLow;
    std::int64_t perSecond = 1;
    for (const std::int64_t gate : {1, 4, 10, 50, 250})
        if (r.GateCode == gate)
            perSecond = 1000 / gate;
    std::int64_t hz = count * perSecond;
    if (hz > 1'000'000)
        hz = (count + (hz / 1'000'000 + 1) / divisor) * perSecond;
    return hz;
}

inline void checkReadingTexts(const measure::MeasurementRecord &record, std::int32_t divisor,
                              const measure::ReadingTexts &texts)
{
    const std::string &f = texts.frequency;
    require(f.size() == 13, "frequency text is 13 characters", f);
    for (std::size_t i = 0; i < f.size(); ++i) {
        const bool separator = i == 2 || i == 6 || i == 10;
        if (separator)
            require(f[i] == ' ', "frequency text has spaces at 2, 6 and 10", f);
        else if (i < 10)
            require(f[i] >= '0' && f[i] <= '9', "frequency text has digits in DD DDD DDD", f);
    }
    require(f.compare(10, 3, " Hz") == 0, "frequency text ends in \" Hz\"", f);

    const std::int64_t hz = expectedHertz(record, divisor);
    // The text keeps eight digits; a reading that needed more would be shown wrong.
    require(hz >= 0 && hz < 100'000'000, "frequency fits in eight digits", std::to_string(hz));
    char want[32];
    std::snprintf(want, sizeof want, "%02lld %03lld %03lld Hz", static_cast<long long>(hz / 1'000'000),
                  static_cast<long long>(hz / 1000 % 1000), static_cast<long long>(hz % 1000));
    require(f == want, "frequency text shows the counter's frequency", f + "\" instead of \"" + want);

    const std::string &g = texts.gate;
    require(g == std::to_string(record.GateCode) + " ms", "gate text is the decimal gate code and \" ms\"", g);
}

}  // namespace fuzzcheck
