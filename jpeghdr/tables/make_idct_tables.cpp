// Derives the statistics tables of the dequantizing inverse DCT (jpeghdr/jhidcttables.cpp) from
// photographs: each lossless picture is compressed by libjpeg as a grayscale JPEG at qualities 20
// to 95, its quantized coefficients are read back and compared with the exact DCT of the
// original, block by block, in the terms the decoder uses (the AAN-scaled quantizer q, the block's
// DC level x, the bins of q / x and of |value| / x).
//
// Criterion: least squared error against the originals. For coefficients quantized to a non-zero
// value the decoder moves the value by a shift chosen through B (per coefficient and magnitude
// bin) from the rows of E; B and E are fitted together by coordinate descent, E holding the
// conditional mean shift of its bucket in every entry (a spread of values would only add error).
// For coefficients quantized to zero, D holds distributions (37 quantiles) of |true value| / q:
// row 0 of the DC coefficient, rows 1..19 of classes of AC coefficients and bins ordered by their
// RMS value. A assigns a class to a coefficient and bin only where the decoder's random-sign
// estimate lowers the squared error on the training pictures; since a random sign adds the
// estimate's energy to the error, that is nowhere, and A marks every AC entry 20 (no estimate).
//   make_idct_tables OUTPUT.cpp PICTURE.pgm...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <setjmp.h>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace {

const double aan[8] = {1.0,         1.387039845, 1.306562965, 1.175875602,
                       1.0,         0.785694958, 0.541196100, 0.275899379};

struct Gray {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

bool readPgm(const char* path, Gray* g) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp) return false;
    int maxv = 0;
    const bool ok = std::fscanf(fp, "P5 %d %d %d", &g->w, &g->h, &maxv) == 3 && maxv == 255 &&
                    std::fgetc(fp) != EOF;
    if (ok) {
        g->px.resize((size_t)g->w * g->h);
        if (std::fread(g->px.data(), 1, g->px.size(), fp) != g->px.size()) g->w = 0;
    }
    std::fclose(fp);
    return ok && g->w > 0;
}

struct JumpErr {
    jpeg_error_mgr pub;
    jmp_buf env;
};
void errorExit(j_common_ptr c) { longjmp(reinterpret_cast<JumpErr*>(c->err)->env, 1); }

// Compressed at quality q: the quantized coefficients (natural order, block after block) and the
// quantizer.
bool compress(const Gray& g, int q, std::vector<JCOEF>* coefs, int quant[64]) {
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    {
        jpeg_compress_struct c;
        JumpErr err;
        c.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = errorExit;
        if (setjmp(err.env)) {
            jpeg_destroy_compress(&c);
            return false;
        }
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = (JDIMENSION)g.w;
        c.image_height = (JDIMENSION)g.h;
        c.input_components = 1;
        c.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, q, TRUE);
        jpeg_start_compress(&c, TRUE);
        for (int y = 0; y < g.h; y++) {
            JSAMPROW row = const_cast<JSAMPROW>(&g.px[(size_t)y * g.w]);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
    }
    jpeg_decompress_struct d;
    JumpErr err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    if (setjmp(err.env)) {
        jpeg_destroy_decompress(&d);
        std::free(mem);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, mem, size);
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    jpeg_component_info* comp = &d.comp_info[0];
    for (int i = 0; i < 64; i++) quant[i] = comp->quant_table->quantval[i];
    const int bw = g.w / 8, bh = g.h / 8;
    coefs->assign((size_t)bw * bh * 64, 0);
    for (int by = 0; by < bh; by++) {
        JBLOCKARRAY rows = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d),
                                                         arrays[0], (JDIMENSION)by, 1, FALSE);
        for (int bx = 0; bx < bw; bx++)
            std::memcpy(&(*coefs)[((size_t)by * bw + bx) * 64], rows[0][bx], 64 * sizeof(JCOEF));
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::free(mem);
    return true;
}

// The exact DCT of one block (level-shifted), in JPEG's normalisation; index 8 * v + u.
void dct(const Gray& g, int bx, int by, double out[64]) {
    static double cosTab[8][8];
    static bool init = false;
    if (!init) {
        for (int x = 0; x < 8; x++)
            for (int u = 0; u < 8; u++) cosTab[x][u] = std::cos((2 * x + 1) * u * M_PI / 16);
        init = true;
    }
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    s += (g.px[(size_t)(by * 8 + y) * g.w + bx * 8 + x] - 128.0) * cosTab[x][u] *
                         cosTab[y][v];
            const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
            out[8 * v + u] = 0.25 * cu * cv * s;
        }
}

// Non-zero coefficient: its bin, quantized value k, true value w (both in quantizer steps) and
// the decoder's factor of B: u = f * (B - 128) / 64.
struct NonZero {
    int i, b, k;
    double w, f;
};
// Zeroed coefficient: its bin, the decoder's factor a, and |true value| in quantizer steps.
struct Zeroed {
    int i, bin;
    double a, absw;
};

