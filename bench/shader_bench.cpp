// Prints what one pass of the path tracer costs on this machine: the median time of a full
// 1920 x 1080 pass, samples per second, and how many times a sample evaluates the scene function
// (and how many of those reach the compartment's interior).
//
//   shader_bench [passes]     (default 3 timed passes; each takes about 12 s on llvmpipe)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "shader_harness.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The shipped text with counters in the scene function: every call, and every call that forms
// the interior. Returns "" when the text no longer has the shape the counters are fitted to.
std::string countingText()
{
    std::string text = traceShaderText;
    const std::string entry = "vec2 h(vec3 p, int i)\n{\n";
    const std::string interior = "if (bx(p, vec3(2, 1, 1)) < r.x) {\n";
    const std::string mainHead = "void main()";
    size_t at = text.find(entry);
    if (at == std::string::npos)
        return "";
    text.insert(at + entry.size(), "    calls++;\n");
    at = text.find(interior, at);
    if (at == std::string::npos)
        return "";
    text.insert(at + interior.size(), "        inside++;\n");
    at = text.rfind(mainHead);
    text.replace(at, mainHead.size(), "void traced()");
    text.insert(text.find('\n') + 1, "float calls = 0., inside = 0.;\n");
    return text + "\nvoid main()\n{\n    traced();\n    c = vec3(calls, inside, 0);\n}\n";
}

}  // namespace

int main(int argc, char** argv)
{
    int passes = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    if (!harness::start())
        return 1;
    std::string log;
    unsigned shipped = harness::compile(traceShaderText, &log);
    std::string counting = countingText();
    unsigned counted = counting.empty() ? 0 : harness::compile(counting, &log);
    if (!shipped || !counted) {
        fprintf(stderr, "cannot build the shader%s: %s\n", counting.empty() ? " with counters" : "", log.c_str());
        return 1;
    }

    // The first draw also finishes the driver's compile of the program: keep it out of the figures.
    const harness::Region frame = {0, 0, 1920, 1080};
    auto start = std::chrono::steady_clock::now();
    harness::run(shipped, {0, 0, 8, 8}, 1);
    printf("first draw (driver compile): %.2f s\n", seconds(std::chrono::steady_clock::now() - start));

    std::vector<double> times;
    for (int pass = 1; pass <= passes; pass++) {
        start = std::chrono::steady_clock::now();
        harness::run(shipped, frame, (float)pass);
        times.push_back(seconds(std::chrono::steady_clock::now() - start));
        printf("full pass %d: %.2f s\n", pass, times.back());
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    printf("median full pass: %.2f s over %d passes\n", median, passes);
    printf("samples per second: %.3f million\n", 1920.0 * 1080.0 / median / 1e6);

    std::vector<float> counts = harness::run(counted, frame, 1);
    double calls = 0, inside = 0;
    for (size_t i = 0; i < counts.size(); i += 3) {
        calls += counts[i];
        inside += counts[i + 1];
    }
    printf("scene evaluations per sample: %.1f (%.1f %% of them reach the interior)\n", calls / (1920.0 * 1080.0),
           100.0 * inside / calls);
    return 0;
}
