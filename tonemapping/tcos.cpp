// Tabulated cosine: a quarter-turn table of cos(i * pi/2048), i = 0..1024, folded into the four
// quadrants of a 4096-step turn.
#include "tcos.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace {

constexpr int quarter = 1024;
constexpr int turn = 4 * quarter;
constexpr double stepsPerRadian = 651.8986469044033; // 4096 / (2 pi)

// The whole turn, unfolded once from the quarter table so that a lookup needs no branch on
// the quadrant (random angles would mispredict it half the time).
struct Turn {
    std::array<double, turn> t;
    Turn() {
        std::array<double, quarter + 1> q;
        for (int i = 0; i <= quarter; i++)
            q[i] = std::cos(i * (M_PI / 2048));
        for (int i = 0; i < turn; i++) {
            switch (i / quarter) {
            case 0:
                t[i] = q[i];
                break;
            case 1:
                t[i] = -q[2 * quarter - i];
                break;
            case 2:
                t[i] = -q[i - 2 * quarter];
                break;
            default:
                t[i] = q[turn - i];
                break;
            }
        }
    }
};

const Turn& table() {
    static const Turn T;
    return T;
}

} // namespace

double tcos(double x) {
    const double steps = stepsPerRadian * std::fabs(x) + 0.5;
    if (!(steps < 4e18)) return std::isfinite(x) ? std::cos(x) : NAN;
    // Whole turns are removed by a remainder, not by repeated subtraction.
    return table().t[(int64_t)steps & (turn - 1)];
}