double T[17];

int bucketOf(double u) { return u <= -2 ? -11 : u >= 2 ? 11 : (int)(6 * u); }

// The decoder's value after the shift, in quantizer steps.
double shifted(const NonZero& s, int B, const double e[12]) {
    const int bucket = bucketOf(s.f * (B - 128) / 64.0);
    const bool same = (s.k < 0) == (bucket < 0);
    const double d = 0.67 * e[std::abs(bucket)];
    return s.k + (same ? d : -d);
}

std::vector<double> quantiles(std::vector<double> v, int n) {
    std::sort(v.begin(), v.end());
    std::vector<double> q((size_t)n, 0);
    if (v.empty()) return q;
    for (int m = 0; m < n; m++)
        q[(size_t)m] = std::min(0.999, v[std::min(v.size() - 1, (size_t)((m + 0.5) / n * v.size()))]);
    return q;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp PICTURE.pgm...\n", argv[0]);
        return 2;
    }
    for (int k = 1; k <= 16; k++) T[k] = std::pow(10.0, -3 + 3.0 * k / 16);
    std::vector<NonZero> nz;
    std::vector<Zeroed> zs;
    std::vector<std::string> names;
    for (int a = 2; a < argc; a++) {
        Gray g;
        if (!readPgm(argv[a], &g)) {
            std::fprintf(stderr, "%s: not a binary 8-bit PGM\n", argv[a]);
            return 1;
        }
        const char* base = std::strrchr(argv[a], '/');
        names.push_back(base ? base + 1 : argv[a]);
        const int bw = g.w / 8, bh = g.h / 8;
        std::vector<double> exact((size_t)bw * bh * 64);
        for (int by = 0; by < bh; by++)
            for (int bx = 0; bx < bw; bx++) dct(g, bx, by, &exact[((size_t)by * bw + bx) * 64]);
        for (int q = 20; q <= 95; q += 5) {
            std::vector<JCOEF> coefs;
            int quant[64];
            if (!compress(g, q, &coefs, quant)) return 1;
            for (size_t blk = 0; blk < (size_t)bw * bh; blk++) {
                const JCOEF* c = &coefs[blk * 64];
                const double* F = &exact[blk * 64];
                const double x = c[0] * (double)quant[0] + 1024;
                if (x < 1) continue;
                for (int i = 0; i < 64; i++) {
                    const double qi = quant[i] * aan[i >> 3] * aan[i & 7];
                    const double w = F[i] / quant[i];
                    if (c[i] == 0) {
                        const double qr = qi / x;
                        Zeroed z{i, 15, 0.67, std::fabs(w)};
                        if (qr >= 0.21)
                            z.a = 0.67 * 0.21 / qr;
                        else
                            z.bin = (int)(qr * 76.190475);
                        zs.push_back(z);
                    } else {
                        const double t = std::fabs(c[i] * qi) / x;
                        int b = 0;
                        while (b < 15 && !(t < T[b + 1])) b++;
                        const double width = T[b + 1] - (b > 0 ? T[b] : 0);
                        nz.push_back({i, b, c[i], w, qi / x / width});
                    }
                }
            }
        }
    }

    // ---- B and E: coordinate descent on the squared error of non-zero coefficients.
    std::vector<std::vector<const NonZero*>> groups(64 * 16);
    double plain = 0;
    for (const NonZero& s : nz) {
        groups[(size_t)(s.i * 16 + s.b)].push_back(&s);
        plain += (s.w - s.k) * (s.w - s.k);
    }
    int B[64][16];
    double e[12];
    for (int j = 0; j < 12; j++) e[j] = 0.035 * j;
    for (int it = 0; it < 4; it++) {
        for (int g = 0; g < 64 * 16; g++) {
            int best = 128;
            if (g >= 16 && groups[(size_t)g].size() >= 30) { // row 0 (DC) stays unbiased
                double bestErr = 1e300;
                for (int cand = 0; cand < 256; cand++) {
                    double err = 0;
                    for (const NonZero* s : groups[(size_t)g]) {
                        const double r = s->w - shifted(*s, cand, e);
                        err += r * r;
                    }
                    if (err < bestErr - 1e-9 || (err <= bestErr + 1e-9 && std::abs(cand - 128) < std::abs(best - 128))) {
                        bestErr = std::min(bestErr, err);
                        best = cand;
                    }
                }
            }
            B[g / 16][g % 16] = best;
        }
        double num[12] = {0}, cnt[12] = {0};
        for (const NonZero& s : nz) {
            const int bucket = bucketOf(s.f * (B[s.i][s.b] - 128) / 64.0);
            const double dir = (s.k < 0) == (bucket < 0) ? 1 : -1;
            num[std::abs(bucket)] += dir * (s.w - s.k);
            cnt[std::abs(bucket)] += 1;
        }
        for (int j = 0; j < 12; j++)
            e[j] = cnt[j] >= 30 ? std::clamp(num[j] / (0.67 * cnt[j]), -0.49, 0.49) : 0;
        double fitted = 0;
        for (const NonZero& s : nz) {
            const double r = s.w - shifted(s, B[s.i][s.b], e);
            fitted += r * r;
        }
        std::fprintf(stderr, "iteration %d: squared error of non-zero coefficients %.1f -> %.1f\n",
                     it + 1, plain, fitted);
    }

    // ---- D and A: distributions of zeroed coefficients; A only where an estimate pays.
    std::vector<std::vector<double>> zgroup(64 * 16);
    std::vector<double> dc;
    for (const Zeroed& z : zs) (z.i == 0 ? dc : zgroup[(size_t)(z.i * 16 + z.bin)]).push_back(z.absw);
    std::vector<std::pair<double, int>> ranked; // (RMS, group) of the AC groups with samples
    for (int g = 16; g < 64 * 16; g++) {
        const auto& v = zgroup[(size_t)g];
        if (v.size() < 50) continue;
        double s = 0;
        for (double a : v) s += a * a;
        ranked.push_back({std::sqrt(s / v.size()), g});
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> classOf(64 * 16, 20);
    std::vector<std::vector<double>> pooled(20);
    for (size_t r = 0; r < ranked.size(); r++) {
        const int c = 1 + (int)(r * 19 / ranked.size());
        classOf[(size_t)ranked[r].second] = c;
        const auto& v = zgroup[(size_t)ranked[r].second];
        pooled[(size_t)c].insert(pooled[(size_t)c].end(), v.begin(), v.end());
    }
    double D[20][37];
    {
        const std::vector<double> q0 = quantiles(dc, 37);
        for (int m = 0; m < 37; m++) D[0][m] = q0[(size_t)m];
        for (int c = 1; c < 20; c++) {
            const std::vector<double> qc = quantiles(pooled[(size_t)c], 37);
            for (int m = 0; m < 37; m++) D[c][m] = qc[(size_t)m];
        }
    }
    // Expected change of the squared error when group g is estimated from its class: with a
    // random sign the estimate m adds m^2 on average.
    std::vector<double> gain(64 * 16, 0);
    for (const Zeroed& z : zs) {
        const int c = classOf[(size_t)(z.i * 16 + z.bin)];
        if (z.i == 0 || c > 19) continue;
        double m2 = 0;
        for (int m = 0; m < 37; m++) m2 += (z.a * D[c][m]) * (z.a * D[c][m]) / 37;
        gain[(size_t)(z.i * 16 + z.bin)] += m2; // E[(w - s m)^2] - w^2
    }
    int A[64][16];
    int estimated = 0;
    for (int i = 0; i < 64; i++)
        for (int b = 0; b < 16; b++) {
            const size_t g = (size_t)(i * 16 + b);
            A[i][b] = i == 0 ? 0 : (classOf[g] <= 19 && gain[g] < 0 ? classOf[g] : 20);
            estimated += i > 0 && A[i][b] <= 19;
        }
    std::fprintf(stderr, "%zu non-zero and %zu zeroed coefficient samples; %d AC bins estimated\n",
                 nz.size(), zs.size(), estimated);

    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Statistics of the dequantizing IDCT, made by jpeghdr/tables/make_idct_tables "
                      "(do not edit)\n// from the photographs");
    for (const std::string& n : names) std::fprintf(out, " %s", n.c_str());
    std::fprintf(out, "\n// (python3-skimage's sample pictures, see jpeghdr/tables/make-photos), "
                      "compressed at qualities 20 to 95.\n");
    std::fprintf(out, "#include \"jhidct.h\"\n\nconst JHIdctTables jhNaturalIdctTables = {\n    {\n");
    for (int i = 0; i < 64; i++) {
        std::fprintf(out, "        {");
        for (int b = 0; b < 16; b++) std::fprintf(out, "%d%s", A[i][b], b < 15 ? ", " : "");
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "    },\n    {\n");
    for (int i = 0; i < 64; i++) {
        std::fprintf(out, "        {");
        for (int b = 0; b < 16; b++) std::fprintf(out, "%d%s", B[i][b], b < 15 ? ", " : "");
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "    },\n    {\n");
    for (int c = 0; c < 20; c++) {
        std::fprintf(out, "        {");
        for (int m = 0; m < 37; m++)
            std::fprintf(out, "%.4ff%s%s", D[c][m], m < 36 ? "," : "", m < 36 && m % 9 == 8 ? "\n         " : m < 36 ? " " : "");
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "    },\n    {\n");
    for (int j = 0; j < 12; j++) {
        std::fprintf(out, "        {");
        for (int m = 0; m < 29; m++)
            std::fprintf(out, "%.4ff%s%s", e[j], m < 28 ? "," : "", m < 28 && m % 9 == 8 ? "\n         " : m < 28 ? " " : "");
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "    },\n};\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
