/*
 * Summary statistics and Welch's t-test over run figures, and autoStep, which decides for --seeds
 * auto whether a point has enough runs or how many more to launch. summarize gives the mean, the
 * sample standard deviation and the half-width of a 95 % t interval. autoStep compares twice that
 * half-width, the full interval width, with rule.width.
 */
#include "sweep/stats.h"

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace palaver::lab::sweep {

// The 0.975 quantile gives a two-sided 95 % interval; df 2 gives about 4.303. df 0 gives NaN.
double tQuantile95(std::size_t df) {
    if (df == 0) return std::numeric_limits<double>::quiet_NaN();
    const boost::math::students_t dist(static_cast<double>(df));
    return boost::math::quantile(dist, 0.975);
}

// sd and ci95 are set only from two values on; with fewer they keep Summary's defaults.
Summary summarize(const std::vector<double>& values) {
    Summary s;
    s.n = values.size();
    if (values.empty()) return s;
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(s.n);
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    if (s.n >= 2) {
        double squares = 0;
        for (double v : values) squares += (v - s.mean) * (v - s.mean);
        s.sd = std::sqrt(squares / static_cast<double>(s.n - 1));
        // This is a half-width, so the interval is mean ± ci95.
        s.ci95 = tQuantile95(s.n - 1) * s.sd / std::sqrt(static_cast<double>(s.n));
    }
    return s;
}

WelchTest welch(const Summary& a, const Summary& b) {
    WelchTest w;
    if (a.n == 0 || b.n == 0) return w;
    // The sign follows b minus a.
    w.difference = b.mean - a.mean;
    if (a.n < 2 || b.n < 2) return w;
    const double va = a.sd * a.sd / static_cast<double>(a.n);
    const double vb = b.sd * b.sd / static_cast<double>(b.n);
    const double se2 = va + vb;
    // Both spreads are zero: t is ±infinity or 0, and p is 0 or 1.
    if (se2 == 0) {
        w.df = static_cast<double>(a.n + b.n - 2);
        w.t = w.difference == 0 ? 0 : std::copysign(std::numeric_limits<double>::infinity(), w.difference);
        w.p = w.difference == 0 ? 1 : 0;
        return w;
    }
    w.t = w.difference / std::sqrt(se2);
    const double ra = va * va / static_cast<double>(a.n - 1);
    const double rb = vb * vb / static_cast<double>(b.n - 1);
    // Welch–Satterthwaite degrees of freedom, which need not be whole.
    w.df = se2 * se2 / (ra + rb);
    const boost::math::students_t dist(w.df);
    w.p = 2 * boost::math::cdf(boost::math::complement(dist, std::fabs(w.t)));
    return w;
}

namespace {

std::string widthText(double width) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", width);
    return text;
}

}  // namespace

// The width check comes first, then the room under maxSeeds, then how many runs to add.
AutoStep autoStep(const std::vector<double>& values, int launched, const AutoRule& rule) {
    AutoStep step;
    const Summary s = summarize(values);
    const int room = std::max(0, rule.maxSeeds - launched);
    const std::string runs = std::to_string(s.n) + " run" + (s.n == 1 ? "" : "s");
    if (s.n >= 2 && 2 * s.ci95 < rule.width) {
        step.stop = true;
        step.reason = "CI width " + widthText(2 * s.ci95) + " < " + widthText(rule.width) + " after " + runs;
        return step;
    }
    if (room == 0) {
        step.stop = true;
        step.reason = "reached --max-seeds " + std::to_string(rule.maxSeeds) + " with " + runs +
                      (s.n >= 2 ? ", CI width " + widthText(2 * s.ci95) : std::string(", too few for an interval"));
        return step;
    }
    int wanted = 1;
    if (launched < rule.minSeeds) {
        wanted = rule.minSeeds - launched;
    } else if (s.n >= 2) {
        // The runs this spread needs for the width, with the current t.
        const double needed = std::pow(2 * tQuantile95(s.n - 1) * s.sd / rule.width, 2);
        if (std::isfinite(needed) && needed > static_cast<double>(s.n)) {
            wanted = static_cast<int>(std::min(1e6, std::ceil(needed - static_cast<double>(s.n))));
        }
        // A small sample's t overstates the need: at most double the runs a step.
        wanted = std::min(wanted, static_cast<int>(s.n));
    }
    // At least one run is always asked for while room remains, for instance when fewer than two
    // values exist past minSeeds.
    step.more = std::clamp(wanted, 1, room);
    return step;
}

}  // namespace palaver::lab::sweep
