#pragma once
// What the benchmark programs share.
#include <algorithm>
#include <vector>

namespace bench {

// An A4 page at 300 dpi in 24-bit RGB, the page the send and store benches
// move, and the program's send queue, which holds that many pages at most.
constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr double kPageBytes = double(kWidth) * kHeight * 3;
constexpr int kQueueCapacity = 100;

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench
