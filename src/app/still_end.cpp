// The final saves, and the line a second stop signal leaves while they are made.
#include <stdio.h>

#include "app/still_run.h"

// The sum files first: they keep the passes, which the other outputs can be made from again.
static const int finalSaves[] = {outputSum, outputCheckpoint, outputFloat, outputNoiseMap, outputPicture, outputRaw,
                                 outputEstimate};
enum { finalSaveCount = sizeof finalSaves / sizeof finalSaves[0] };

// What a run ended now leaves: the outputs written, and those failed or still to come from the
// final save `next` on.
static std::string stopNoteAfter(const std::string& written, const std::string& failed, int next)
{
    std::string left = failed;
    for (int i = next; i < finalSaveCount; i++)
        if (outputWanted(finalSaves[i]))
            left += (left.empty() ? "" : ", ") + outputName(finalSaves[i]);
    return "lumarq-still: ended by a second stop signal: wrote " + (written.empty() ? "nothing" : written) +
           (left.empty() ? "" : "; did not write " + left) + "\n";
}

int saveOutputs(std::string* written)
{
    // A run that drew no pass holds in memory the very sum it uploaded.
    readHeldSum();
    // The estimate takes about a second of CPU over the full frame. A run that neither prints it
    // nor writes a file that carries it (a sum, the average, the noise map) does without it: the
    // picture a farm writes from its merged sum comes that much sooner.
    bool noiseUsed = !options.quiet || !options.sumOut.empty() || !options.checkpoint.empty() ||
                     !options.floatOut.empty() || !options.noiseOut.empty() || options.noiseTarget > 0.0;
    // With --denoise the raw estimate is made on a thread of its own beside the filter's passes,
    // whose drawing leaves some cores free on a large machine; the denoised one waits for it.
    std::thread raw;
    if (noiseUsed && options.denoise)
        raw = std::thread([] { estimateHeld(); });
    if (options.denoise)
        denoiseHeld(&raw);
    if (raw.joinable())
        raw.join();
    held.kept.noise = noiseUsed ? (float)estimateHeld() : -1.0f;
    std::string failed;
    // The line a second stop signal writes if it ends the run changes only while the signals
    // wait, so it tells the files as they are; between two saves, a stop that came during the
    // first takes effect.
    holdStopSignals();
    setStopNote(stopNoteAfter(*written, failed, 0));
    for (int i = 0; i < finalSaveCount; i++) {
        if (!outputWanted(finalSaves[i]))
            continue;
        std::string& list = saveOutput(finalSaves[i]) ? *written : failed;
        list += (list.empty() ? "" : ", ") + outputName(finalSaves[i]);
        setStopNote(stopNoteAfter(*written, failed, i + 1));
        releaseStopSignals();
        holdStopSignals();
    }
    releaseStopSignals();
    setStopNote("");
    if (!failed.empty()) {
        fprintf(stderr, "lumarq-still: wrote %s; did not write %s\n", written->empty() ? "nothing" : written->c_str(),
                failed.c_str());
        return 0;
    }
    return 1;
}
