// Tabulated cosine, for random angles where speed matters more than the last digits.
#pragma once

// cos(x) from a table of 4096 steps per turn (the nearest step); NaN for a non-finite x.
double tcos(double x);
